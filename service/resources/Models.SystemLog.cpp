/*
 * Maps the system log model's properties to columns of t_system_log; the text alone is marked
 * Required.
 */
#include "resources/Models.SystemLog.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField SystemLogFields[] = {
    {"id", "id", Key},
    {"text", "f_text", Required},
    {"ts", "f_ts"},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroModelSystemLog::Layout{"systemlog", "t_system_log", SystemLogFields};
