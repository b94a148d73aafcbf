/*
 * Maps the action log's JSON names to the columns of t_action_log.
 */
#include "resources/Models.ActionLog.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField ActionLogFields[] = {
    {"id", "id", Key},
    {"type", "f_type", Required},
    {"operation", "f_operation"},
    {"controller_id", "f_controller_id"},
    {"controller_name", "f_controller_name", ReadOnly},
    {"item_id", "f_item_id"},
    {"item_name", "f_item_name", ReadOnly},
    {"command_id", "f_command_id"},
    {"ts", "f_ts", ReadOnly},
};

}  // namespace

// Constant-initialised, so the layout is ready before dynamic initialisers of other translation
// units run.
constinit const TVaskKestroModelLayout TVaskKestroModelActionLog::Layout{"actionlog", "t_action_log", ActionLogFields};
