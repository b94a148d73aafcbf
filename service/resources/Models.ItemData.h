#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firebird/Firebird.Statement.h"
#include "framework/Classes.ModelLayout.h"
#include "framework/Models.Base.h"
#include "vask/DateTimeUtils.h"

// A field of a reading: the model's field, the type the readings writer binds it as, and whether a reading
// inserts it (a stored field that is neither the key nor joined in).
struct TVaskKestroItemDataField : TVaskKestroModelField {
  constexpr TVaskKestroItemDataField(TVaskKestroModelField aField, TFbFieldKind aKind)
      : TVaskKestroModelField(aField),
        kind(aKind),
        inserted(!column.empty() && !Is(TVaskKestroFieldFlag::Key) && !ReadOnly()) {}

  TFbFieldKind kind;
  bool inserted;
};

// One reading point of a status document as the device layer carries it: read once from the document, it gives
// the item its latest values and the readings writer its row, with no property list in between (a property list
// per reading cost dozens of allocations and locks). It has the properties of a TVaskKestroItemData, the
// registered ones always, and the keys of its item's identity ("type", "description", "description2", "uid",
// "uid2", "sen_type") once set; GetProp lists the registered ones, then the others in the order they were set.
//
// Locking: none; one thread fills and reads a record.
class TVaskKestroItemDataRecord {
 public:
  // The registered properties of a reading, in their order, then the identity keys.
  enum TField : std::uint8_t {
    fdID,
    fdItemID,
    fdSeq,
    fdValue,
    fdValueBin,
    fdUnit,
    fdMultiplier,
    fdOffset,
    fdPulseWidth,
    fdControl,
    fdAlarm,
    fdAlarmState,
    fdMin,
    fdMax,
    fdHys,
    fdTS,
    fdItemDescription,
    fdControllerID,
    fdControllerName,
    fdType,
    fdDescription,
    fdDescription2,
    fdUID,
    fdUID2,
    fdSenType,
    FieldCount
  };
  static constexpr std::size_t RegisteredCount = fdType;

  // What the rest of the system knows of a field: its name in the JSON form and the model's property list, the
  // column that holds it ("" for the identity keys, which are never stored; the reports join in the columns of the
  // item's description and its controller), and the type the readings writer binds it as. The registered fields
  // are the model's layout.
  using TFieldInfo = TVaskKestroItemDataField;
  static constexpr std::array<TFieldInfo, FieldCount> Fields = {{
      {{"id", "id", TVaskKestroFieldFlag::Key}, TFbFieldKind::Integer},
      {{"item_id", "f_item_id", TVaskKestroFieldFlag::Required}, TFbFieldKind::Integer},
      {{"seq", "f_seq"}, TFbFieldKind::Text},
      {{"value", "f_value"}, TFbFieldKind::Text},
      {{"value_bin", "f_value_bin"}, TFbFieldKind::Text},
      {{"unit", "f_unit"}, TFbFieldKind::Text},
      {{"multiplier", "f_multiplier"}, TFbFieldKind::Text},
      {{"offset", "f_offset"}, TFbFieldKind::Text},
      {{"pulse_width", "f_pulse_width"}, TFbFieldKind::Text},
      {{"control", "f_control"}, TFbFieldKind::Text},
      {{"alarm", "f_alarm"}, TFbFieldKind::Text},
      {{"alarm_state", "f_alarm_state"}, TFbFieldKind::Text},
      {{"min", "f_min"}, TFbFieldKind::Text},
      {{"max", "f_max"}, TFbFieldKind::Text},
      {{"hys", "f_hys"}, TFbFieldKind::Text},
      {{"ts", "f_ts"}, TFbFieldKind::Timestamp},
      {{"item_description", "item_description", TVaskKestroFieldFlag::Joined}, TFbFieldKind::Text},
      {{"controller_id", "controller_id", TVaskKestroFieldFlag::Joined}, TFbFieldKind::Integer},
      {{"controller_name", "controller_name", TVaskKestroFieldFlag::Joined}, TFbFieldKind::Text},
      {{"type", ""}, TFbFieldKind::Text},
      {{"description", ""}, TFbFieldKind::Text},
      {{"description2", ""}, TFbFieldKind::Text},
      {{"uid", ""}, TFbFieldKind::Text},
      {{"uid2", ""}, TFbFieldKind::Text},
      {{"sen_type", ""}, TFbFieldKind::Text},
  }};
  static std::optional<TField> FieldOf(std::string_view aName);

  // Sets a property as SetPropValue sets it on a model: a key not there yet joins the list.
  void SetPropValue(std::string_view aName, std::string aValue);
  void Set(TField aField, std::string aValue);
  // The empty text for a key the record does not have.
  const std::string& GetPropValue(std::string_view aName) const;
  // Key and value at a position; false (both outputs empty) when there is none.
  bool GetProp(int aIndex, std::string& aName, std::string& aValue) const;
  bool Has(std::string_view aName) const;
  const std::string& Text(TField aField) const { return fTexts[aField]; }
  // A registered field's text, to change in place.
  std::string& Text(TField aField) { return fTexts[aField]; }

  // "description" := "description2"; returns that text.
  std::string CopyDescription2();
  // Every key with its text as the record's JSON form carried them, in GetProp's order without "id": the members
  // of a new item made from the record.
  std::vector<std::pair<std::string, std::string>> Members() const;

  const std::string& ItemID() const { return fTexts[fdItemID]; }
  void SetItemID(std::string aValue) { fTexts[fdItemID] = std::move(aValue); }
  const std::string& UID2() const { return fTexts[fdUID2]; }
  const std::string& Description() const { return fTexts[fdDescription]; }
  const std::string& Description2() const { return fTexts[fdDescription2]; }
  const std::string& SenType() const { return fTexts[fdSenType]; }
  const std::string& Value() const { return fTexts[fdValue]; }
  const std::string& TS() const { return fTexts[fdTS]; }
  const std::string& Dimension() const { return fTexts[fdUnit]; }
  const std::string& Multiplier() const { return fTexts[fdMultiplier]; }
  const std::string& Offset() const { return fTexts[fdOffset]; }
  const std::string& PulseWidth() const { return fTexts[fdPulseWidth]; }
  const std::string& Min() const { return fTexts[fdMin]; }
  const std::string& Max() const { return fTexts[fdMax]; }
  const std::string& Hysteresis() const { return fTexts[fdHys]; }
  const std::string& Alarm() const { return fTexts[fdAlarm]; }
  const std::string& AlarmState() const { return fTexts[fdAlarmState]; }
  const std::string& Control() const { return fTexts[fdControl]; }

  // Set when the value's text was cut to its column: the number of the whole text the device sent, written so that
  // it reads back exactly ("" when that text is no number). The stored number follows it, not the cut text. Setting
  // the value again clears it.
  const std::optional<std::string>& UncutValueNumber() const { return fUncutValueNumber; }
  void SetUncutValueNumber(std::string aNumber) { fUncutValueNumber = std::move(aNumber); }

 private:
  std::array<std::string, FieldCount> fTexts;
  std::optional<std::string> fUncutValueNumber;
  // The identity keys set, in the order they were set.
  std::array<TField, FieldCount - RegisteredCount> fAdded{};
  std::uint8_t fAddedCount = 0;
  // Keys of no field, each with the count of identity keys set before it.
  struct TOther {
    std::string name, value;
    std::uint8_t after;
  };
  std::vector<TOther> fOther;
};

// One stored reading: a row of t_items_data. The device layer also uses it as the record of one reading
// point of a status document, with the item's identity in properties that have no column ("type", "uid",
// "uid2", "description", "description2", "sen_type"): they travel in the JSON form and are never stored.
class TVaskKestroItemData : public TVaskKestroModel {
 public:
  // Its fields: the registered ones of TVaskKestroItemDataRecord::Fields.
  static const TVaskKestroModelLayout Layout;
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
};
