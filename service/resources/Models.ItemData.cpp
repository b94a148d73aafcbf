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
  for (auto& [name, value] : fOther)
    if (name == aName) {
      value = std::move(aValue);
      return;
    }
  fOther.emplace_back(aName, std::move(aValue));
}

const std::string& TVaskKestroItemDataRecord::GetPropValue(std::string_view aName) const {
  static const std::string none;
  if (const auto field = FieldOf(aName)) return fTexts[*field];
  for (const auto& [name, value] : fOther)
    if (name == aName) return value;
  return none;
}

bool TVaskKestroItemDataRecord::Has(std::string_view aName) const {
  if (const auto field = FieldOf(aName))
    return *field < RegisteredCount ||
           std::find(fAdded.begin(), fAdded.begin() + fAddedCount, *field) != fAdded.begin() + fAddedCount;
  return std::any_of(fOther.begin(), fOther.end(), [&](const auto& other) { return other.first == aName; });
}

bool TVaskKestroItemDataRecord::GetProp(int aIndex, std::string& aName, std::string& aValue) const {
  aName.clear();
  aValue.clear();
  if (aIndex < 0) return false;
  auto index = static_cast<std::size_t>(aIndex);
  if (index < RegisteredCount + fAddedCount) {
    const TField field = index < RegisteredCount ? static_cast<TField>(index) : fAdded[index - RegisteredCount];
    aName = FieldNames[field];
    aValue = fTexts[field];
    return true;
  }
  index -= RegisteredCount + fAddedCount;
  if (index >= fOther.size()) return false;
  aName = fOther[index].first;
  aValue = fOther[index].second;
  return true;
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
