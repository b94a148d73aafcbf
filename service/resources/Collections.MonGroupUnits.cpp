/*
 * Keeps the placements in memory in step with the groups and units they join. SetBindings finds
 * both collections in the service registry and attaches one before-delete listener to each;
 * UnsetBindings detaches the same two. When a group or a unit is about to be deleted, its listener
 * removes the placements that name its id.
 */
#include "resources/Collections.MonGroupUnits.h"

#include "framework/Classes.ServiceRegistry.h"
#include "resources/Classes.Relations.h"
#include "resources/Collections.MonGroups.h"
#include "resources/Collections.MonUnits.h"
#include "resources/Models.MonGroupUnit.h"

TVaskKestroMonGroupUnitsCollection::TVaskKestroMonGroupUnitsCollection()
    : TVaskKestroBaseCollection("mongroupunit", TVaskKestroModelClass::Of<TVaskKestroMonGroupUnit>()) {}

void TVaskKestroMonGroupUnitsCollection::LoadItems() { LoadItemsFromSQL("SELECT * FROM t_mon_group_units"); }

void TVaskKestroMonGroupUnitsCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  fGroupsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroMonGroupsCollection>();
  fUnitsCollection = TVaskKestroServiceRegistry::Find<TVaskKestroMonUnitsCollection>();
  // Either lookup may have given null; then only the other collection's deletions are followed.
  if (fGroupsCollection != nullptr)
    fGroupsCollection->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonGroupUnitsCollection::HandleGroupDelete>(*this));
  if (fUnitsCollection != nullptr)
    fUnitsCollection->AttachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonGroupUnitsCollection::HandleUnitDelete>(*this));
}

void TVaskKestroMonGroupUnitsCollection::UnsetBindings() {
  TVaskKestroBaseCollection::UnsetBindings();
  if (fGroupsCollection != nullptr)
    fGroupsCollection->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonGroupUnitsCollection::HandleGroupDelete>(*this));
  if (fUnitsCollection != nullptr)
    fUnitsCollection->DeatachBeforeDeleteItemListener(
        TNotifyEvent::Of<&TVaskKestroMonGroupUnitsCollection::HandleUnitDelete>(*this));
  // Cleared after detaching, so a repeated call detaches nothing twice.
  fGroupsCollection = nullptr;
  fUnitsCollection = nullptr;
}

void TVaskKestroMonGroupUnitsCollection::HandleGroupDelete(TVaskKestroModel& aSender) {
  const std::string id = aSender.GetPropValue("id");
  // Only "group_id" is compared: deleting group 7 removes the placements with group_id 7, whatever
  // their unit, and leaves one with unit_id 7 in group 3.
  DeleteItemsWhere(*this, [&](const TVaskKestroModel& model) { return SameID(model.GetPropValue("group_id"), id); });
}

void TVaskKestroMonGroupUnitsCollection::HandleUnitDelete(TVaskKestroModel& aSender) {
  const std::string id = aSender.GetPropValue("id");
  DeleteItemsWhere(*this, [&](const TVaskKestroModel& model) { return SameID(model.GetPropValue("unit_id"), id); });
}
