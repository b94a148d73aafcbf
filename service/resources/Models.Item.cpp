#include "resources/Models.Item.h"

#include "framework/Classes.ModelPropsDirectory.h"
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
  const std::string uid2 = UID2();
  if (Dimension().empty() && (StartsWith(uid2, "R") || StartsWith(uid2, "DI")))
    fProps->Add("dimension", "discrete", true);

  nlohmann::ordered_json json = ToJSON();
  const std::string ts = TS();
  for (const char* name : {"latest_ts", "last_seen"}) {
    const auto member = json.find(name);
    if (member == json.end()) continue;
    const std::string source = ts.empty() ? member->get<std::string>() : ts;
    std::string shifted;
    if (TryShiftDBTimestamp(source, aTimeOffset, shifted)) *member = shifted;
  }
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
