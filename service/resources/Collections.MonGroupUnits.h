#pragma once

#include "framework/Collections.Base.h"

// The placements of monitoring units into monitoring groups (t_mon_group_units), served through the base
// operations. The database deletes a placement with its group and with its unit; so does memory here, through
// the before-delete listeners on the groups and the units (each removal announced, so that groups follow).
//
// Locking: the base collection's. Lock order (LockOrder.h): monitoring groups, monitoring units, then this collection,
// then a group's list (the deletions of groups and units hold their own collection's lock while this one is taken).
class TVaskKestroMonGroupUnitsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroMonGroupUnitsCollection();

  // Then follows the deletions of groups and units.
  void SetBindings() override;
  void UnsetBindings() override;

  // Before-delete listeners: removes the placements into the deleted group or of the deleted unit.
  void HandleGroupDelete(TVaskKestroModel& aSender);
  void HandleUnitDelete(TVaskKestroModel& aSender);

 protected:
  void LoadItems() override;

 private:
  // What SetBindings attached to; both bindings run on the container's thread.
  TVaskKestroBaseCollection* fGroupsCollection = nullptr;
  TVaskKestroBaseCollection* fUnitsCollection = nullptr;
};
