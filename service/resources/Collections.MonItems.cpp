/*
 * Ties each monitoring item to the item it shows and removes it from memory when that item or its
 * unit is deleted. SetBindings binds the loaded models, looks up the two other collections and
 * attaches a delete handler to each, plus an update handler to this collection. UnsetBindings
 * detaches through the pointers SetBindings stored, so both work on the same objects.
 */
#include "resources/Collections.MonItems.h"

#include <memory>
#include <vector>

#include "framework/Classes.ServiceRegistry.h"
#include "resources/Classes.Relations.h"
#include "resources/Collections.Items.h"
#include "resources/Collections.MonUnits.h"
#include "resources/Models.MonItem.h"

TVaskKestroMonItemsCollection::TVaskKestroMonItemsCollection()
    : TVaskKestroBaseCollection("monitem", TVaskKestroModelClass::Of<TVaskKestroMonItem>()) {
  fCacheResponses = false;
}

void TVaskKestroMonItemsCollection::LoadItems() { LoadItemsFromSQL("SELECT * FROM t_mon_unit_items"); }

void TVaskKestroMonItemsCollection::SetBindings() {
  // Binding a model resolves its item under the items' lock, which may not be taken under this one.
  std::vector<std::shared_ptr<TVaskKestroModel>> models;
  {
    std::lock_guard lock(fItemsCS);
    // Copying the shared pointers keeps every model alive while it is bound without the lock.
    models = fItems;
  }
  for (const auto& model : models) model->SetBindings();
  fItemsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>();
  fUnitsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroMonUnitsCollection>();
  // A collection the registry does not find is skipped, and its deletions then remove nothing
  // here.
  if (fItemsCollection != nullptr)
    fItemsCollection->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonItemsCollection::HandleItemDelete>(*this));
  if (fUnitsCollection != nullptr)
    fUnitsCollection->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonItemsCollection::HandleUnitDelete>(*this));
  AttachAfterUpdateItemListener(TNotifyEvent::Of<&TVaskKestroMonItemsCollection::HandleMonItemUpdate>(*this));
}

void TVaskKestroMonItemsCollection::UnsetBindings() {
  DeatachAfterUpdateItemListener(TNotifyEvent::Of<&TVaskKestroMonItemsCollection::HandleMonItemUpdate>(*this));
  if (fItemsCollection != nullptr)
    fItemsCollection->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonItemsCollection::HandleItemDelete>(*this));
  if (fUnitsCollection != nullptr)
    fUnitsCollection->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonItemsCollection::HandleUnitDelete>(*this));
  // Cleared after detaching, so a second call finds null and does not detach from the collections
  // again.
  fItemsCollection = nullptr;
  fUnitsCollection = nullptr;
  TVaskKestroBaseCollection::UnsetBindings();
}

void TVaskKestroMonItemsCollection::HandleItemDelete(TVaskKestroModel& aSender) {
  // Read once before the removal starts, so every model is compared with the same text.
  const std::string id = aSender.GetPropValue("id");
  DeleteItemsWhere(*this, [&](const TVaskKestroModel& model) { return SameID(model.GetPropValue("item_id"), id); });
}

void TVaskKestroMonItemsCollection::HandleUnitDelete(TVaskKestroModel& aSender) {
  const std::string id = aSender.GetPropValue("id");
  DeleteItemsWhere(*this, [&](const TVaskKestroModel& model) { return SameID(model.GetPropValue("mon_unit_id"), id); });
}

void TVaskKestroMonItemsCollection::HandleMonItemUpdate(TVaskKestroModel& aSender) {
  // A sender of any other type gives a null cast and is ignored.
  if (auto* item = dynamic_cast<TVaskKestroMonItem*>(&aSender)) item->ResolveItem();
}
