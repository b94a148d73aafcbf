/*
 * Holds who has which permission and swaps one user's whole set at a time. PUT and NEW bodies both
 * end in ReplaceUserPermissions, which checks the body, rewrites the rows in one transaction,
 * reads them back as models and only then exchanges the entries in memory. Its answer comes from
 * the users collection, which in turn reads this one. Deleting a permission or a user elsewhere
 * arrives through the two delete handlers, which share RemoveItemsWhere with the replacement.
 */
#include "resources/Collections.UserPermissions.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "resources/Collections.Permissions.h"
#include "resources/Collections.Users.h"
#include "resources/Models.UserPermission.h"
#include "vask/TextUtils.h"

namespace {

// A user's id as the replacement takes it: a JSON integer or a text that is entirely one.
std::optional<std::int32_t> UserIdOf(const nlohmann::ordered_json& aValue) {
  // Both 7 and "7" pass as 7, while 7.0, true and null are turned away by their JSON type.
  if (!aValue.is_number_integer() && !aValue.is_string()) return std::nullopt;
  return ParseInt32(JsonMemberText(aValue));
}

}  // namespace

TVaskKestroUsersPermissionsCollection::TVaskKestroUsersPermissionsCollection()
    : TVaskKestroBaseCollection("user_permission", TVaskKestroModelClass::Of<TVaskKestroUserPermission>()) {}

void TVaskKestroUsersPermissionsCollection::LoadItems() {
  LoadItemsFromSQL("SELECT * FROM t_users_permissions, t_permissions WHERE f_permission_key = f_key");
}

TVaskKestroUserPermission* TVaskKestroUsersPermissionsCollection::NewUserPermission(const std::string& aPermKey,
                                                                                    const std::string& aUserId) {
  // Parsed before anything is created, so a bad id leaves the list untouched.
  const std::optional<std::int32_t> userId = ParseInt32(aUserId);
  if (!userId) throw std::invalid_argument("Not a user id: " + aUserId);
  std::shared_ptr<TVaskKestroModel> model = fModel.Create(Directory());
  // The raw pointer outlives the move below, since only the shared pointer changes hands; it is
  // valid for as long as the object is kept alive by the list or another owner.
  auto* permission = static_cast<TVaskKestroUserPermission*>(model.get());
  permission->SetUserID(*userId);
  permission->SetPermissionKey(aPermKey);
  std::lock_guard lock(fItemsCS);
  fItems.push_back(std::move(model));
  return permission;
}

std::vector<TVaskKestroUserPermission*> TVaskKestroUsersPermissionsCollection::ItemsOfUserLocked(
    const std::string& aUserId) const {
  std::vector<TVaskKestroUserPermission*> result;
  // Ids are compared as text, so "07" does not find the entries of "7".
  for (const auto& item : fItems)
    if (item->GetPropValue("user_id") == aUserId) result.push_back(static_cast<TVaskKestroUserPermission*>(item.get()));
  return result;
}

void TVaskKestroUsersPermissionsCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  fPermissions = TVaskKestroServiceRegistry::Find<TVaskKestroPermissionsCollection>();
  fUsers = TVaskKestroServiceRegistry::Find<TVaskKestroUsersCollection>();
  if (fPermissions != nullptr)
    fPermissions->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroUsersPermissionsCollection::HandlePermissionDelete>(*this));
  if (fUsers != nullptr)
    fUsers->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroUsersPermissionsCollection::HandleUserDelete>(*this));
}

void TVaskKestroUsersPermissionsCollection::UnsetBindings() {
  TVaskKestroBaseCollection::UnsetBindings();
  if (fPermissions != nullptr)
    fPermissions->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroUsersPermissionsCollection::HandlePermissionDelete>(*this));
  if (fUsers != nullptr)
    fUsers->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroUsersPermissionsCollection::HandleUserDelete>(*this));
  // Nulled only after the detaching above, which needs the pointers; a repeated call then skips
  // both.
  fPermissions = nullptr;
  fUsers = nullptr;
}

void TVaskKestroUsersPermissionsCollection::HandlePermissionDelete(TVaskKestroModel& aSender) {
  RemoveItemsWhere("key", aSender.GetPropValue("key"));
}

void TVaskKestroUsersPermissionsCollection::HandleUserDelete(TVaskKestroModel& aSender) {
  RemoveItemsWhere("user_id", aSender.GetPropValue("id"));
}

void TVaskKestroUsersPermissionsCollection::RemoveItemsWhere(const std::string& aPropName,
                                                             const std::string& aPropValue) {
  // ReplaceUserPermissions calls this with fItemsCS already held, so the nested lock needs that
  // mutex to be recursive.
  std::lock_guard lock(fItemsCS);
  // The index stays put after a deletion because the next entry moves into the gap. With A, B, C
  // where A and B match, index 0 is deleted twice, then C is passed and the loop ends at 1.
  for (int i = 0; i < static_cast<int>(fItems.size());) {
    if (fItems[i]->GetPropValue(aPropName) == aPropValue)
      DeleteItem(i);
    else
      ++i;
  }
}

PVaskKestroCommResponse TVaskKestroUsersPermissionsCollection::ProcessUPDATERequest(
    const nlohmann::ordered_json& aData) {
  return ReplaceUserPermissions(aData);
}

PVaskKestroCommResponse TVaskKestroUsersPermissionsCollection::ProcessNEWRequest(const nlohmann::ordered_json& aData) {
  return ReplaceUserPermissions(aData);
}

PVaskKestroCommResponse TVaskKestroUsersPermissionsCollection::ProcessDELETERequest(const TVaskKestroRouterRequest&) {
  return NewResponse(501);
}

PVaskKestroCommResponse TVaskKestroUsersPermissionsCollection::ReplaceUserPermissions(
    const nlohmann::ordered_json& aData) {
  if (!HasRequiredProps(aData)) return NewResponse(400);
  auto& directory = Directory();
  const std::string& model = fModelResponsibleFor;
  const std::string table = directory.GetDBTableName(model);
  const std::string key = directory.GetPrimaryKey(model);

  // Members whose name begins with "_" (the PUT's "_timezone") carry no value of the model.
  std::vector<std::string> names;
  // Names, columns and parameters grow in step: a body with "user_id" and "key" gives their two
  // database fields and ":user_id, :key".
  std::string columns, params;
  for (const auto& [name, value] : aData.items()) {
    if (name.starts_with('_')) continue;
    // A member name enters the SQL text only if the directory maps it to a column; an unknown one
    // ends the request with 422 and that name.
    const std::string column = directory.GetDBField(model, name);
    if (column.empty()) return NewResponse(422, name);
    const char* separator = names.empty() ? "" : ", ";
    columns += separator + column;
    params += separator + (":" + name);
    names.push_back(name);
  }
  // The first array found is the member that gets expanded into rows; the others repeat their
  // value in each row.
  const auto arrayMember =
      std::find_if(names.begin(), names.end(), [&](const std::string& name) { return aData.at(name).is_array(); });
  if (arrayMember == names.end()) return NewResponse(400);
  const nlohmann::ordered_json& array = aData.at(*arrayMember);
  // The id reaches the statements and the answer only as an integer of our own making.
  const std::optional<std::int32_t> userId = UserIdOf(aData.at(key));
  if (!userId) return NewResponse(400);
  const std::string userIdText = std::to_string(*userId);

  // One row of parameter texts per element of the array, all taken before anything runs.
  std::vector<std::vector<std::string>> rows;
  try {
    for (const auto& element : array) {
      std::vector<std::string>& row = rows.emplace_back();
      for (const std::string& name : names) {
        if (name == key)
          row.push_back(userIdText);
        else
          row.push_back(JsonMemberText(name == *arrayMember ? element : aData.at(name)));
      }
    }
  } catch (const std::exception& e) {
    return NewResponse(400, e.what());
  }
  // A key that is no permission would wait in the table as a grant of a permission created later under it.
  if (const auto keyMember = std::find(names.begin(), names.end(), "key");
      fPermissions != nullptr && keyMember != names.end()) {
    // Rows follow the order of names, so a position there is also the position in each row: 1 for
    // "user_id", "key".
    const auto at = static_cast<std::size_t>(keyMember - names.begin());
    for (const auto& row : rows)
      if (!fPermissions->Find("key", row[at])) return NewResponse(400, "Not a permission: " + row[at]);
  }

  try {
    {
      std::lock_guard replacing(fReplaceCS);
      std::vector<std::shared_ptr<TVaskKestroModel>> loaded;
      auto query = Database().CreateQuery();
      {
        TFbTransaction transaction(query->Connection());
        try {
          query->SetSQL("DELETE FROM " + table + " WHERE " + directory.GetDBField(model, key) + " = :" + key);
          query->SetParam(key, userIdText);
          query->Execute();
        } catch (const std::exception& e) {
          // Leaving before Commit means the deletion is not kept.
          return NewResponse(500, e.what());
        }
        query->SetSQL("INSERT INTO " + table + " (" + columns + ") VALUES (" + params + ")");
        for (const auto& row : rows) {
          for (std::size_t i = 0; i < names.size(); ++i) query->SetParam(names[i], row[i]);
          query->Execute();
        }
        // Read inside the same transaction, so the rows just inserted are visible. All models are
        // complete before the commit, and an error while reading them cannot leave memory half
        // changed.
        query->SetSQL("SELECT * FROM t_users_permissions, t_permissions WHERE f_permission_key = f_key AND " +
                      directory.GetDBField(model, key) + " = :" + key);
        query->SetParam(key, userIdText);
        for (query->Open(); !query->Eof(); query->Next()) {
          std::shared_ptr<TVaskKestroModel> permission = fModel.Create(directory);
          permission->Deserialize(query.get());
          loaded.push_back(std::move(permission));
        }
        query->Close();
        transaction.Commit();
      }
      // The transaction was opened on this query's connection and has ended with the block above,
      // so the query can go now.
      query.reset();

      // Held across removal and insertion, so whoever reads the list under this lock sees the old
      // set or the new one, not a mixture.
      std::lock_guard lock(fItemsCS);
      RemoveItemsWhere(key, userIdText);
      for (const auto& permission : loaded) {
        // Listed and bound before the notification, so listeners meet an entry that is already in
        // place.
        fItems.push_back(permission);
        permission->SetBindings();
        NotifyOnNewItem(*permission);
      }
    }
    ClearResponseCache();

    // The answer is the user's map as GET /user/id=N/permission gives it.
    if (fUsers == nullptr) return NewResponse(204);
    // By now fReplaceCS and fItemsCS are released. The users collection locks its own items first
    // and then this collection's, so asking it from inside fItemsCS would reverse that order and
    // could deadlock.
    const auto request = TVaskKestroRouterRequest::Parse("/user/id=" + userIdText + "/permission", rrtGET, "",
                                                         {"user", "permission"}, false);
    const PVaskKestroSharedResponse answer = fUsers->ProcessRouterRequest(*request);
    return NewResponse(answer->ResponseCode(), answer->ResponseContent());
  } catch (const std::exception& e) {
    return ErrorResponse(e, true, false);
  }
}
