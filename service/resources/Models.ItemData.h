#pragma once

#include <cstdint>
#include <string>

#include "framework/Models.Base.h"
#include "vask/DateTimeUtils.h"

// One stored reading: a row of t_items_data. The device layer also uses it as the record of one reading
// point of a status document, with the item's identity in properties that have no column ("type", "uid",
// "uid2", "description", "description2", "sen_type"): they travel in the JSON form and are never stored.
class TVaskKestroItemData : public TVaskKestroModel {
 public:
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // Every property in list order except "id", the registered ones first and then those added later;
  // aTimeOffset is not used (a reading's "ts" is UTC text).
  std::string Serialize(int aTimeOffset) const override;

  // "description" := "description2"; returns that text.
  std::string CopyDescription2();

  std::string ItemID() const { return GetPropValue("item_id"); }
  void SetItemID(const std::string& aValue) { SetPropValue("item_id", aValue); }
  std::string UID2() const { return GetPropValue("uid2"); }
  std::string Description() const { return GetPropValue("description"); }
  void SetDescription(const std::string& aValue) { SetPropValue("description", aValue); }
  std::string Description2() const { return GetPropValue("description2"); }
  std::string Value() const { return GetPropValue("value"); }
  std::string TS() const { return GetPropValue("ts"); }
  std::string Dimension() const { return GetPropValue("unit"); }
  std::string Multiplier() const { return GetPropValue("multiplier"); }
  std::string Offset() const { return GetPropValue("offset"); }
  std::string PulseWidth() const { return GetPropValue("pulse_width"); }
  std::string Min() const { return GetPropValue("min"); }
  std::string Max() const { return GetPropValue("max"); }
  std::string Hysteresis() const { return GetPropValue("hys"); }
  std::string Alarm() const { return GetPropValue("alarm"); }
  std::string AlarmState() const { return GetPropValue("alarm_state"); }
  std::string Control() const { return GetPropValue("control"); }

 protected:
  void InitModelName() override;
  void RegisterModelProps() override;
};

// One reading row of a device data log, as the bulk import writes it into t_items_data. The import maps
// uid (the item's "uid2" within its controller) to item_id.
struct TVaskKestroItemDataFlat {
  std::int32_t item_id = 0;
  std::string uid;
  TDateTime ts = 0;
  std::string seq;
  std::string val;
  std::string val_bin;
  std::string unt;
  std::string mlt;
  std::string offset;
  std::string pulse_width;
  std::string ctrl;
  std::string alarm;
  std::string alarm_state;
  std::string min;
  std::string max;
  std::string hys;
};
// Refers to a row that a container owns.
using PVaskKestroItemDataFlat = TVaskKestroItemDataFlat*;
