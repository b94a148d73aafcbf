#include "framework/Models.Setting.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroSetting::InitModelName() { fModelName = "setting"; }

void TVaskKestroSetting::RegisterModelProps() {
  Directory().AddUnit(fModelName, "t_settings", "key", {"key", "value"}, {"dummy"}, {"f_key", "f_value"}, {"key"});
}
