#pragma once

#include "framework/Collections.Base.h"

class TVaskKestroUsersPermissionsCollection;

// The users of the web front end (t_users, in id order). Besides the base operations it answers the child
// route "permission": GET /user/<filters>/permission gives the permission map of the users that pass the
// filters (a bare array of keys for one user, an object keyed by user id for several); PUT and DELETE of
// /user/.../permission go to the user-permissions collection alone. The super user (id 0) is protected by
// the database, whose refusal ("E_SU_USER") answers 403.
//
// Its answers show the user permissions, so its response cache is cleared whenever they change.
//
// Locking: the base collection's. The permission map holds fItemsCS, then the user-permissions collection's
// item lock (framework/LockOrder.h). A user's deletion holds fItemsCS while
// the user permissions drop its assignments.
class TVaskKestroUsersCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroUsersCollection();

  // Then follows the permissions and the user permissions (whose changes the answers show).
  void SetBindings() override;
  void UnsetBindings() override;

  void HandlePermissionsChange(TVaskKestroModel& aSender);

 protected:
  void LoadItems() override;
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  // The child request of /user/.../permission, or null.
  static TVaskKestroRouterRequest* PermissionRequest(const TVaskKestroRouterRequest& aRequest);
  // The user-permissions collection's answer to the child request alone.
  PVaskKestroCommResponse ForwardToUsersPermissions(const TVaskKestroRouterRequest& aChild);

  // What SetBindings attached to; both bindings run on the container's thread.
  TVaskKestroBaseCollection* fPermissions = nullptr;
  TVaskKestroUsersPermissionsCollection* fUsersPermissions = nullptr;
};
