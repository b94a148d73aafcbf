#include "Collections.Items.h"

#include "Classes.DIContainer.h"
#include "Classes.Database.h"
#include "Classes.ModelPropsDirectory.h"
#include "Models.Item.h"
#include "TextUtils.h"

TVaskKestroItemsCollection::TVaskKestroItemsCollection()
    : TVaskKestroBaseCollection("item", TVaskKestroModelClass::Of<TVaskKestroItem>()) {}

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
  for (TVaskKestroBaseCollection* collection : TVaskKestroDIContainer::Collections) {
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
