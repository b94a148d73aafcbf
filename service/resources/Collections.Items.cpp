#include "resources/Collections.Items.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ItemsDataTurn.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "resources/Models.Item.h"
#include "vask/TextUtils.h"

// The item locks of the controllers that an operation on items changes the lists of, held for the whole
// operation and taken before this collection's lock; two (the move of an item) lower id first. An id that
// names no controller locks nothing.
class TVaskKestroItemsCollection::TControllersLock {
 public:
  TControllersLock(const TVaskKestroBaseCollection* aControllers, const std::vector<std::string>& aIDs) {
    if (aControllers == nullptr) return;
    for (const std::string& id : aIDs) {
      auto controller = aControllers->Find("id", id);
      if (controller && std::find(fLocked.begin(), fLocked.end(), controller) == fLocked.end())
        fLocked.push_back(std::move(controller));
    }
    std::sort(fLocked.begin(), fLocked.end(), [](const auto& a, const auto& b) {
      return ParseInt32(a->GetPropValue("id")).value_or(0) < ParseInt32(b->GetPropValue("id")).value_or(0);
    });
    for (const auto& controller : fLocked) controller->LockItems();
  }
  ~TControllersLock() {
    for (auto it = fLocked.rbegin(); it != fLocked.rend(); ++it) (*it)->UnlockItems();
  }
  TControllersLock(const TControllersLock&) = delete;
  TControllersLock& operator=(const TControllersLock&) = delete;

 private:
  std::vector<std::shared_ptr<TVaskKestroModel>> fLocked;
};

TVaskKestroItemsCollection::TVaskKestroItemsCollection()
    : TVaskKestroBaseCollection("item", TVaskKestroModelClass::Of<TVaskKestroItem>()) {
  // The front end asks for one item or for one controller's items.
  fIndexedProps = {"id", "controller_id"};
}

void TVaskKestroItemsCollection::LoadItems() {
  auto proc = Database().CreateStoredProc();
  proc->SetStoredProcName("GET_ITEMS");
  proc->Open();
  if (!proc->Eof()) LoadItemsFromQuery(*proc);
  Database().FreeStoredProc(std::move(proc));
}

void TVaskKestroItemsCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  // The controllers live in a later layer; the container's list is where both meet.
  for (TVaskKestroBaseCollection* collection : TVaskKestroServiceRegistry::Collections) {
    if (collection == nullptr || collection->Model() != "controller") continue;
    collection->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroItemsCollection::HandleControllerDelete>(*this));
    fControllers = collection;
    break;
  }
}

void TVaskKestroItemsCollection::UnsetBindings() {
  TVaskKestroBaseCollection::UnsetBindings();
  if (fControllers == nullptr) return;
  fControllers->DeatachBeforeDeleteItemListener(
      TNotifyEvent::Of<&TVaskKestroItemsCollection::HandleControllerDelete>(*this));
  fControllers = nullptr;
}

void TVaskKestroItemsCollection::HandleControllerDelete(TVaskKestroModel& aSender) {
  const std::string controllerId = aSender.GetPropValue("id");
  // Its lock before this collection's (LockOrder.h): its worker has stopped, but a move of one of its items
  // may still hold it.
  const TControllersLock controller(fControllers, {controllerId});
  std::lock_guard lock(fItemsCS);
  for (int i = 0; i < static_cast<int>(fItems.size());) {
    if (fItems[i]->GetPropValue("controller_id") == controllerId)
      DeleteItem(i);
    else
      ++i;
  }
}

PVaskKestroCommResponse TVaskKestroItemsCollection::ProcessPUTCreation(nlohmann::ordered_json& aData,
                                                                       const TVaskKestroRouterRequest& aRequest) {
  // Items come from the devices: only the device layer's internal request may create one.
  if (aRequest.Forced()) return ProcessNEWRequest(aData);
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroItemsCollection::CreateItem(const TMembers& aMembers) {
  try {
    if (aMembers.empty()) return NewResponse(400);
    return ProcessNEWMembers(aMembers);
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) throw;
    return NewResponse(400);
  }
}

void TVaskKestroItemsCollection::ListNew(const std::shared_ptr<TVaskKestroModel>& aCreated) {
  // Taken after the statement, before this collection's lock (LockOrder.h). Without it a deletion could free the
  // item between its joining this list and its controller's, which would then keep it.
  const TControllersLock owner(fControllers, {aCreated->GetPropValue("controller_id")});
  TVaskKestroBaseCollection::ListNew(aCreated);
}

std::optional<std::string> TVaskKestroItemsCollection::ControllerOf(const std::string& aID) const {
  const auto item = Find("id", aID);
  if (!item) return std::nullopt;
  return item->GetPropValue("controller_id");
}

PVaskKestroCommResponse TVaskKestroItemsCollection::ProcessUPDATERequest(const nlohmann::ordered_json& aData) {
  std::string id, target;
  try {
    if (aData.is_object() && aData.contains("id")) id = JsonMemberText(aData.at("id"));
    if (aData.is_object() && aData.contains("controller_id")) target = JsonMemberText(aData.at("controller_id"));
  } catch (const std::exception&) {
    return TVaskKestroBaseCollection::ProcessUPDATERequest(aData);  // which answers the member without text
  }
  // The controller that the table will name: "02" is controller 2.
  if (const auto number = ParseInt32(target)) target = std::to_string(*number);
  try {
    TPreparedUpdate update;
    if (PVaskKestroCommResponse refusal = PrepareUpdate(aData, update)) return refusal;
    // One update at a time, its statement and its memory half, so that memory takes the updates in the table's
    // order. The controllers' locks are taken only for the memory half: their answers and pushes need them, and
    // nothing that grows with the body is done under them.
    std::lock_guard updating(fUpdateCS);
    ExecuteUpdate(update);
    for (;;) {
      const auto owner = ControllerOf(id);
      // Before this collection's lock, which the base update takes (LockOrder.h).
      const TControllersLock controllers(fControllers, {owner.value_or(""), target});
      // Moved meanwhile by another update: then another controller is the one to lock.
      if (ControllerOf(id) != owner) continue;
      ApplyStoredUpdate(update);
      break;
    }
    return FinishUpdate(update);
  } catch (const std::exception& e) {
    return ErrorResponse(e, true, true);
  }
}

bool TVaskKestroItemsCollection::LongWork(const TVaskKestroRouterRequest& aRequest) const {
  return aRequest.Type() == rrtDELETE;
}

PVaskKestroCommResponse TVaskKestroItemsCollection::ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) {
  if (aRequest.Filters().empty()) return TVaskKestroBaseCollection::ProcessDELETERequest(aRequest);
  std::shared_ptr<TVaskKestroModel> model;
  {
    std::shared_lock lock(fItemsCS);
    const auto it = std::find_if(fItems.begin(), fItems.end(),
                                 [&](const auto& item) { return item->TestHit(aRequest.Conditions()); });
    if (it == fItems.end()) return NewResponse(404);
    model = *it;
  }
  // The statement holds no lock of this collection or a controller: it may wait for other transactions, and
  // readers and the controllers' pushes go on meanwhile.
  const std::string id = model->GetPropValue("id");
  try {
    auto query = Database().CreateQuery(TVaskKestroDatabase::TWork::Cascade);
    DeleteStoredItem(*query, id);
    Database().FreeQuery(std::move(query));
  } catch (const EFbError& e) {
    if (e.Unavailable() || !e.Conflict()) return ErrorResponse(e, false, true);
    return NewResponse(409, "Another transaction holds the rows of item " + id +
                                " (one that stores its readings or changes it and has not committed yet); nothing was "
                                "deleted: " +
                                e.what());
  } catch (const std::exception& e) {
    return ErrorResponse(e, false, true);
  }
  // Then out of memory, under the locks of the controller that owns it and the one that lists it (LockOrder.h),
  // taken before this collection's: an update may move it meanwhile, and then the locks are taken again.
  const auto controllersOf = [&] {
    const auto* item = dynamic_cast<const TVaskKestroItem*>(model.get());
    return std::vector<std::string>{model->GetPropValue("controller_id"),
                                    item != nullptr ? std::to_string(item->ListedBy()) : ""};
  };
  for (;;) {
    const std::vector<std::string> controllers = controllersOf();
    const TControllersLock locks(fControllers, controllers);
    std::lock_guard lock(fItemsCS);
    if (controllersOf() != controllers) continue;
    ForgetDeletedLocked(model);
    break;
  }
  ClearResponseCache();
  return NewResponse(200);
}

void TVaskKestroItemsCollection::DeleteStoredItem(TFbQuery& aQuery, const std::string& aKeyText) {
  TVaskKestroItemsDataTurn turn(Database(), DeletionLockWait);
  const TVaskKestroItemsDataTurn::THold held(turn);  // released after the transaction
  TFbTransaction transaction(aQuery.Connection(), DeletionLockWait);
  turn.Take(TVaskKestroItemsDataTurn::TKind::All, aQuery.SharedConnection());
  TVaskKestroBaseCollection::DeleteStoredItem(aQuery, aKeyText);
  transaction.Commit();
}
