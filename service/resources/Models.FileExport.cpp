#include "resources/Models.FileExport.h"

#include "framework/Classes.ModelPropsDirectory.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

void TVaskKestroFileExport::InitModelName() { fModelName = "fileexport"; }

void TVaskKestroFileExport::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(
      fModelName, "t_file_exports", "id",
      {"id", "item_id", "item_desc", "start_dt", "end_dt", "display_name", "filename", "status", "user_id", "ts"},
      {"item_id", "start_dt", "end_dt", "user_id"},
      {"id", "f_item_id", "f_item_desc", "f_start_dt", "f_end_dt", "f_display_name", "f_file_name", "f_status",
       "f_user_id", "f_ts"},
      {"item_desc"});
}

std::int8_t TVaskKestroFileExport::StatusOf(const std::string& aText) {
  const auto status = ParseInt32(aText);
  return status ? static_cast<std::int8_t>(*status) : std::int8_t{-1};
}

std::string TVaskKestroFileExport::Serialize(int aTimeOffset) const {
  nlohmann::ordered_json json = ToJSON();
  for (const char* name : {"start_dt", "end_dt"}) {
    const auto member = json.find(name);
    std::string shifted;
    if (member != json.end() && TryShiftDBTimestamp(member->get<std::string>(), aTimeOffset, shifted))
      *member = shifted;
  }
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
