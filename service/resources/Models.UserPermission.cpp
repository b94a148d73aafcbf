#include "resources/Models.UserPermission.h"

#include "framework/Classes.ModelPropsDirectory.h"
#include "vask/TextUtils.h"

void TVaskKestroUserPermission::InitModelName() { fModelName = "user_permission"; }

void TVaskKestroUserPermission::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(fModelName, "t_users_permissions", "user_id", {"user_id", "key"}, {"user_id", "key"},
                      {"f_user_id", "f_permission_key"}, {"dummy"});
}

std::int32_t TVaskKestroUserPermission::UserID() const { return ParseInt32(GetPropValue("user_id")).value_or(0); }
