#include "resources/Models.ActionLog.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroModelActionLog::InitModelName() { fModelName = "actionlog"; }

void TVaskKestroModelActionLog::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(
      fModelName, "t_action_log", "id",
      {"id", "type", "operation", "controller_id", "controller_name", "item_id", "item_name", "command_id", "ts"},
      {"type"},
      {"id", "f_type", "f_operation", "f_controller_id", "f_controller_name", "f_item_id", "f_item_name",
       "f_command_id", "f_ts"},
      {"controller_name", "item_name", "ts"});
}
