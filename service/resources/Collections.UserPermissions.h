#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/Collections.Base.h"

class TVaskKestroUserPermission;

// Every user's permission keys (t_users_permissions joined with t_permissions: an assignment whose key is no
// permission is not loaded). It has no route of its own: the users collection hands it the child requests of
// /user/.../permission. A PUT replaces one user's whole set; a DELETE answers 501.
//
// The replacement binds the user's id as an integer (anything else answers 400) and runs its deletion, its
// insertions and the reading back in one transaction; memory changes only after the commit, so a failed
// replacement leaves the stored set and the one in memory as they were.
//
// Locking: the base collection's fItemsCS, and fReplaceCS, which keeps replacements one at a time from their
// first statement until memory follows them (so that memory ends as the last commit left the table). Lock
// order: fReplaceCS, then the users collection's item lock (none is taken here), then fItemsCS, then one
// user's permission list (the listeners of the users run inside fItemsCS).
class TVaskKestroUsersPermissionsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroUsersPermissionsCollection();

  // Lists a new user permission (aUserId must be an integer, else std::invalid_argument) and returns it; the
  // collection owns it. Nothing is stored and no listener is called.
  TVaskKestroUserPermission* NewUserPermission(const std::string& aPermKey, const std::string& aUserId);
  // The user permissions whose "user_id" is aUserId, in list order. Call with the item lock held.
  std::vector<TVaskKestroUserPermission*> ItemsOfUserLocked(const std::string& aUserId) const;

  // Then listens for deletions of permissions and of users.
  void SetBindings() override;
  void UnsetBindings() override;

  // Before-delete listener on the permissions: drops that key's assignments from memory.
  void HandlePermissionDelete(TVaskKestroModel& aSender);
  // Before-delete listener on the users: drops the user's assignments from memory, as the database's cascade
  // drops their rows.
  void HandleUserDelete(TVaskKestroModel& aSender);

 protected:
  void LoadItems() override;
  // Both replace the set of the body's user.
  PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData) override;
  PVaskKestroCommResponse ProcessNEWRequest(const nlohmann::ordered_json& aData) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  // The body holds "user_id" and an array of keys ("key"); the answer is the user's new permission map.
  PVaskKestroCommResponse ReplaceUserPermissions(const nlohmann::ordered_json& aData);
  // Removes every item whose property aPropName is aPropValue, each after its before-delete listeners.
  void RemoveItemsWhere(const std::string& aPropName, const std::string& aPropValue);

  std::mutex fReplaceCS;

  // What SetBindings attached to; both bindings run on the container's thread.
  TVaskKestroBaseCollection* fPermissions = nullptr;
  TVaskKestroBaseCollection* fUsers = nullptr;
};
