#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/Models.Base.h"

class TVaskKestroBaseCollection;
class TVaskKestroMonItem;

// A chart or table of the front end (a row of t_mon_units) with the monitoring items it shows. Its settings are
// the front end's text; the service reads only "id" and "type": a unit of type "2" is live, and serving it
// switches the controllers of its items to live polling.
//
// The item list refers to models the monitoring items collection owns. It is filled when the unit is read from
// a row or bound, and then follows that collection through the listeners SetBindings attaches: a monitoring
// item joins the unit it names when it is created or moved here by an update, and leaves when it is moved away
// or deleted (before-delete, before the collection frees it).
//
// Locking: fItemsCS (many readers, one writer) guards fItems. Lock order (LockOrder.h): monitoring units collection,
// controllers collection, monitoring items collection, then fItemsCS, then a monitoring item's reference. The
// monitoring items collection calls the listeners below with or without its lock; none of them takes a
// collection's lock. Serialising never holds fItemsCS while it switches controllers.
class TVaskKestroMonUnit : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Deserialize;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // The properties and, when there are any, "monitems" (each monitoring item's JSON); a live unit also switches
  // every controller with an item shown here to live polling, once each.
  std::string Serialize(int aTimeOffset) const override;
  // The same JSON, switching nothing (for the monitoring groups).
  std::string Serialize2(int aTimeOffset) const;
  nlohmann::ordered_json JSON2() const;

  // The read side of the list's lock.
  void LockItems() override { fItemsCS.lock_shared(); }
  void UnlockItems() override { fItemsCS.unlock_shared(); }
  // The base reading, then the unit's monitoring items from their collection.
  TVaskKestroModel& Deserialize(const IVaskDataRow* aData) override;
  // Attaches to the monitoring items' creations, updates and deletions, then takes the list afresh.
  void SetBindings() override;
  void UnsetBindings() override;

  // On-new and after-update listener on the monitoring items: takes one that names this unit, lets go of one
  // that no longer does.
  void HandleMonItemChange(TVaskKestroModel& aSender);
  // Before-delete listener on the monitoring items.
  void HandleMonItemDelete(TVaskKestroModel& aSender);

 private:
  void LoadRelations();
  // The JSON; with aControllerIDs, also the "controller_id" of every item shown.
  nlohmann::ordered_json JSONWithItems(std::vector<std::string>* aControllerIDs) const;

  // What SetBindings attached to; both bindings run on one thread at a time.
  TVaskKestroBaseCollection* fMonItems = nullptr;

  std::vector<TVaskKestroMonItem*> fItems;  // guarded by fItemsCS
  mutable std::shared_mutex fItemsCS;
};
