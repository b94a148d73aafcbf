#pragma once

#include "framework/Collections.Base.h"

// The items of every monitoring unit (t_mon_unit_items), each resolved to the item it shows. Served through
// the base operations, never from the response cache: the answers carry the items' latest readings.
//
// The database deletes a monitoring item with its item and with its unit; so does memory here, through the
// before-delete listeners on the items and the units (each removal announced, so that units drop it).
//
// Locking: the base collection's. Lock order (LockOrder.h): the items collection or the monitoring units collection,
// then this one (their deletions hold their lock while this one is taken), then a unit's list, then a monitoring item's
// reference. The models are bound and resolved outside this collection's lock, since resolving takes the items'.
class TVaskKestroMonItemsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroMonItemsCollection();

  // Binds every model, then follows the items, the units and its own updates.
  void SetBindings() override;
  void UnsetBindings() override;

  // Before-delete listeners: removes the monitoring items of the deleted item or unit.
  void HandleItemDelete(TVaskKestroModel& aSender);
  void HandleUnitDelete(TVaskKestroModel& aSender);
  // After-update listener on itself: resolves the updated model's item (its "item_id" may have changed).
  void HandleMonItemUpdate(TVaskKestroModel& aSender);

 protected:
  void LoadItems() override;

 private:
  // What SetBindings attached to; both bindings run on the container's thread.
  TVaskKestroBaseCollection* fItemsCollection = nullptr;
  TVaskKestroBaseCollection* fUnitsCollection = nullptr;
};
