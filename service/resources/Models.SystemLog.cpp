#include "resources/Models.SystemLog.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroModelSystemLog::InitModelName() { fModelName = "systemlog"; }

void TVaskKestroModelSystemLog::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(fModelName, "t_system_log", "id", {"id", "text", "ts"}, {"text"}, {"id", "f_text", "f_ts"},
                      {"dummy"});
}
