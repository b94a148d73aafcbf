/*
 * Describes the columns of a user row and keeps the user's permission list in step with the
 * user-permissions collection. Deserialize fills the list from that collection; after SetBindings,
 * three listeners add and remove entries until UnsetBindings. PermissionKeys, which Serialize
 * uses, reads the list under a shared lock, while the writers take fPermissionsCS exclusively.
 * Where the collection's read lock is needed too, it is taken first. The list holds bare pointers,
 * so an entry must leave it before its model is freed.
 */
#include "resources/Models.User.h"

#include <algorithm>
#include <mutex>

#include "framework/Classes.ModelLayout.h"
#include "framework/Classes.ServiceRegistry.h"
#include "resources/Collections.Permissions.h"
#include "resources/Collections.UserPermissions.h"
#include "resources/Models.UserPermission.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField UserFields[] = {
    {"id", "id", Key},
    {"username", "f_username", Required},
    {"email", "f_email", Required},
    {"type", "f_type"},
    {"password", "f_password"},
    {"name", "f_name"},
    {"phone", "f_phone"},
    {"passwordToken", "f_password_token"},
    {"passwordTokenTS", "f_password_token_ts"},
    {"passwordReset", "f_password_reset"},
    {"data", "f_data"},
    {"settings", "f_settings"},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroUser::Layout{"user", "t_users", UserFields};

std::int32_t TVaskKestroUser::Id() const { return ParseInt32(GetPropValue("id")).value_or(0); }

// A type of "1" is below 2, so true; "2" is not, so false; "abc" does not parse, falls back to 2
// and gives false.
bool TVaskKestroUser::Admin() const { return ParseInt32(GetPropValue("type")).value_or(2) < 2; }

std::vector<std::string> TVaskKestroUser::PermissionKeys() const {
  std::vector<std::string> keys;
  // Held for the whole loop because each listed model is dereferenced: HandleUserPermissionDelete
  // has to wait for it before it can drop an entry.
  std::shared_lock lock(fPermissionsCS);
  keys.reserve(fPermissions.size());
  for (const TVaskKestroUserPermission* permission : fPermissions) keys.push_back(permission->PermissionKey());
  return keys;
}

std::string TVaskKestroUser::Serialize(int /*aTimeOffset*/) const {
  nlohmann::ordered_json json = ToJSON();
  const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get();
  if (settings != nullptr && settings->UserModelContainsPermissions()) {
    std::vector<std::string> keys = PermissionKeys();
    if (!keys.empty()) json["permissions"] = std::move(keys);
  }
  // Compact text on one line, non-ASCII characters kept; the replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TVaskKestroModel& TVaskKestroUser::Deserialize(const IVaskDataRow* aData) {
  // The base reading comes first, since LoadPermissions looks up the assignments by the "id" it
  // sets.
  TVaskKestroModel::Deserialize(aData);
  LoadPermissions();
  return *this;
}

// The collection's lock is held until the list is set, so that none of the listed models is freed in between.
// No listener keeps the list in step until SetBindings; a user being created finds nothing to list, since a
// deleted user's assignments leave memory with it.
void TVaskKestroUser::LoadPermissions() {
  auto* collection = TVaskKestroServiceRegistry::Find<TVaskKestroUsersPermissionsCollection>();
  if (collection == nullptr) return;
  const auto collectionLock = collection->CollectionReadLock();
  std::vector<TVaskKestroUserPermission*> permissions = collection->ItemsOfUserLocked(GetPropValue("id"));
  // Taken only once the new list is complete, so readers of the old one wait just for the move.
  std::lock_guard lock(fPermissionsCS);
  fPermissions = std::move(permissions);
}

void TVaskKestroUser::SetBindings() {
  // Both pointers are kept so that UnsetBindings detaches from the same objects; a collection that
  // is not found stays null and is skipped.
  fPermissionsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroPermissionsCollection>();
  fUsersPermissions = TVaskKestroServiceRegistry::Find<TVaskKestroUsersPermissionsCollection>();
  if (fPermissionsCollection != nullptr)
    fPermissionsCollection->AttachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroUser::HandleNewPermission>(*this));
  if (fUsersPermissions != nullptr) {
    fUsersPermissions->AttachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroUser::HandleNewUserPermission>(*this));
    fUsersPermissions->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroUser::HandleUserPermissionDelete>(*this));
  }
}

void TVaskKestroUser::UnsetBindings() {
  if (fPermissionsCollection != nullptr)
    fPermissionsCollection->DeatachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroUser::HandleNewPermission>(*this));
  if (fUsersPermissions != nullptr) {
    fUsersPermissions->DeatachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroUser::HandleNewUserPermission>(*this));
    fUsersPermissions->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroUser::HandleUserPermissionDelete>(*this));
  }
  // With both pointers null, a second call detaches nothing and HandleNewPermission returns at
  // once.
  fPermissionsCollection = nullptr;
  fUsersPermissions = nullptr;
}

void TVaskKestroUser::HandleNewPermission(TVaskKestroModel& aSender) {
  if (!Admin() || fUsersPermissions == nullptr) return;
  // Held until the new model is listed here, so that a deletion cannot free it in between.
  const auto collectionLock = fUsersPermissions->CollectionReadLock();
  TVaskKestroUserPermission* permission =
      fUsersPermissions->NewUserPermission(aSender.GetPropValue("key"), GetPropValue("id"));
  std::lock_guard lock(fPermissionsCS);
  fPermissions.push_back(permission);
}

void TVaskKestroUser::HandleNewUserPermission(TVaskKestroModel& aSender) {
  auto* permission = dynamic_cast<TVaskKestroUserPermission*>(&aSender);
  // The ids are compared as text, without parsing.
  if (permission == nullptr || permission->GetPropValue("user_id") != GetPropValue("id")) return;
  std::lock_guard lock(fPermissionsCS);
  // A model already listed, compared by address, is not added again, so PermissionKeys does not
  // repeat its key.
  if (std::find(fPermissions.begin(), fPermissions.end(), permission) == fPermissions.end())
    fPermissions.push_back(permission);
}

void TVaskKestroUser::HandleUserPermissionDelete(TVaskKestroModel& aSender) {
  std::lock_guard lock(fPermissionsCS);
  // Only addresses are compared, so the assignment of another user matches nothing and leaves the
  // list as it is.
  std::erase(fPermissions, &aSender);
}
