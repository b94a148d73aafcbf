#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/Models.Base.h"
#include "resources/Models.ItemData.h"

// One reading point of one controller (a row of t_items), with the most recent reading that the device layer
// stores in it. Besides the columns of t_items it carries the owning controller's name, refresh interval and
// location and the attributes of the latest reading, all filled at loading and at run time, never written.
//
// The latest reading ("dimension", "latest_value" to "control", and "ts" once a reading came) lives in one
// record, TLatestValues, which a reading replaces in one step; the item's properties of those names read and
// write that record, so the property list, its JSON form and the filters show it as before.
//
// Locking: controller workers store readings under their controller's item lock while connection threads
// serialise under the items collection's lock. The latest values have a lock of their own, a leaf
// (framework/LockOrder.h): a reading replaces them whole, and LatestValues reads them whole.
class TVaskKestroItem : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Deserialize;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // The item's latest reading, as its properties of the same names hold it. "ts" is the time of the latest
  // reading stored since the service started ("dd.mm.yyyy hh:nn:ss", UTC); hasTS tells whether the item has the
  // property "ts" (the first reading appends it).
  // The reading's "value" is "latest_value", its "hys" "hysteresis"; the item keeps a unit of its own
  // ("dimension"), and "latest_ts" and "last_seen" are loaded with the item before any reading came.
  struct TLatestValues {
    TVaskKestroItemDataRecord reading;
    std::string dimension, latestTS, lastSeen;
    bool hasTS = false;
  };
  // A consistent copy.
  TLatestValues LatestValues() const;

  // Every property as a JSON string, with "latest_ts" and "last_seen" shown in the viewer's time zone
  // (aTimeOffset minutes from UTC). An item without a unit whose "uid2" names a relay or a digital input
  // ("R...", "DI...") is given the unit "discrete", which it keeps.
  std::string Serialize(int aTimeOffset) const override;
  void WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const override;

  // Stores a reading in memory only: "unit" as the dimension, an empty one keeping the current unit, and "ts"
  // ("dd.mm.yyyy hh:nn:ss", UTC) as "ts", "latest_ts" and "last_seen". An empty reading clears the values of an
  // item whose controller went offline.
  void LatestValue(const TVaskKestroItemDataRecord& aReading);
  // A property list that replaces the item's own is bound to the latest values again.
  TVaskKestroModel& Deserialize(const PVaskPropsList& aData) override;

  // -1 when empty or not a number.
  std::int32_t ID() const;
  std::string ControllerID() const { return GetPropValue("controller_id"); }
  std::string ControllerName() const { return GetPropValue("controller_name"); }
  void SetControllerName(const std::string& aValue) { SetPropValue("controller_name", aValue); }
  // -1 when empty or not a number.
  std::int32_t RefreshInterval() const;
  void SetRefreshInterval(std::int32_t aValue) { SetPropValue("refresh_interval", std::to_string(aValue)); }
  std::string Location() const { return GetPropValue("location"); }
  void SetLocation(const std::string& aValue) { SetPropValue("location", aValue); }
  // Numbers: non-zero is true; otherwise "True"/"False" in any case; false for anything else.
  bool Active() const;
  // Stored as "-1" or "0".
  void SetActive(bool aValue) { SetPropValue("active", aValue ? "-1" : "0"); }
  std::string UID2() const { return GetPropValue("uid2"); }
  std::string Description() const { return GetPropValue("description"); }
  std::string Dimension() const { return GetPropValue("dimension"); }
  void SetDimension(const std::string& aValue) { SetPropValue("dimension", aValue); }
  std::string TS() const { return GetPropValue("ts"); }

  // The id of the controller whose list holds the item, 0 for none: what a deletion must take the item out of,
  // whatever "controller_id" says. Written by that controller under its item lock.
  std::int32_t ListedBy() const { return fListedBy.load(std::memory_order_acquire); }
  void SetListedBy(std::int32_t aControllerID) { fListedBy.store(aControllerID, std::memory_order_release); }

 protected:
  // The registered properties, those of the latest values bound to them.
  void InitializeProperties() override;

 private:
  struct TLatest {
    std::mutex cs;
    TLatestValues values;                    // guarded by cs
    std::atomic<std::uint64_t> version = 0;  // bumped under cs after every change of values
  };
  class TLatestProperty;
  // Puts properties bound to the latest values in place of those of the same names, taking over their texts.
  void BindLatestValues();
  // Stores a reading: the texts in TLatestValues order, the dimension kept when empty.
  void StoreLatest(TLatestValues&& aValues);

  std::atomic<std::int32_t> fListedBy{0};
  // Shared with the bound properties, which a caller may hold on to beyond the item's life.
  std::shared_ptr<TLatest> fLatest = std::make_shared<TLatest>();

  // The JSON form as last written: a list of thousands of items is mostly unchanged between two requests.
  // Current while neither version moved and the viewer's time zone is the same. A leaf lock, never held
  // while the form is built.
  struct TJsonCache {
    bool valid = false;
    std::uint64_t propsVersion = 0, latestVersion = 0;
    int timeOffset = 0;
    std::string text;
  };
  void WriteJSONUncached(TVaskJsonWriter& aOut, int aTimeOffset, const TLatestValues& aLatest) const;
  mutable std::mutex fJsonCS;
  mutable TJsonCache fJson;  // guarded by fJsonCS
};
