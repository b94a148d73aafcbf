#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The device models, one row each: how a model text is recognised, the layout of the model's status document and
// data log, and how the model writes the commands it takes. Recognition, the readers, command translation and the
// device simulator all read this table; the element tree of each document is the model's file under models/.
// Adding a model is adding its tree and its sample documents under models/ and its row (README: "Adding a device
// model").

// How a model text that a document or an upload names is matched to the model's name, with case and untrimmed.
enum class TModelMatch : std::uint8_t {
  Exact,
  Prefix,  // the devices add a variant to the name ("Yastel-3G")
};

// The blocks of a nested I/O status document ("S", "AI", "DI", "R"), of which a channel document has only the
// relays; the device information and the push settings of both. Unused by the flat documents' readers.
struct TIoLayout {
  int items = 0;  // per sensor
  int analogInputs = 0, digitalInputs = 0, relays = 0;
  bool sysInfo = false;          // "DeviceInfo" gives the system contact, name and location
  bool trimKey = false;          // the push key is trimmed
  bool periodInMinutes = false;  // the document shows the push period in minutes; the service keeps seconds
  bool alarmState = false;       // digital inputs report their alarm state
  bool relaySettings = false;    // relays report their pulse width and control flag
  bool relayValueOnOff = false;  // the relay value is normalised to "ON"/"OFF"
};

// The columns of a data-log line: the line number, the time and the kind, then the values of the sensor items
// (or channels), analog inputs and digital inputs, the relay states, then the alarms of the sensor items (or
// channels), analog inputs and digital inputs, then the alarm flags. A "type" line has the units of the sensor
// items (or channels) and analog inputs in their value columns. Field numbers below are those of the first
// column of the kind minus one, so that the n-th one is in field number + n.
struct TLogLayout {
  int sensorItems = 0, itemsPerSensor = 1;  // sensor items, numbered per sensor
  int channels = 0;                         // channels instead of sensor items
  int analogInputs = 0, digitalInputs = 0, relays = 0, alarms = 0;
  bool numericRelaysOnly = false;  // relay rows only for numeric fields, without the raw state

  constexpr bool Kept() const { return sensorItems + channels > 0; }
  constexpr int Points() const { return sensorItems + channels; }
  constexpr int PointValue() const { return 2; }
  constexpr int AnalogValue() const { return PointValue() + Points(); }
  constexpr int DigitalState() const { return AnalogValue() + analogInputs; }
  constexpr int RelayState() const { return DigitalState() + digitalInputs; }
  constexpr int PointAlarm() const { return RelayState() + relays; }
  constexpr int AnalogAlarm() const { return PointAlarm() + Points(); }
  constexpr int DigitalAlarm() const { return AnalogAlarm() + analogInputs; }
  constexpr int AlarmField() const { return DigitalAlarm() + digitalInputs; }
  constexpr int Fields() const { return AlarmField() + alarms + 1; }
  // Units 1 to Points() are those of the sensor items (or channels), then those of the analog inputs.
  constexpr int Units() const { return Points() + analogInputs; }
  constexpr int AnalogUnit() const { return Points(); }
};

// A reading point of a flat document, whose values are all leaves of the root: the leaf of its value, the leaf of
// its description and, for a relay, the leaf that marks it as controlled when it is not blank.
enum class TFlatKind : std::uint8_t {
  Temperature,   // a sensor's item 1; the unit follows the value
  Humidity,      // a sensor's item 2, in %RH
  AnalogInput,   // in V
  DigitalInput,  // OPEN or CLOSED
  Relay,
};

struct TFlatPoint {
  TFlatKind kind = TFlatKind::Relay;
  int number = 0;  // of the sensor, input or relay
  std::string_view value, description;
  std::string_view control;  // Relay: empty when the model has none, which reads as not controlled
};

// The reading points of a flat document, in the order of their records, and what the relays share.
struct TFlatLayout {
  std::span<const TFlatPoint> points;
  std::string_view pulseWidth;   // the leaf of every relay's pulse width; empty when the model has none
  bool relayValueOnOff = false;  // the relay value is normalised to "ON"/"OFF"; otherwise kept as sent
};

// How a model writes a relay switched on and off.
enum class TSwitchForm : std::uint8_t {
  None,
  DigitValue,     // "r%d=1" / "r%d=0"
  OnOffValue,     // "r%d=on" / "r%d=off"
  RelayArgument,  // "ron=%d" / "rof=%d" with the relay number
  RelayMask,      // "ron=%d" / "rof=%d" with the relay's bit, 2 to the power N-1
};

enum class TPulseForm : std::uint8_t {
  None,
  PulseValue,  // "pl%d=%s" with the relay and the value
  PulseOnly,   // "r%d=pl", the device has no pulse length
};

enum class TPeriodForm : std::uint8_t {
  None,
  Minutes,      // "pp=%d" with the period in whole minutes
  PperSeconds,  // "pper=%s"
  PpSeconds,    // "pp=%s"
};

// The commands a model takes, as query parameters of its status document's request.
struct TCommandRules {
  int relays = 0;  // relays 1 to this number can be switched, and pulsed where the model pulses
  TSwitchForm switchForm = TSwitchForm::None;
  TPulseForm pulseForm = TPulseForm::None;
  TPeriodForm periodForm = TPeriodForm::None;
  bool fin = false;  // the end of the push dialogue
};

// Devices whose name ends with the suffix run a firmware that writes switches and the period its own way.
struct TCommandVariant {
  std::string_view suffix;  // empty: the model has no variant
  TSwitchForm switchForm = TSwitchForm::None;
  TPeriodForm periodForm = TPeriodForm::None;
};

struct TDeviceModel {
  std::string_view name;  // also the model text of the readers' failure message
  TModelMatch match = TModelMatch::Exact;
  TIoLayout io;
  TLogLayout log;    // Kept() false for a model that writes no data log
  TFlatLayout flat;  // the leaves of a flat document; no points for a nested or channel document
  TCommandRules commands;
  TCommandVariant variant;

  constexpr bool Matches(std::string_view modelText) const {
    return match == TModelMatch::Prefix ? modelText.starts_with(name) : modelText == name;
  }
  // The command rules of a device of this model with that name: the variant's where the name ends with its suffix.
  constexpr TCommandRules CommandsFor(std::string_view deviceName) const {
    TCommandRules rules = commands;
    if (!variant.suffix.empty() && deviceName.ends_with(variant.suffix)) {
      rules.switchForm = variant.switchForm;
      rules.periodForm = variant.periodForm;
    }
    return rules;
  }
};

namespace DeviceModelRows {
using M = TModelMatch;
using S = TSwitchForm;
using P = TPulseForm;
using R = TPeriodForm;
using F = TFlatKind;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The reading points of the flat documents, in the order of their records; a relay without a control leaf leaves
// it out.
inline constexpr TFlatPoint OrvikPoints[] = {
    {F::Temperature, 1, "Temperature1", "Sensor1Description"},
    {F::Humidity, 1, "Humidity1", "Sensor1Description"},
    {F::Temperature, 2, "Temperature2", "Sensor2Description"},
    {F::Humidity, 2, "Humidity2", "Sensor2Description"},
    {F::AnalogInput, 1, "AnalogInput1", "AnalogInput1Description"},
    {F::AnalogInput, 2, "AnalogInput2", "AnalogInput2Description"},
    {F::DigitalInput, 1, "DigitalInput1", "DigitalInput1Description"},
    {F::DigitalInput, 2, "DigitalInput2", "DigitalInput2Description"},
    {F::Relay, 1, "Relay1", "Relay1Description", "Relay1Control"},
    {F::Relay, 2, "Relay2", "Relay2Description", "Relay2Control"},
};

inline constexpr TFlatPoint PeltraPoints[] = {
    {F::DigitalInput, 1, "DigitalInput", "DigitalInputDescription"},
    {F::Relay, 1, "Relay1", "Relay1Description"},
    {F::Relay, 2, "Relay2", "Relay2Description"},
    {F::Relay, 3, "Relay3", "Relay3Description"},
    {F::Relay, 4, "Relay4", "Relay4Description"},
    {F::Relay, 5, "Relay5", "Relay5Description"},
    {F::Relay, 6, "Relay6", "Relay6Description"},
    {F::Relay, 7, "Relay7", "Relay7Description"},
    {F::Relay, 8, "Relay8", "Relay8Description"},
};

// A row names only what differs from the defaults: a model without a data log or a variant leaves them out.
// clang-format off
inline constexpr auto Table = std::to_array<TDeviceModel>({
    {.name = "Wexal", .match = M::Prefix,
     .io = {.items = 2, .analogInputs = 2, .digitalInputs = 2, .relays = 2, .periodInMinutes = true,
            .relayValueOnOff = true},
     .commands = {.relays = 2, .switchForm = S::DigitValue, .pulseForm = P::PulseValue, .periodForm = R::Minutes},
     .variant = {.suffix = "-4", .switchForm = S::OnOffValue, .periodForm = R::PperSeconds}},
    {.name = "Orvik",
     .flat = {.points = OrvikPoints, .pulseWidth = "pulseWidth"},
     .commands = {.relays = 2, .switchForm = S::DigitValue, .pulseForm = P::PulseValue, .periodForm = R::PperSeconds}},
    {.name = "Peltra", .flat = {.points = PeltraPoints, .relayValueOnOff = true},
     .commands = {.relays = 8, .switchForm = S::DigitValue}},
    {.name = "Quillon",
     .io = {.items = 3, .sysInfo = true, .trimKey = true, .alarmState = true, .relaySettings = true,
            .relayValueOnOff = true},
     .log = {.sensorItems = 24, .itemsPerSensor = 3},
     .commands = {.periodForm = R::PperSeconds}},
    {.name = "Rasmet",
     .io = {.items = 2, .analogInputs = 2, .digitalInputs = 2, .relays = 2, .sysInfo = true, .trimKey = true,
            .alarmState = true, .relaySettings = true, .relayValueOnOff = true},
     .log = {.sensorItems = 16, .itemsPerSensor = 2, .analogInputs = 2, .digitalInputs = 2, .relays = 2},
     .commands = {.relays = 2, .switchForm = S::RelayArgument, .periodForm = R::PperSeconds}},
    {.name = "Sorvan",
     .io = {.items = 2, .analogInputs = 4, .digitalInputs = 4, .relays = 4, .sysInfo = true, .trimKey = true,
            .alarmState = true, .relaySettings = true},
     .commands = {.relays = 4, .switchForm = S::DigitValue, .pulseForm = P::PulseValue, .periodForm = R::PpSeconds}},
    {.name = "Tavrel",
     .io = {.items = 2, .analogInputs = 4, .digitalInputs = 4, .relays = 4, .sysInfo = true, .trimKey = true,
            .alarmState = true, .relaySettings = true, .relayValueOnOff = true},
     .commands = {.relays = 4, .switchForm = S::RelayMask, .periodForm = R::PperSeconds}},
    {.name = "Yastel", .match = M::Prefix,
     .io = {.items = 2, .analogInputs = 4, .digitalInputs = 2, .relays = 4, .relayValueOnOff = true},
     .log = {.sensorItems = 16, .itemsPerSensor = 2, .analogInputs = 4, .digitalInputs = 2, .relays = 4},
     .commands = {.relays = 4, .switchForm = S::OnOffValue, .pulseForm = P::PulseOnly, .periodForm = R::PperSeconds}},
    {.name = "Vintor",
     .io = {.sysInfo = true, .trimKey = true},
     .log = {.channels = 24, .alarms = 24},
     .commands = {.periodForm = R::PperSeconds, .fin = true}},
    {.name = "Ulmera",
     .io = {.relays = 4, .sysInfo = true, .trimKey = true, .relaySettings = true, .relayValueOnOff = true},
     .log = {.channels = 24, .relays = 4, .alarms = 24, .numericRelaysOnly = true},
     .commands = {.relays = 4, .switchForm = S::RelayMask, .periodForm = R::PperSeconds}},
});
// clang-format on
#pragma GCC diagnostic pop
}  // namespace DeviceModelRows

// In the order of the model indices that recognition answers.
inline constexpr const auto& DeviceModels = DeviceModelRows::Table;

// The index of the model a document's or an upload's model text names; nullopt for any other text.
constexpr std::optional<std::size_t> RecognizeDeviceModel(std::string_view modelText) {
  for (std::size_t index = 0; index < DeviceModels.size(); ++index)
    if (DeviceModels[index].Matches(modelText)) return index;
  return std::nullopt;
}

// The model of a controller for its commands: the first whose name the controller's name starts with, with case,
// whatever the model's match rule (a stored name may carry a suffix the documents do not). Nullptr for none.
constexpr const TDeviceModel* DeviceModelOfController(std::string_view controllerName) {
  for (const TDeviceModel& model : DeviceModels)
    if (controllerName.starts_with(model.name)) return &model;
  return nullptr;
}

// Every model text matches one model at most, so that the order of the table decides nothing but the indices.
static_assert([] {
  for (const TDeviceModel& prefix : DeviceModels)
    for (const TDeviceModel& model : DeviceModels)
      if (&prefix != &model && model.name.starts_with(prefix.name)) return false;
  return true;
}());
