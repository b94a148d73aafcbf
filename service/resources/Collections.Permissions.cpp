#include "resources/Collections.Permissions.h"

#include "resources/Models.Permission.h"

TVaskKestroPermissionsCollection::TVaskKestroPermissionsCollection()
    : TVaskKestroBaseCollection("permission", TVaskKestroModelClass::Of<TVaskKestroPermission>()) {}

void TVaskKestroPermissionsCollection::LoadItems() { LoadItemsFromSQL("SELECT * FROM t_permissions"); }
