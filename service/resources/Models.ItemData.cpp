/*
 * Keeps a reading either as a record, with its texts in an array indexed by field, or as a model
 * with a property list. The record resolves a name to its index through the field table and puts
 * unknown names in a side list; GetProp numbers both as one sequence, which Members walks. The
 * model's layout is cut from the same table, so both forms share the registered names.
 */
#include "resources/Models.ItemData.h"

#include <algorithm>

namespace {

// The text as a JSON string member carries it: text that is not UTF-8 gets replacement characters there.
std::string JsonCarriedText(const std::string& aText) {
  const nlohmann::json value = aText;
  // The dump is only a test: it throws type_error on text that is not UTF-8.
  try {
    (void)value.dump();
    return aText;
  } catch (const nlohmann::json::type_error&) {
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
  }
}

}  // namespace

// The position in Fields becomes the enum value, so the table must keep the order of TField.
std::optional<TVaskKestroItemDataRecord::TField> TVaskKestroItemDataRecord::FieldOf(std::string_view aName) {
  for (std::size_t i = 0; i < Fields.size(); ++i)
    if (Fields[i].name == aName) return static_cast<TField>(i);
  return std::nullopt;
}

void TVaskKestroItemDataRecord::Set(TField aField, std::string aValue) {
  // An identity key joins fAdded at its first setting only, so its six places suffice and a later
  // setting keeps the key's position.
  if (aField >= RegisteredCount &&
      std::find(fAdded.begin(), fAdded.begin() + fAddedCount, aField) == fAdded.begin() + fAddedCount)
    fAdded[fAddedCount++] = aField;
  if (aField == fdValue) fUncutValueNumber.reset();
  fTexts[aField] = std::move(aValue);
}

void TVaskKestroItemDataRecord::SetPropValue(std::string_view aName, std::string aValue) {
  if (const auto field = FieldOf(aName)) {
    Set(*field, std::move(aValue));
    return;
  }
  for (TOther& other : fOther)
    if (other.name == aName) {
      other.value = std::move(aValue);
      return;
    }
  // The count of identity keys set so far fixes where GetProp lists this key among them.
  fOther.push_back({std::string(aName), std::move(aValue), fAddedCount});
}

const std::string& TVaskKestroItemDataRecord::GetPropValue(std::string_view aName) const {
  static const std::string none;
  if (const auto field = FieldOf(aName)) return fTexts[*field];
  for (const TOther& other : fOther)
    if (other.name == aName) return other.value;
  return none;
}

bool TVaskKestroItemDataRecord::Has(std::string_view aName) const {
  if (const auto field = FieldOf(aName))
    return *field < RegisteredCount ||
           std::find(fAdded.begin(), fAdded.begin() + fAddedCount, *field) != fAdded.begin() + fAddedCount;
  return std::any_of(fOther.begin(), fOther.end(), [&](const TOther& other) { return other.name == aName; });
}

bool TVaskKestroItemDataRecord::GetProp(int aIndex, std::string& aName, std::string& aValue) const {
  aName.clear();
  aValue.clear();
  // This bound also ends the merge below, whose loop has no end condition of its own.
  if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= RegisteredCount + fAddedCount + fOther.size()) return false;
  const auto index = static_cast<std::size_t>(aIndex);
  if (index < RegisteredCount) {
    aName = Fields[index].name;
    aValue = fTexts[index];
    return true;
  }
  // The identity keys and the others, merged in the order they were set.
  std::size_t added = 0, other = 0;
  for (std::size_t position = RegisteredCount;; ++position) {
    // Setting "uid", "x", "type" gives "x" an after of 1: position 19 is "uid", 20 is "x" as 1 <=
    // 1, and 21 is "type".
    const bool isOther = other < fOther.size() && (added == fAddedCount || fOther[other].after <= added);
    if (position == index) {
      if (isOther) {
        aName = fOther[other].name;
        aValue = fOther[other].value;
      } else {
        aName = Fields[fAdded[added]].name;
        aValue = fTexts[fAdded[added]];
      }
      return true;
    }
    ++(isOther ? other : added);
  }
}

std::string TVaskKestroItemDataRecord::CopyDescription2() {
  // Going through Set also lists "description" as a key of the record, even when the copied text
  // is empty.
  Set(fdDescription, fTexts[fdDescription2]);
  return fTexts[fdDescription];
}

std::vector<std::pair<std::string, std::string>> TVaskKestroItemDataRecord::Members() const {
  std::vector<std::pair<std::string, std::string>> members;
  std::string name, value;
  for (int i = 0; GetProp(i, name, value); ++i)
    if (name != Fields[fdID].name) members.emplace_back(name, JsonCarriedText(value));
  return members;
}

namespace {

// The registered fields of a reading, as the model's layout.
constexpr auto RegisteredFields = [] {
  // Copies just the model part of each entry, leaving out the binding kind and the insert mark.
  std::array<TVaskKestroModelField, TVaskKestroItemDataRecord::RegisteredCount> fields{};
  std::copy_n(TVaskKestroItemDataRecord::Fields.begin(), fields.size(), fields.begin());
  return fields;
}();

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroItemData::Layout{"itemsdata", "t_items_data", RegisteredFields};

std::string TVaskKestroItemData::Serialize(int /*aTimeOffset*/) const {
  nlohmann::ordered_json json = ToJSON();
  json.erase("id");
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string TVaskKestroItemData::CopyDescription2() {
  std::string text = Description2();
  SetDescription(text);
  return text;
}
