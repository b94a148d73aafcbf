/*
 * Maps one permission assignment to columns of t_users_permissions, both marked Required, and
 * reads its user id as a number; text that does not parse gives 0, just as "0" does.
 */
#include "resources/Models.UserPermission.h"

#include "framework/Classes.ModelLayout.h"
#include "vask/TextUtils.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField UserPermissionFields[] = {
    {"user_id", "f_user_id", Key | Required},
    {"key", "f_permission_key", Required},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroUserPermission::Layout{"user_permission", "t_users_permissions",
                                                                         UserPermissionFields};

std::int32_t TVaskKestroUserPermission::UserID() const { return ParseInt32(GetPropValue("user_id")).value_or(0); }
