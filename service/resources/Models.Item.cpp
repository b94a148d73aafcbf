#include "resources/Models.Item.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/JsonWriter.h"
#include "framework/Props.Factory.h"
#include "resources/Models.ItemData.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

namespace {

std::int32_t IntOrMinusOne(const std::string& aText) { return ParseInt32(aText).value_or(-1); }

bool StartsWith(const std::string& aText, const char* aPrefix) { return aText.rfind(aPrefix, 0) == 0; }

using TLatestValues = TVaskKestroItem::TLatestValues;

using enum TVaskKestroItemDataRecord::TField;

// A property that is a text of the latest values: a field of the reading, or one the item keeps itself.
struct TLatestField {
  const char* name;
  TVaskKestroItemDataRecord::TField field;
  std::string TLatestValues::*own;
};

// "ts" is not registered.
constexpr std::array<TLatestField, 14> LatestFields = {{
    {"dimension", fdUnit, &TLatestValues::dimension},
    {"latest_value", fdValue, nullptr},
    {"latest_ts", fdTS, &TLatestValues::latestTS},
    {"last_seen", fdTS, &TLatestValues::lastSeen},
    {"multiplier", fdMultiplier, nullptr},
    {"offset", fdOffset, nullptr},
    {"pulse_width", fdPulseWidth, nullptr},
    {"min", fdMin, nullptr},
    {"max", fdMax, nullptr},
    {"hysteresis", fdHys, nullptr},
    {"alarm", fdAlarm, nullptr},
    {"alarm_state", fdAlarmState, nullptr},
    {"control", fdControl, nullptr},
    {"ts", fdTS, nullptr},
}};
const TLatestField& TSField = LatestFields.back();

const TLatestField* LatestField(const std::string& aName) {
  for (const TLatestField& field : LatestFields)
    if (aName == field.name) return &field;
  return nullptr;
}

std::string& TextOf(TLatestValues& aValues, const TLatestField& aField) {
  return aField.own ? aValues.*aField.own : aValues.reading.Text(aField.field);
}
const std::string& TextOf(const TLatestValues& aValues, const TLatestField& aField) {
  return aField.own ? aValues.*aField.own : aValues.reading.Text(aField.field);
}

}  // namespace

// A text property of the item whose value is one field of its latest values; it behaves as a TVaskProperty
// (the change listeners run after a changed value, outside the lock).
class TVaskKestroItem::TLatestProperty final : public IVaskPropsBase {
 public:
  TLatestProperty(std::string aKey, std::shared_ptr<TLatest> aLatest, const TLatestField& aField)
      : fKey(std::move(aKey)), fLatest(std::move(aLatest)), fField(aField) {}

  std::int8_t GetType() const override { return 0; }
  std::int8_t GetDataType() const override { return VaskPropDataText; }
  std::string GetKey() const override { return fKey; }
  std::string GetValue() const override {
    std::lock_guard lock(fLatest->cs);
    return TextOf(fLatest->values, fField);
  }
  void SetValue(const std::string& aValue) override {
    std::string old;
    std::vector<TOnVaskPropChange> listeners;
    {
      std::lock_guard lock(fLatest->cs);
      std::string& value = TextOf(fLatest->values, fField);
      if (value == aValue) return;
      old = std::exchange(value, aValue);
      fLatest->version.fetch_add(1, std::memory_order_release);
      listeners = fListeners;
    }
    for (const auto& listener : listeners) {
      if (!listener || !*listener) continue;
      try {
        (*listener)(fKey, old, aValue);
      } catch (...) {
        // One failing listener must not keep the others from hearing about the change.
      }
    }
  }
  void SetOnChangeListener(TOnVaskPropChange aListener) override {
    std::lock_guard lock(fLatest->cs);
    if (aListener && std::find(fListeners.begin(), fListeners.end(), aListener) == fListeners.end())
      fListeners.push_back(std::move(aListener));
  }
  std::string Serialize(TVaskPropSerType aType) override { return TVaskPropsFactory::Serialize(*this, aType); }

  bool Binds(const TLatest& aLatest) const { return fLatest.get() == &aLatest; }

 private:
  const std::string fKey;
  const std::shared_ptr<TLatest> fLatest;
  const TLatestField& fField;
  std::vector<TOnVaskPropChange> fListeners;  // guarded by fLatest->cs
};

namespace {

using enum TVaskKestroFieldFlag;

// "latest_ts" and "last_seen" both come from f_last_seen, the time of the latest stored reading; GET_ITEMS joins
// in the controller's columns and the latest reading's.
constexpr TVaskKestroModelField ItemFields[] = {
    {"id", "id", Key},
    {"controller_id", "f_controller_id", Required},
    {"type", "f_type", Required},
    {"description", "f_description"},
    {"uid", "f_uid"},
    {"uid2", "f_uid2"},
    {"sen_type", "f_sen_type"},
    {"active", "f_active"},
    {"controller_name", "f_controller_name", Joined},
    {"refresh_interval", "f_refresh_interval", Joined},
    {"dimension", "f_dimension", Joined},
    {"latest_value", "f_latest_value", Joined},
    {"latest_ts", "f_last_seen", Joined},
    {"last_seen", "f_last_seen", Joined},
    {"location", "f_location", Joined},
    {"multiplier", "f_multiplier", Joined},
    {"offset", "f_offset", Joined},
    {"pulse_width", "f_pulse_width", Joined},
    {"min", "f_min", Joined},
    {"max", "f_max", Joined},
    {"hysteresis", "f_hysteresis", Joined},
    {"alarm", "f_alarm", Joined},
    {"alarm_state", "f_alarm_state", Joined},
    {"control", "f_control", Joined},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroItem::Layout{"item", "t_items", ItemFields};

// Loading delivers the stored UTC time of the latest reading, a reading stored since then its own UTC time
// ("ts"); both are shown in the viewer's time zone, so that one answer never mixes shifted and unshifted
// times. A text that is no time stamp is shown as it is rather than failing the whole answer.
std::string TVaskKestroItem::Serialize(int aTimeOffset) const {
  std::string text;
  TVaskJsonWriter out(text);
  WriteJSON(out, aTimeOffset);
  return text;
}

void TVaskKestroItem::WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const {
  // Both versions are read before the values: a change during the build leaves a text that the next call
  // finds stale.
  const auto current = [&](const TJsonCache& aCache) {
    return aCache.valid && aCache.timeOffset == aTimeOffset && aCache.propsVersion == fProps->Version() &&
           aCache.latestVersion == fLatest->version.load(std::memory_order_acquire);
  };
  {
    std::lock_guard lock(fJsonCS);
    if (current(fJson)) return aOut.Raw(fJson.text);
  }
  const std::string uid2 = UID2();
  if (Dimension().empty() && (StartsWith(uid2, "R") || StartsWith(uid2, "DI")))
    fProps->Add("dimension", "discrete", true);

  TJsonCache built;
  built.valid = true;
  built.timeOffset = aTimeOffset;
  built.propsVersion = fProps->Version();
  // One reading's values throughout the view, with the version they are of.
  TLatestValues latest;
  {
    std::lock_guard lock(fLatest->cs);
    latest = fLatest->values;
    built.latestVersion = fLatest->version.load(std::memory_order_acquire);
  }
  TVaskJsonWriter out(built.text);
  WriteJSONUncached(out, aTimeOffset, latest);
  aOut.Raw(built.text);
  std::lock_guard lock(fJsonCS);
  fJson = std::move(built);
}

void TVaskKestroItem::WriteJSONUncached(TVaskJsonWriter& aOut, int aTimeOffset, const TLatestValues& aLatest) const {
  // A property bound to the latest values would read them anew: the view takes them from its one copy. A
  // property of such a name that is not bound (appended before the first reading) shows its own text.
  std::vector<const TLatestField*> bound;
  for (const TLatestField& field : LatestFields) {
    const PVaskPropsBase property = fProps->Get(field.name);
    const auto* latest = dynamic_cast<const TLatestProperty*>(property.get());
    if (latest != nullptr && latest->Binds(*fLatest)) bound.push_back(&field);
  }
  const auto boundField = [&](const std::string& aName) -> const TLatestField* {
    const auto field = LatestField(aName);
    return std::find(bound.begin(), bound.end(), field) != bound.end() ? field : nullptr;
  };
  const auto tsField = boundField("ts");
  const std::string ts = tsField ? aLatest.reading.TS() : TS();
  // Both times are usually the same text: it is shifted once.
  std::string source, shifted;
  bool valid = false;
  aOut.BeginObject();
  VisitProps([&](const std::string& name, const std::string& propValue) {
    const auto field = boundField(name);
    const std::string& value = field ? TextOf(aLatest, *field) : propValue;
    if (name != "latest_ts" && name != "last_seen") return aOut.Member(name, value);
    const std::string& time = ts.empty() ? value : ts;
    if (time != source || source.empty()) {
      source = time;
      valid = TryShiftDBTimestamp(source, aTimeOffset, shifted);
    }
    aOut.Member(name, valid ? shifted : value);
  });
  aOut.EndObject();
}

void TVaskKestroItem::InitializeProperties() {
  // As the base does, with the fields of the latest values in place of plain properties.
  for (const std::string& name : Directory().GetPropNames(fModelName)) {
    if (fProps->Get(name)) continue;
    if (const TLatestField* field = LatestField(name))
      fProps->Add(std::make_shared<TLatestProperty>(name, fLatest, *field), false);
    else
      fProps->Add(name, std::string(), false);
  }
}

void TVaskKestroItem::BindLatestValues() {
  for (const TLatestField& field : LatestFields) {
    const std::string name = field.name;
    const PVaskPropsBase property = fProps->Get(name);
    if (!property) continue;
    if (const auto* bound = dynamic_cast<const TLatestProperty*>(property.get()); bound && bound->Binds(*fLatest))
      continue;
    {
      std::lock_guard lock(fLatest->cs);
      TextOf(fLatest->values, field) = property->GetValue();
      if (&field == &TSField) fLatest->values.hasTS = true;
      fLatest->version.fetch_add(1, std::memory_order_release);
    }
    fProps->Add(std::make_shared<TLatestProperty>(name, fLatest, field), true);
  }
}

TVaskKestroModel& TVaskKestroItem::Deserialize(const PVaskPropsList& aData) {
  TVaskKestroModel::Deserialize(aData);
  {
    std::lock_guard lock(fLatest->cs);
    fLatest->values = {};
    fLatest->version.fetch_add(1, std::memory_order_release);
  }
  BindLatestValues();
  return *this;
}

TVaskKestroItem::TLatestValues TVaskKestroItem::LatestValues() const {
  std::lock_guard lock(fLatest->cs);
  return fLatest->values;
}

void TVaskKestroItem::StoreLatest(TLatestValues&& aValues) {
  bool hadTS = false;
  {
    std::lock_guard lock(fLatest->cs);
    TLatestValues& values = fLatest->values;
    hadTS = values.hasTS;
    if (aValues.dimension.empty()) aValues.dimension = std::move(values.dimension);
    values = std::move(aValues);
    values.hasTS = true;
    fLatest->version.fetch_add(1, std::memory_order_release);
  }
  // The first reading gives the item its "ts", after every property it had, or takes over one it was given.
  if (!hadTS) fProps->Add(std::make_shared<TLatestProperty>("ts", fLatest, TSField), true);
}

void TVaskKestroItem::LatestValue(const TVaskKestroItemDataRecord& aReading) {
  const std::string& ts = aReading.TS();
  StoreLatest({aReading, aReading.Dimension(), ts, ts});
}

std::int32_t TVaskKestroItem::ID() const { return IntOrMinusOne(GetPropValue("id")); }

std::int32_t TVaskKestroItem::RefreshInterval() const { return IntOrMinusOne(GetPropValue("refresh_interval")); }

bool TVaskKestroItem::Active() const {
  const std::string text = Trim(GetPropValue("active"));
  if (const auto number = ParseDouble(text)) return *number != 0;
  if (SameTextAscii(text, "true")) return true;
  return false;
}
