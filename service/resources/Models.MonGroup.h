#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/Models.Base.h"

class TVaskKestroBaseCollection;
class TVaskKestroMonUnit;

// One screen of the front end (a row of t_mon_groups) with the monitoring units placed into it, in the order of
// their placements in the placements collection (not by their "index"). A unit placed twice is listed twice.
//
// Each entry of the list is a placement with the unit it names; both are models of other collections. The list
// is filled when the group is read from a row or bound, and then follows the placements through the listeners
// SetBindings attaches: a placement's creation adds its unit, an update that moves it to another group or unit
// moves the entry, its deletion drops it; a unit's deletion drops every entry of that unit (before-delete,
// before the units collection frees it).
//
// Locking: fUnitsCS (many readers, one writer) guards fUnits. Lock order (LockOrder.h): monitoring groups collection,
// monitoring units collection, placements collection, then fUnitsCS, then a unit's list. The listeners run
// with the placements' or the units' lock held by the deleting thread, or with none (creations and updates):
// only those without take the units collection's lock.
class TVaskKestroMonGroup : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Deserialize;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // "index" as an integer; -1 when empty or not a number.
  std::int32_t Index() const;

  // The properties and, when units are placed, "monunits" (each unit's JSON with its monitoring items, no
  // controller switched live).
  std::string Serialize(int aTimeOffset) const override;

  // The read side of the list's lock; GET expects it held.
  void LockItems() override { fUnitsCS.lock_shared(); }
  void UnlockItems() override { fUnitsCS.unlock_shared(); }
  // The first unit listed whose property has exactly that text, or null.
  TVaskKestroModel* GET(const std::string& propName, const std::string& propValue) override;
  // The base reading, then the group's units from the placements.
  TVaskKestroModel& Deserialize(const IVaskDataRow* aData) override;
  // Attaches to the placements and the units, then takes the list afresh.
  void SetBindings() override;
  void UnsetBindings() override;

  // On-new and after-update listener on the placements: lists the unit of a placement into this group, moves or
  // drops the entry of a placement changed.
  void HandleGroupUnitChange(TVaskKestroModel& aSender);
  // Before-delete listeners on the placements and on the units.
  void HandleGroupUnitDelete(TVaskKestroModel& aSender);
  void HandleUnitDelete(TVaskKestroModel& aSender);

 private:
  struct TPlacement {
    const TVaskKestroModel* groupUnit;  // only compared, never read: the entry goes before the placement does
    TVaskKestroMonUnit* unit;
  };

  void LoadRelations();

  // What SetBindings attached to; both bindings run on one thread at a time.
  TVaskKestroBaseCollection* fGroupUnitsCollection = nullptr;
  TVaskKestroBaseCollection* fUnitsCollection = nullptr;

  std::vector<TPlacement> fUnits;  // guarded by fUnitsCS
  mutable std::shared_mutex fUnitsCS;
};
