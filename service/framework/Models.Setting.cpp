/*
 * Describes t_settings to the model layer as constant data, ready before any dynamic
 * initialization because it is constinit.
 */
#include "framework/Models.Setting.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField SettingFields[] = {
    {"key", "f_key", Key | ReadOnly},
    {"value", "f_value"},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroSetting::Layout{"setting", "t_settings", SettingFields};
