/*
 * Defines the columns of a file export, reads its status text as a number and writes its JSON with
 * the period in the viewer's time zone.
 */
#include "resources/Models.FileExport.h"

#include "framework/Classes.ModelLayout.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

namespace {

using enum TVaskKestroFieldFlag;

// "item_desc", the descriptions of the export's items, comes from the loading query.
constexpr TVaskKestroModelField FileExportFields[] = {
    {"id", "id", Key},
    {"item_id", "f_item_id", Required},
    {"item_desc", "f_item_desc", Joined},
    {"start_dt", "f_start_dt", Required},
    {"end_dt", "f_end_dt", Required},
    {"display_name", "f_display_name"},
    {"filename", "f_file_name"},
    {"status", "f_status"},
    {"user_id", "f_user_id", Required},
    {"ts", "f_ts"},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroFileExport::Layout{"fileexport", "t_file_exports", FileExportFields};

std::int8_t TVaskKestroFileExport::StatusOf(const std::string& aText) {
  // A text that parses to no number gives -1, so an export without a status differs from the
  // numbered states.
  const auto status = ParseInt32(aText);
  return status ? static_cast<std::int8_t>(*status) : std::int8_t{-1};
}

std::string TVaskKestroFileExport::Serialize(int aTimeOffset) const {
  nlohmann::ordered_json json = ToJSON();
  for (const char* name : {"start_dt", "end_dt"}) {
    const auto member = json.find(name);
    std::string shifted;
    // A text that can't be shifted, such as an empty one, stays in the answer as it is.
    if (member != json.end() && TryShiftDBTimestamp(member->get<std::string>(), aTimeOffset, shifted))
      *member = shifted;
  }
  // Text that is not UTF-8 gets replacement characters; the default handler would throw and lose
  // the whole answer.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
