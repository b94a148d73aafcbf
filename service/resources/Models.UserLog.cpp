/*
 * Maps the user log model's properties to columns of t_user_log; only the operation is marked
 * Required, while the three names and the timestamp are ReadOnly, unlike the ids beside them.
 */
#include "resources/Models.UserLog.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField UserLogFields[] = {
    {"id", "id", Key},
    {"user_id", "f_user_id"},
    {"username", "f_username", ReadOnly},
    {"operation", "f_operation", Required},
    {"controller_id", "f_controller_id"},
    {"controller_name", "f_controller_name", ReadOnly},
    {"item_id", "f_item_id"},
    {"item_name", "f_item_name", ReadOnly},
    {"ts", "f_ts", ReadOnly},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroModelUserLog::Layout{"userlog", "t_user_log", UserLogFields};
