#include "resources/Collections.Permissions.h"

#include "firebird/Firebird.h"
#include "resources/Models.Permission.h"

TVaskKestroPermissionsCollection::TVaskKestroPermissionsCollection()
    : TVaskKestroBaseCollection("permission", TVaskKestroModelClass::Of<TVaskKestroPermission>()) {}

void TVaskKestroPermissionsCollection::LoadItems() { LoadItemsFromSQL("SELECT * FROM t_permissions"); }

// In one transaction: assignments of a key that is no permission would come back as grants when a permission of
// that key is created again.
void TVaskKestroPermissionsCollection::DeleteStoredItem(TFbQuery& aQuery, const std::string& aKeyText) {
  TFbTransaction transaction(aQuery.Connection());
  aQuery.SetSQL("DELETE FROM t_users_permissions WHERE f_permission_key = :key");
  aQuery.SetParam("key", aKeyText);
  aQuery.Execute();
  TVaskKestroBaseCollection::DeleteStoredItem(aQuery, aKeyText);
  transaction.Commit();
}
