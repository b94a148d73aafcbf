#include "devices/Classes.ControllerCMDAdapter.h"

#include <array>
#include <optional>

#include "devices/Models.ControllerCMD.h"
#include "vask/TextUtils.h"

namespace {

// How a model writes a relay switched on and off.
enum class SwitchForm {
  None,
  DigitValue,     // "r%d=1" / "r%d=0"
  OnOffValue,     // "r%d=on" / "r%d=off"
  RelayArgument,  // "ron=%d" / "rof=%d" with the relay number
  RelayMask,      // "ron=%d" / "rof=%d" with the relay's bit, 2 to the power N-1
};

enum class PulseForm {
  None,
  PulseValue,  // "pl%d=%s" with the relay and the value
  PulseOnly,   // "r%d=pl", the device has no pulse length
};

enum class PeriodForm {
  None,
  Minutes,      // "pp=%d" with the period in whole minutes
  PperSeconds,  // "pper=%s"
  PpSeconds,    // "pp=%s"
};

struct ModelRules {
  const char* name;
  SwitchForm switchForm;
  int switchRelays;
  PulseForm pulseForm;
  int pulseRelays;
  PeriodForm periodForm;
  bool fin;
};

// In the order in which a controller's name is matched against them: the first model text the name
// starts with decides.
constexpr std::array<ModelRules, 10> Models = {{
    {"Wexal", SwitchForm::DigitValue, 2, PulseForm::PulseValue, 2, PeriodForm::Minutes, false},
    {"Orvik", SwitchForm::DigitValue, 2, PulseForm::PulseValue, 2, PeriodForm::PperSeconds, false},
    {"Peltra", SwitchForm::DigitValue, 8, PulseForm::None, 0, PeriodForm::None, false},
    {"Quillon", SwitchForm::None, 0, PulseForm::None, 0, PeriodForm::PperSeconds, false},
    {"Rasmet", SwitchForm::RelayArgument, 2, PulseForm::None, 0, PeriodForm::PperSeconds, false},
    {"Sorvan", SwitchForm::DigitValue, 4, PulseForm::PulseValue, 4, PeriodForm::PpSeconds, false},
    {"Tavrel", SwitchForm::RelayMask, 4, PulseForm::None, 0, PeriodForm::PperSeconds, false},
    {"Yastel", SwitchForm::OnOffValue, 4, PulseForm::PulseOnly, 4, PeriodForm::PperSeconds, false},
    {"Vintor", SwitchForm::None, 0, PulseForm::None, 0, PeriodForm::PperSeconds, true},
    {"Ulmera", SwitchForm::RelayMask, 4, PulseForm::None, 0, PeriodForm::PperSeconds, false},
}};

constexpr const char* PeltraModel = "Peltra";

// The rules of the model the name starts with, with the variant of Wexal devices whose name ends in "-4".
std::optional<ModelRules> RulesFor(std::string_view aControllerName) {
  for (ModelRules rules : Models) {
    if (!aControllerName.starts_with(rules.name)) continue;
    if (std::string_view(rules.name) == "Wexal" && aControllerName.ends_with("-4")) {
      rules.switchForm = SwitchForm::OnOffValue;
      rules.periodForm = PeriodForm::PperSeconds;
    }
    return rules;
  }
  return std::nullopt;
}

std::string Relay(int n) { return "Relay " + std::to_string(n); }

std::optional<std::string> SwitchText(SwitchForm aForm, int aRelay, bool aOn) {
  const std::string n = std::to_string(aRelay);
  switch (aForm) {
    case SwitchForm::DigitValue: return "r" + n + (aOn ? "=1" : "=0");
    case SwitchForm::OnOffValue: return "r" + n + (aOn ? "=on" : "=off");
    case SwitchForm::RelayArgument: return (aOn ? "ron=" : "rof=") + n;
    case SwitchForm::RelayMask: return (aOn ? "ron=" : "rof=") + std::to_string(1 << (aRelay - 1));
    case SwitchForm::None: break;
  }
  return std::nullopt;
}

std::optional<std::string> PulseText(PulseForm aForm, int aRelay, const std::string& aValue) {
  switch (aForm) {
    case PulseForm::PulseValue: return "pl" + std::to_string(aRelay) + "=" + aValue;
    case PulseForm::PulseOnly: return "r" + std::to_string(aRelay) + "=pl";
    case PulseForm::None: break;
  }
  return std::nullopt;
}

// The user's value goes to the device as the model writes it, whatever it is: the device judges it. Only
// Wexal's minutes need a number (0 when the value is none).
std::optional<std::string> PeriodText(PeriodForm aForm, const std::string& aValue) {
  switch (aForm) {
    case PeriodForm::Minutes: return "pp=" + std::to_string(ParseInt32(aValue).value_or(0) / 60);
    case PeriodForm::PperSeconds: return "pper=" + aValue;
    case PeriodForm::PpSeconds: return "pp=" + aValue;
    case PeriodForm::None: break;
  }
  return std::nullopt;
}

bool InRange(int aRelay, int aRelays) { return aRelay >= 1 && aRelay <= aRelays; }

}  // namespace

TVaskKestroCMDType TVaskKestroControllerCMDAdapter::GetCMDType(std::string_view aUnifiedCMD) {
  if (aUnifiedCMD.starts_with("pp=")) return kctPeriod;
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
  const std::optional<ModelRules> rules = RulesFor(aControllerName);
  if (!rules) return false;

  std::optional<std::string> translated;
  std::string description;
  switch (kind) {
    case kctSwitchON:
    case kctSwitchOFF:
      if (InRange(relay, rules->switchRelays) && (value == "0" || value == "1"))
        translated = SwitchText(rules->switchForm, relay, value == "1");
      description = Relay(relay);
      break;
    case kctPulse:
      if (InRange(relay, rules->pulseRelays)) translated = PulseText(rules->pulseForm, relay, value);
      description = Relay(relay);
      break;
    case kctPeriod: translated = PeriodText(rules->periodForm, value); break;
    case kctFIN:
      if (rules->fin) translated = "FIN";
      break;
    case kctUnknown: break;
  }
  if (!translated) return false;
  aCMD.SetTranslatedCMD(*translated);
  aCMD.SetDescription(description);
  return true;
}

bool TVaskKestroControllerCMDAdapter::SupportsPPCMD(std::string_view aControllerName) {
  return !SameTextAscii(aControllerName, PeltraModel);
}
