#include "resources/Models.Item.h"

#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/JsonWriter.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

namespace {

std::int32_t IntOrMinusOne(const std::string& aText) { return ParseInt32(aText).value_or(-1); }

bool StartsWith(const std::string& aText, const char* aPrefix) { return aText.rfind(aPrefix, 0) == 0; }

}  // namespace

void TVaskKestroItem::InitModelName() { fModelName = "item"; }

void TVaskKestroItem::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  // "latest_ts" and "last_seen" both come from f_last_seen, the time of the latest stored reading.
  Directory().AddUnit(
      fModelName, "t_items", "id",
      {"id",
       "controller_id",
       "type",
       "description",
       "uid",
       "uid2",
       "sen_type",
       "active",
       "controller_name",
       "refresh_interval",
       "dimension",
       "latest_value",
       "latest_ts",
       "last_seen",
       "location",
       "multiplier",
       "offset",
       "pulse_width",
       "min",
       "max",
       "hysteresis",
       "alarm",
       "alarm_state",
       "control"},
      {"controller_id", "type"},
      {"id",
       "f_controller_id",
       "f_type",
       "f_description",
       "f_uid",
       "f_uid2",
       "f_sen_type",
       "f_active",
       "f_controller_name",
       "f_refresh_interval",
       "f_dimension",
       "f_latest_value",
       "f_last_seen",
       "f_last_seen",
       "f_location",
       "f_multiplier",
       "f_offset",
       "f_pulse_width",
       "f_min",
       "f_max",
       "f_hysteresis",
       "f_alarm",
       "f_alarm_state",
       "f_control"},
      {"controller_name", "refresh_interval", "dimension", "latest_value", "latest_ts", "last_seen", "location",
       "multiplier", "offset", "pulse_width", "min", "max", "hysteresis", "alarm", "alarm_state", "control"});
}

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
  const std::string uid2 = UID2();
  if (Dimension().empty() && (StartsWith(uid2, "R") || StartsWith(uid2, "DI")))
    fProps->Add("dimension", "discrete", true);

  const std::string ts = TS();
  // Both times are usually the same text: it is shifted once.
  std::string source, shifted;
  bool valid = false;
  aOut.BeginObject();
  VisitProps([&](const std::string& name, const std::string& value) {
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

void TVaskKestroItem::LatestValue(const std::string& aValue, const std::string& aTS, const std::string& aDimension,
                                  const std::string& aMult, const std::string& aOffset, const std::string& aPulseWidth,
                                  const std::string& aMin, const std::string& aMax, const std::string& aHyst,
                                  const std::string& aAlarm, const std::string& aAlarmState,
                                  const std::string& aControl) {
  if (!aDimension.empty()) SetPropValue("dimension", aDimension);
  SetPropValue("latest_value", aValue);
  SetPropValue("ts", aTS);
  SetPropValue("latest_ts", aTS);
  SetPropValue("last_seen", aTS);
  SetPropValue("multiplier", aMult);
  SetPropValue("offset", aOffset);
  SetPropValue("pulse_width", aPulseWidth);
  SetPropValue("min", aMin);
  SetPropValue("max", aMax);
  SetPropValue("hysteresis", aHyst);
  SetPropValue("alarm", aAlarm);
  SetPropValue("alarm_state", aAlarmState);
  SetPropValue("control", aControl);
}

std::int32_t TVaskKestroItem::ID() const { return IntOrMinusOne(GetPropValue("id")); }

std::int32_t TVaskKestroItem::RefreshInterval() const { return IntOrMinusOne(GetPropValue("refresh_interval")); }

bool TVaskKestroItem::Active() const {
  const std::string text = Trim(GetPropValue("active"));
  if (const auto number = ParseDouble(text)) return *number != 0;
  if (SameTextAscii(text, "true")) return true;
  return false;
}
