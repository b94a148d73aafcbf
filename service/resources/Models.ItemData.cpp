#include "resources/Models.ItemData.h"

#include <algorithm>

#include "framework/Classes.ModelPropsDirectory.h"

namespace {

// The text as a JSON string member carries it: text that is not UTF-8 gets replacement characters there.
std::string JsonCarriedText(const std::string& aText) {
  const nlohmann::json value = aText;
  try {
    (void)value.dump();
    return aText;
  } catch (const nlohmann::json::type_error&) {
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
  }
}

}  // namespace

std::optional<TVaskKestroItemDataRecord::TField> TVaskKestroItemDataRecord::FieldOf(std::string_view aName) {
  for (std::size_t i = 0; i < FieldNames.size(); ++i)
    if (FieldNames[i] == aName) return static_cast<TField>(i);
  return std::nullopt;
}

void TVaskKestroItemDataRecord::SetPropValue(std::string_view aName, std::string aValue) {
  if (const auto field = FieldOf(aName)) {
    if (*field >= RegisteredCount &&
        std::find(fAdded.begin(), fAdded.begin() + fAddedCount, *field) == fAdded.begin() + fAddedCount)
      fAdded[fAddedCount++] = *field;
    fTexts[*field] = std::move(aValue);
    return;
  }
  for (TOther& other : fOther)
    if (other.name == aName) {
      other.value = std::move(aValue);
      return;
    }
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
  if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= RegisteredCount + fAddedCount + fOther.size()) return false;
  const auto index = static_cast<std::size_t>(aIndex);
  if (index < RegisteredCount) {
    aName = FieldNames[index];
    aValue = fTexts[index];
    return true;
  }
  // The identity keys and the others, merged in the order they were set.
  std::size_t added = 0, other = 0;
  for (std::size_t position = RegisteredCount;; ++position) {
    const bool isOther = other < fOther.size() && (added == fAddedCount || fOther[other].after <= added);
    if (position == index) {
      if (isOther) {
        aName = fOther[other].name;
        aValue = fOther[other].value;
      } else {
        aName = FieldNames[fAdded[added]];
        aValue = fTexts[fAdded[added]];
      }
      return true;
    }
    ++(isOther ? other : added);
  }
}

std::string TVaskKestroItemDataRecord::CopyDescription2() {
  SetPropValue("description", fTexts[fdDescription2]);
  return fTexts[fdDescription];
}

std::vector<std::pair<std::string, std::string>> TVaskKestroItemDataRecord::Members() const {
  std::vector<std::pair<std::string, std::string>> members;
  std::string name, value;
  for (int i = 0; GetProp(i, name, value); ++i)
    if (name != FieldNames[fdID]) members.emplace_back(name, JsonCarriedText(value));
  return members;
}

void TVaskKestroItemData::InitModelName() { fModelName = "itemsdata"; }

void TVaskKestroItemData::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < TVaskKestroItemDataRecord::RegisteredCount; ++i)
    names.emplace_back(TVaskKestroItemDataRecord::FieldNames[i]);
  // The last three are columns that the reports join in; a reading never inserts them.
  Directory().AddUnit(fModelName, "t_items_data", "id", names, {"item_id"},
                      {"id", "f_item_id", "f_seq", "f_value", "f_value_bin", "f_unit", "f_multiplier", "f_offset",
                       "f_pulse_width", "f_control", "f_alarm", "f_alarm_state", "f_min", "f_max", "f_hys", "f_ts",
                       "item_description", "controller_id", "controller_name"},
                      {"item_description", "controller_id", "controller_name"});
}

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
