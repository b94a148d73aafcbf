/*
 * Maps the permission model's two properties to columns of t_permissions; both are marked
 * Required, and "key" is the row's key.
 */
#include "resources/Models.Permission.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField PermissionFields[] = {
    {"key", "f_key", Key | Required},
    {"desc", "f_desc", Required},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroPermission::Layout{"permission", "t_permissions", PermissionFields};
