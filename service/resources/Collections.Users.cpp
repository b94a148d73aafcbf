/*
 * Serves the users and, for requests with a "permission" child, their permission keys.
 * PermissionRequest decides the path: without such a child the base operations answer; with one, a
 * GET is answered here from both collections in memory, while PUT and DELETE are passed on to the
 * user permissions. Cached responses are dropped whenever a permission is created or a user
 * permission is added or about to be removed, because those changes do not touch the users
 * themselves.
 */
#include "resources/Collections.Users.h"

#include "framework/Classes.ServiceRegistry.h"
#include "resources/Collections.Permissions.h"
#include "resources/Collections.UserPermissions.h"
#include "resources/Models.User.h"

TVaskKestroUsersCollection::TVaskKestroUsersCollection()
    : TVaskKestroBaseCollection("user", TVaskKestroModelClass::Of<TVaskKestroUser>()) {}

void TVaskKestroUsersCollection::LoadItems() { LoadItemsFromSQL("SELECT * FROM t_users ORDER BY id asc"); }

void TVaskKestroUsersCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  fPermissions = TVaskKestroServiceRegistry::Find<TVaskKestroPermissionsCollection>();
  fUsersPermissions = TVaskKestroServiceRegistry::Find<TVaskKestroUsersPermissionsCollection>();
  const auto changed = TNotifyEvent::Of<&TVaskKestroUsersCollection::HandlePermissionsChange>(*this);
  // A new permission reaches the administrators' lists without a listener call of the user permissions.
  if (fPermissions != nullptr) fPermissions->AttachOnNewItemListener(changed);
  if (fUsersPermissions != nullptr) {
    fUsersPermissions->AttachOnNewItemListener(changed);
    fUsersPermissions->AttachBeforeDeleteItemListener(changed);
  }
}

void TVaskKestroUsersCollection::UnsetBindings() {
  TVaskKestroBaseCollection::UnsetBindings();
  const auto changed = TNotifyEvent::Of<&TVaskKestroUsersCollection::HandlePermissionsChange>(*this);
  if (fPermissions != nullptr) fPermissions->DeatachOnNewItemListener(changed);
  if (fUsersPermissions != nullptr) {
    fUsersPermissions->DeatachOnNewItemListener(changed);
    fUsersPermissions->DeatachBeforeDeleteItemListener(changed);
  }
  fPermissions = nullptr;
  fUsersPermissions = nullptr;
}

// The sender does not matter: the whole cache goes, not just one user's answers.
void TVaskKestroUsersCollection::HandlePermissionsChange(TVaskKestroModel& /*aSender*/) { ClearResponseCache(); }

TVaskKestroRouterRequest* TVaskKestroUsersCollection::PermissionRequest(const TVaskKestroRouterRequest& aRequest) {
  TVaskKestroRouterRequest* child = aRequest.ChildRequest();
  return child != nullptr && child->Model() == "permission" ? child : nullptr;
}

PVaskKestroCommResponse TVaskKestroUsersCollection::ForwardToUsersPermissions(const TVaskKestroRouterRequest& aChild) {
  // Without the bound collection a forwarded request gets 404, whereas the GET below answers 204.
  if (fUsersPermissions == nullptr) return NewResponse(404);
  const PVaskKestroSharedResponse answer = fUsersPermissions->ProcessRouterRequest(aChild);
  return NewResponse(answer->ResponseCode(), answer->ResponseContent());
}

PVaskKestroCommResponse TVaskKestroUsersCollection::ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) {
  TVaskKestroRouterRequest* child = PermissionRequest(aRequest);
  if (child == nullptr) return TVaskKestroBaseCollection::ProcessGETRequest(aRequest);

  // Kept as a copy because the loop overwrites the child's filters for each user.
  const std::vector<std::string> childFilters = child->Filters();
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(fItemsCS);
    const std::vector<TVaskKestroModel*> users = ItemsCrossSection(aRequest);
    if (users.empty() || fUsersPermissions == nullptr) return NewResponse(204);
    // Taken after the users' lock and held for the whole loop, so every user is read from the same
    // state of the permissions.
    const auto permissionsLock = fUsersPermissions->CollectionReadLock();
    for (const TVaskKestroModel* user : users) {
      const std::string id = user->GetPropValue("id");
      // Starts from the original filters each time; otherwise "user_id=7" would still be there
      // when user 8 is looked up and nothing could match both.
      std::vector<std::string> filters = childFilters;
      filters.push_back("user_id=" + id);
      child->SetFilters(std::move(filters));
      // The entry comes into being with the first key, so a user with no matching permission is
      // absent from the map.
      for (const TVaskKestroModel* permission : fUsersPermissions->ItemsCrossSection(*child))
        map[id].push_back(permission->GetPropValue("key"));
    }
  }
  // The child belongs to the caller's request, so it gets its own filters back.
  child->SetFilters(childFilters);
  if (map.empty()) return NewResponse(204);
  // A single entry is sent without its id: {"7": ["a", "b"]} becomes ["a", "b"]. This counts users
  // with keys found, not users asked for.
  const nlohmann::ordered_json& body = map.size() == 1 ? map.front() : map;
  // With this handler, invalid UTF-8 is written as the replacement character; the default one
  // would throw.
  return NewResponse(200, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

PVaskKestroCommResponse TVaskKestroUsersCollection::ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) {
  if (const TVaskKestroRouterRequest* child = PermissionRequest(aRequest)) return ForwardToUsersPermissions(*child);
  return TVaskKestroBaseCollection::ProcessPUTRequest(aRequest);
}

PVaskKestroCommResponse TVaskKestroUsersCollection::ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) {
  // The user permissions answer a forwarded deletion with 501, so only whole users are deleted by
  // this route.
  if (const TVaskKestroRouterRequest* child = PermissionRequest(aRequest)) return ForwardToUsersPermissions(*child);
  return TVaskKestroBaseCollection::ProcessDELETERequest(aRequest);
}
