#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/Models.Base.h"

class TVaskKestroBaseCollection;
class TVaskKestroUserPermission;
class TVaskKestroUsersPermissionsCollection;

// A user of the web front end (a row of t_users) with the permission keys given to it. The service checks no
// credential and no permission: users and their keys are data that the front end reads and writes.
//
// The permission list refers to models that the user-permissions collection owns. It is filled when the user
// is read from a row and then follows that collection through the listeners that SetBindings attaches: a model
// leaves the list (before-delete) before the collection frees it.
//
// Locking: fPermissionsCS (many readers, one writer) guards fPermissions; its place in the lock order is in
// framework/LockOrder.h.
class TVaskKestroUser : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Deserialize;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // The "id" property; 0 when it is not an integer.
  std::int32_t Id() const;
  // A "type" below 2; a missing or non-integer type counts as 2 (no administrator).
  bool Admin() const;
  // The keys of the user's permission list, in list order.
  std::vector<std::string> PermissionKeys() const;

  // The base JSON; with models\user containsPermissions on, a user with permissions also gets the member
  // "permissions" (an array of its keys).
  std::string Serialize(int aTimeOffset) const override;
  // The base reading, then the user's permissions from the user-permissions collection.
  TVaskKestroModel& Deserialize(const IVaskDataRow* aData) override;
  void SetBindings() override;
  void UnsetBindings() override;

  // On-new listener on the permissions: an administrator gets every new permission, in memory only.
  void HandleNewPermission(TVaskKestroModel& aSender);
  // On-new listener on the user permissions: takes one given to this user.
  void HandleNewUserPermission(TVaskKestroModel& aSender);
  // Before-delete listener on the user permissions: lets go of the model if it is in the list.
  void HandleUserPermissionDelete(TVaskKestroModel& aSender);

 private:
  void LoadPermissions();

  // What SetBindings attached to; both bindings run on one thread at a time (the container's, or the one
  // creating or deleting this user).
  TVaskKestroBaseCollection* fPermissionsCollection = nullptr;
  TVaskKestroUsersPermissionsCollection* fUsersPermissions = nullptr;

  std::vector<TVaskKestroUserPermission*> fPermissions;  // guarded by fPermissionsCS
  mutable std::shared_mutex fPermissionsCS;
};
