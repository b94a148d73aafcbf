#include "resources/Models.ItemData.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroItemData::InitModelName() { fModelName = "itemsdata"; }

void TVaskKestroItemData::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  // The last three are columns that the reports join in; a reading never inserts them.
  Directory().AddUnit(
      fModelName, "t_items_data", "id",
      {"id", "item_id", "seq", "value", "value_bin", "unit", "multiplier", "offset", "pulse_width", "control", "alarm",
       "alarm_state", "min", "max", "hys", "ts", "item_description", "controller_id", "controller_name"},
      {"item_id"},
      {"id", "f_item_id", "f_seq", "f_value", "f_value_bin", "f_unit", "f_multiplier", "f_offset", "f_pulse_width",
       "f_control", "f_alarm", "f_alarm_state", "f_min", "f_max", "f_hys", "f_ts", "item_description", "controller_id",
       "controller_name"},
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
