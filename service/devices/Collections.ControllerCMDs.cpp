/*
 * Keeps the controllers' commands in memory, newest first, and in step with the controllers
 * collection, whose events it hears between SetBindings and UnsetBindings. Those events maintain a
 * map from controller id to model name, which ControllerModelName answers from, and take a deleted
 * controller's commands off the list. fItemsCS guards the list together with the set of deleted
 * controller ids, fModelNamesCS the map; the handlers here take one after the other, never nested.
 * StoreCommand writes a command's row and then announces the change to the listeners.
 */
#include "devices/Collections.ControllerCMDs.h"

#include <algorithm>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/TextUtils.h"

namespace {

// The join leaves out a command whose controller has no row.
constexpr const char* LoadSQL =
    "SELECT   c.f_display_name AS f_controller_name,   cc.* FROM   t_controller_commands cc,   t_controllers c "
    "WHERE   c.id = cc.f_controller_id ORDER BY  id DESC";

// 0 when the id is missing or is no number.
std::int32_t IdOf(const TVaskKestroModel& aModel) { return ParseInt32(aModel.GetPropValue("id")).value_or(0); }

TVaskKestroBaseCollection* FindControllersCollection() {
  for (TVaskKestroBaseCollection* collection : TVaskKestroServiceRegistry::Collections)
    if (collection != nullptr && collection->Model() == "controller") return collection;
  return nullptr;
}

}  // namespace

TVaskKestroControllerCMDsCollection::TVaskKestroControllerCMDsCollection()
    : TVaskKestroBaseCollection("command", TVaskKestroModelClass::Of<TVaskKestroControllerCMD>()) {
  // New commands go where the id DESC of LoadSQL puts the newest.
  fInsertOnTop = true;
  TVaskKestroControllerCMD::SetHost(this);
}

TVaskKestroControllerCMDsCollection::~TVaskKestroControllerCMDsCollection() {
  TVaskKestroControllerCMD::ReleaseHost(this);
}

void TVaskKestroControllerCMDsCollection::LoadItems() {
  auto query = Database().CreateQuery();
  query->SetSQL(LoadSQL);
  query->Open();
  LoadItemsFromQuery(*query);
}

// Clients cannot delete commands: 405 is Method Not Allowed. They leave the list with their
// controller.
PVaskKestroCommResponse TVaskKestroControllerCMDsCollection::ProcessDELETERequest(
    const TVaskKestroRouterRequest& /*aRequest*/) {
  return NewResponse(405);
}

void TVaskKestroControllerCMDsCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  AttachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroControllerCMDsCollection::HandleNewCommand>(*this));
  TVaskKestroBaseCollection* controllers = FindControllersCollection();
  // Without a controllers collection fControllers stays null, which UnsetBindings checks, and no
  // model names are learnt.
  if (controllers == nullptr) return;
  fControllers = controllers;
  const auto change = TNotifyEvent::Of<&TVaskKestroControllerCMDsCollection::HandleControllerChange>(*this);
  controllers->AttachOnNewItemListener(change);
  controllers->AttachAfterUpdateItemListener(change);
  controllers->AttachBeforeDeleteItemListener(
      TNotifyEvent::Of<&TVaskKestroControllerCMDsCollection::HandleControllerDelete>(*this));
  // After attaching, so that no change between the two steps is missed.
  const auto lock = controllers->CollectionReadLock();
  // The read lock keeps count and indexes valid during the walk. A name that a listener has
  // already recorded is simply written again.
  for (int i = 0; i < controllers->Count(); ++i) RememberModelName(*controllers->Items(i));
}

// Each event is built anew from the same method and object as in SetBindings, so that it matches
// the listener attached there: change both together.
void TVaskKestroControllerCMDsCollection::UnsetBindings() {
  DeatachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroControllerCMDsCollection::HandleNewCommand>(*this));
  if (fControllers != nullptr) {
    const auto change = TNotifyEvent::Of<&TVaskKestroControllerCMDsCollection::HandleControllerChange>(*this);
    fControllers->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroControllerCMDsCollection::HandleControllerDelete>(*this));
    fControllers->DeatachAfterUpdateItemListener(change);
    fControllers->DeatachOnNewItemListener(change);
    fControllers = nullptr;
  }
  TVaskKestroBaseCollection::UnsetBindings();
}

// Returns a copy made under the lock; empty for a controller not in the map.
std::string TVaskKestroControllerCMDsCollection::ControllerModelName(std::int32_t aControllerID) const {
  std::lock_guard lock(fModelNamesCS);
  const auto it = fModelNames.find(aControllerID);
  return it == fModelNames.end() ? std::string() : it->second;
}

void TVaskKestroControllerCMDsCollection::StoreCommand(const TVaskKestroControllerCMD& aCMD) {
  StoreCommand(aCMD.ToJSON());
}

void TVaskKestroControllerCMDsCollection::StoreCommand(const nlohmann::ordered_json& aValues) {
  // A row that was not stored is not announced, and the caller is not told.
  if (StoreRow(aValues)->ResponseCode() != 200) return;
  // Announced as an update of the command, which holds the row's values or newer ones.
  const auto id = aValues.find("id");
  if (id == aValues.end()) return;
  // The command may have left the list meanwhile, for instance with its controller; then there is
  // nothing to announce.
  if (const auto cmd = Find("id", JsonMemberText(*id))) NotifyAfterUpdateItem(*cmd);
}

void TVaskKestroControllerCMDsCollection::HandleControllerDelete(TVaskKestroModel& aController) {
  const std::int32_t controllerID = IdOf(aController);
  {
    std::lock_guard lock(fItemsCS);
    // Noted under the same lock as the removal, so no command slips between. If controller 7 goes
    // with commands 31 and 32, both are erased here, and a command 33 that joins later finds 7 in
    // the set and is removed by HandleNewCommand. Ids stay in the set, so a controller id must not
    // be used again.
    fDeletedControllers.insert(controllerID);
    std::erase_if(fItems, [controllerID](const std::shared_ptr<TVaskKestroModel>& item) {
      const auto* cmd = dynamic_cast<const TVaskKestroControllerCMD*>(item.get());
      return cmd != nullptr && cmd->ControllerID() == controllerID;
    });
    ItemsChangedLocked();
  }
  // Only after the list has changed: cleared earlier, an answer built from the old list could be
  // cached again.
  ClearResponseCache();
  std::lock_guard lock(fModelNamesCS);
  fModelNames.erase(controllerID);
}

// A command whose row was made just before its controller's deletion removed it joins the list only after that
// deletion has emptied the list of the controller's commands: it leaves again here.
void TVaskKestroControllerCMDsCollection::HandleNewCommand(TVaskKestroModel& aCMD) {
  const auto* cmd = dynamic_cast<const TVaskKestroControllerCMD*>(&aCMD);
  if (cmd == nullptr) return;
  {
    std::lock_guard lock(fItemsCS);
    if (!fDeletedControllers.contains(cmd->ControllerID())) return;
    // Matched by address, so just this object goes. The list may have held its last reference, so
    // aCMD is not touched afterwards.
    std::erase_if(fItems, [&](const std::shared_ptr<TVaskKestroModel>& item) { return item.get() == &aCMD; });
    ItemsChangedLocked();
  }
  ClearResponseCache();
}

void TVaskKestroControllerCMDsCollection::HandleControllerChange(TVaskKestroModel& aController) {
  RememberModelName(aController);
}

void TVaskKestroControllerCMDsCollection::RememberModelName(const TVaskKestroModel& aController) {
  const std::int32_t controllerID = IdOf(aController);
  const std::string name = aController.GetPropValue("name");
  // Taken after the model's properties are read, so that the lock covers the map alone.
  std::lock_guard lock(fModelNamesCS);
  fModelNames[controllerID] = name;
}
