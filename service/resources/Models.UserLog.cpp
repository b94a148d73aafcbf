#include "resources/Models.UserLog.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroModelUserLog::InitModelName() { fModelName = "userlog"; }

void TVaskKestroModelUserLog::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(
      fModelName, "t_user_log", "id",
      {"id", "user_id", "username", "operation", "controller_id", "controller_name", "item_id", "item_name", "ts"},
      {"operation"},
      {"id", "f_user_id", "f_username", "f_operation", "f_controller_id", "f_controller_name", "f_item_id",
       "f_item_name", "f_ts"},
      {"username", "controller_name", "item_name", "ts"});
}
