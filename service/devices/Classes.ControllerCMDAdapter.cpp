/*
 * Works in two stages: a command's text is first split into kind, relay number and value, then
 * rebuilt in the form that the controller's model rules select. Each form helper returns an empty
 * optional when the model has no such form, and TranslateCMD turns that into a refusal. Nothing
 * here keeps state between calls; the result is written into the command object passed in.
 */
#include "devices/Classes.ControllerCMDAdapter.h"

#include <optional>

#include "bindings/DeviceModels.h"
#include "devices/Models.ControllerCMD.h"
#include "vask/TextUtils.h"

namespace {

// Also the key by which the command queue finds rivals: a switch and a pulse for relay 2 both give
// "Relay 2", so the newer one replaces the older.
std::string Relay(int n) { return "Relay " + std::to_string(n); }

std::optional<std::string> SwitchText(TSwitchForm aForm, int aRelay, bool aOn) {
  const std::string n = std::to_string(aRelay);
  switch (aForm) {
    case TSwitchForm::DigitValue: return "r" + n + (aOn ? "=1" : "=0");
    case TSwitchForm::OnOffValue: return "r" + n + (aOn ? "=on" : "=off");
    case TSwitchForm::RelayArgument: return (aOn ? "ron=" : "rof=") + n;
    // One bit per relay: relay 3 on gives 1 << 2, so "ron=4". The shift needs a relay of at least
    // 1, which InRange has checked before the call.
    case TSwitchForm::RelayMask: return (aOn ? "ron=" : "rof=") + std::to_string(1 << (aRelay - 1));
    case TSwitchForm::None: break;
  }
  return std::nullopt;
}

std::optional<std::string> PulseText(TPulseForm aForm, int aRelay, const std::string& aValue) {
  switch (aForm) {
    case TPulseForm::PulseValue: return "pl" + std::to_string(aRelay) + "=" + aValue;
    // This form has no place for the value, so "rpl2=5" becomes "r2=pl".
    case TPulseForm::PulseOnly: return "r" + std::to_string(aRelay) + "=pl";
    case TPulseForm::None: break;
  }
  return std::nullopt;
}

// The user's value goes to the device as the model writes it, whatever it is: the device judges it. Only
// a period in minutes needs a number (0 when the value is none).
std::optional<std::string> PeriodText(TPeriodForm aForm, const std::string& aValue) {
  switch (aForm) {
    // Integer division drops the remainder: "pp=150" goes out as "pp=2".
    case TPeriodForm::Minutes: return "pp=" + std::to_string(ParseInt32(aValue).value_or(0) / 60);
    case TPeriodForm::PperSeconds: return "pper=" + aValue;
    case TPeriodForm::PpSeconds: return "pp=" + aValue;
    case TPeriodForm::None: break;
  }
  return std::nullopt;
}

// Relays count from 1, so the 0 that stands for an unreadable number is refused here too.
bool InRange(int aRelay, int aRelays) { return aRelay >= 1 && aRelay <= aRelays; }

}  // namespace

TVaskKestroCMDType TVaskKestroControllerCMDAdapter::GetCMDType(std::string_view aUnifiedCMD) {
  if (aUnifiedCMD.starts_with("pp=")) return kctPeriod;
  // Must come before the "r" test, which would otherwise take each pulse command for a switch.
  if (aUnifiedCMD.starts_with("rpl")) return kctPulse;
  if (aUnifiedCMD.starts_with("r")) return aUnifiedCMD.ends_with("1") ? kctSwitchON : kctSwitchOFF;
  if (aUnifiedCMD.starts_with("FIN")) return kctFIN;
  return kctUnknown;
}

std::string TVaskKestroControllerCMDAdapter::GetCMDValue(std::string_view aUnifiedCMD) {
  const std::size_t eq = aUnifiedCMD.find('=');
  return std::string(eq == std::string_view::npos ? aUnifiedCMD : aUnifiedCMD.substr(eq + 1));
}

std::int32_t TVaskKestroControllerCMDAdapter::GetCMDRelayNumber(std::string_view aUnifiedCMD) {
  std::string relay;
  switch (GetCMDType(aUnifiedCMD)) {
    case kctSwitchON:
    // "r3=1" leaves "3=1" here; the final return cuts it at the "=" and parses "3".
    case kctSwitchOFF: relay = aUnifiedCMD.substr(1); break;
    case kctPulse:
      for (std::size_t i = 0; i < aUnifiedCMD.size();) {
        if (aUnifiedCMD.substr(i).starts_with("rpl")) {
          i += 3;
        } else {
          relay += aUnifiedCMD[i++];
        }
      }
      break;
    default: return 0;
  }
  return ParseInt32(relay.substr(0, relay.find('='))).value_or(0);
}

bool TVaskKestroControllerCMDAdapter::TranslateCMD(const std::string& aControllerName, TVaskKestroControllerCMD& aCMD) {
  const std::string cmd = aCMD.CMD();
  const TVaskKestroCMDType kind = GetCMDType(cmd);
  const std::int32_t relay = GetCMDRelayNumber(cmd);
  const std::string value = GetCMDValue(cmd);
  const TDeviceModel* model = DeviceModelOfController(aControllerName);
  if (model == nullptr) return false;
  const TCommandRules rules = model->CommandsFor(aControllerName);

  std::optional<std::string> translated;
  std::string description;
  switch (kind) {
    case kctSwitchON:
    case kctSwitchOFF:
      // The value decides on or off, not the kind: "r2=11" is classed as on by its last character,
      // yet is refused here. "r1" without "=" has itself as value and is refused likewise.
      if (InRange(relay, rules.relays) && (value == "0" || value == "1"))
        translated = SwitchText(rules.switchForm, relay, value == "1");
      description = Relay(relay);
      break;
    case kctPulse:
      if (InRange(relay, rules.relays)) translated = PulseText(rules.pulseForm, relay, value);
      description = Relay(relay);
      break;
    case kctPeriod: translated = PeriodText(rules.periodForm, value); break;
    case kctFIN:
      if (rules.fin) translated = "FIN";
      break;
    case kctUnknown: break;
  }
  // Both setters come after this check, so a refused command keeps its earlier translation and
  // description.
  if (!translated) return false;
  aCMD.SetTranslatedCMD(*translated);
  aCMD.SetDescription(description);
  return true;
}

// Judged on the name alone, in any case, as controllers and workers ask before a command exists.
bool TVaskKestroControllerCMDAdapter::SupportsPPCMD(std::string_view aControllerName) {
  for (const TDeviceModel& model : DeviceModels)
    if (model.commands.periodForm == TPeriodForm::None && SameTextAscii(aControllerName, model.name)) return false;
  return true;
}
