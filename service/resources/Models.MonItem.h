#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/Models.Base.h"

class TVaskKestroBaseCollection;
class TVaskKestroItem;

// One item shown in a monitoring unit (a row of t_mon_unit_items) with the front end's axis, unit and colour.
// Its "type", "description", latest reading and alarm are never stored: they are copied from the item it shows
// whenever it is serialised, and an alarm item's alarm state gives it the colour the settings name for it.
//
// The item is held as a reference into the items collection, resolved from "item_id". The reference is set
// only while the model is bound, so that the before-delete listener, attached meanwhile, hears of the item's
// deletion: a changed "item_id" (also one that is 0 or no number) drops the reference at once, and the new one
// is resolved outside the monitoring items' lock (ResolveItem), since resolving takes the items' lock.
//
// Locking: fItemRefCS guards fItemRef and fBound and keeps the item alive while it is read (its deletion waits
// for it before the item is freed). Lock order (LockOrder.h): items collection, then fItemRefCS; nothing is taken under
// it but the properties' own locks.
class TVaskKestroMonItem : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // The item's values copied in (and an alarm item's colour), then every property as a JSON string.
  std::string Serialize(int aTimeOffset) const override;
  // The item's values copied in (no colour), then the listed properties.
  std::string Serialize(const std::vector<std::string>& aFilter) const override;
  // What Serialize(int) gives, as an object.
  nlohmann::ordered_json JSON() const;

  // Attaches to the items' deletions, then resolves the item.
  void SetBindings() override;
  // Detaches and lets go of the item.
  void UnsetBindings() override;

  // Sets the reference to the item whose "id" text is "item_id", or to none; only while bound. Takes the items
  // collection's lock: call it without the monitoring items' lock.
  void ResolveItem();
  // The "controller_id" of the item shown; empty without one.
  std::string ItemControllerID() const;
  bool HasItemRef() const;

  // Before-delete listener on the items: lets go of the item if it is the one shown.
  void HandleItemDelete(TVaskKestroModel& aSender);

 protected:
  // Then follows "item_id".
  void InitializeProperties() override;

 private:
  void HandleItemIDChange(const std::string& aNewValue);
  // Copies the item's values into the properties (and the colour when asked); the caller holds fItemRefCS.
  void CopyFromItemLocked(bool aColor) const;

  TVaskKestroBaseCollection* fItems = nullptr;  // what SetBindings attached to; set and read by the binding thread
  TVaskKestroItem* fItemRef = nullptr;          // guarded by fItemRefCS; not owned
  bool fBound = false;                          // guarded by fItemRefCS
  mutable std::mutex fItemRefCS;
};
