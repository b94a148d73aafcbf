#pragma once

#include "framework/Collections.Base.h"

// The monitoring groups of the front end (t_mon_groups), each with its units, kept and served in ascending
// order of their "index": loaded in that order, and a group just created or updated goes before the first
// group of a greater index (after those of an equal one). Served through the base operations, never from the
// response cache (the answers carry the items' latest readings).
//
// Locking: the base collection's; a GET holds it while groups serialise (Lock order (LockOrder.h):
// TVaskKestroMonGroup).
class TVaskKestroMonGroupsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroMonGroupsCollection();

  // Then follows its own creations and updates.
  void SetBindings() override;
  void UnsetBindings() override;

  // On-new and after-update listener on itself: puts the group in its place.
  void HandleGroupChange(TVaskKestroModel& aSender);

 protected:
  void LoadItems() override;
};
