/*
 * Finds a model by name, derives the command syntax of a device from its table row and name, and
 * parses query parameters in that syntax. ParseSimCommand works from the traits and the text alone
 * and keeps no state, so the traits can be made once and used for each parameter. It tries FIN,
 * the period, the switch forms and then the pulse form.
 */
#include "SimModels.h"

#include "vask/TextUtils.h"

namespace {

using S = TSwitchForm;
using P = TPulseForm;
using R = TPeriodForm;

// "r12" with prefix "r" gives 12; nullopt for anything but the prefix followed by digits.
std::optional<int> NumberAfter(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  // Testing the digits here refuses signs and spaces, as in "r+1", whatever ParseInt32 would take.
  for (char c : key.substr(prefix.size()))
    if (c < '0' || c > '9') return std::nullopt;
  return ParseInt32(key.substr(prefix.size()));
}

}  // namespace

std::optional<TSimModel> SimModelFromName(std::string_view name) {
  for (const TSimModel model : AllSimModels)
    if (model.Name() == name) return model;
  return std::nullopt;
}

TSimModelTraits SimModelTraits(TSimModel model, std::string_view deviceName) {
  const TCommandRules rules = model.Row().CommandsFor(deviceName);
  return {model,
          rules.relays,
          rules.switchForm,
          rules.pulseForm,
          rules.periodForm,
          rules.fin,
          model.Row().io.periodInMinutes,
          model.Row().log.Kept()};
}

std::optional<TSimCommand> ParseSimCommand(const TSimModelTraits& traits, std::string_view parameter) {
  if (parameter == "FIN") {
    if (!traits.acceptsFin) return std::nullopt;
    // A default TSimCommand already has the kind Fin.
    return TSimCommand{};
  }
  const auto eq = parameter.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = parameter.substr(0, eq);
  const std::string_view value = parameter.substr(eq + 1);
  // One bit per relay: 4 relays give (1 << 4) - 1 = 15. The relay count must stay below the bit
  // width of unsigned.
  const unsigned allRelays = (1u << traits.relays) - 1;
  // The mask of one relay, so 3 gives 1 << 2 = 4; 0 stands for no number or one outside 1 to
  // relays.
  const auto relayBit = [&](std::optional<int> n) -> unsigned {
    return n && *n >= 1 && *n <= traits.relays ? 1u << (*n - 1) : 0u;
  };

  TSimCommand command;
  if ((key == "pp" && (traits.periodSyntax == R::PpSeconds || traits.periodSyntax == R::Minutes)) ||
      (key == "pper" && traits.periodSyntax == R::PperSeconds)) {
    const auto number = ParseInt32(value);
    if (!number || *number <= 0) return std::nullopt;
    command.kind = TSimCommand::TKind::Period;
    command.periodSeconds = traits.periodSyntax == R::Minutes ? *number * 60 : *number;
    return command;
  }
  switch (traits.switchSyntax) {
    case S::None: break;
    case S::DigitValue:
    case S::OnOffValue: {
      const unsigned bit = relayBit(NumberAfter(key, "r"));
      // Not a switch key of this model, but "pl2" may still be a pulse below.
      if (bit == 0) break;
      const bool digit = traits.switchSyntax == S::DigitValue;
      if (value == (digit ? "1" : "on") || value == (digit ? "0" : "off")) {
        command.kind = TSimCommand::TKind::Switch;
        command.relayMask = bit;
        command.on = value == (digit ? "1" : "on");
        return command;
      }
      if (traits.pulseSyntax == P::PulseOnly && value == "pl") {
        command.kind = TSimCommand::TKind::Pulse;
        command.relayMask = bit;
        return command;
      }
      // The key named a valid relay, so a value that fits neither form is refused here rather than
      // tried as another syntax.
      return std::nullopt;
    }
    case S::RelayArgument:
    case S::RelayMask: {
      if (key != "ron" && key != "rof") break;
      const auto number = ParseInt32(value);
      // The same number means different things: with 4 relays "ron=3" is relay 3 (mask 4) as an
      // argument, but relays 1 and 2 as a mask. A mask of 16 has a bit outside allRelays and is
      // refused whole.
      const unsigned mask = traits.switchSyntax == S::RelayArgument
                                ? relayBit(number)
                                : (number && *number > 0 && (static_cast<unsigned>(*number) & ~allRelays) == 0
                                       ? static_cast<unsigned>(*number)
                                       : 0u);
      if (mask == 0) return std::nullopt;
      command.kind = TSimCommand::TKind::Switch;
      command.relayMask = mask;
      command.on = key == "ron";
      return command;
    }
  }
  if (traits.pulseSyntax == P::PulseValue) {
    const unsigned bit = relayBit(NumberAfter(key, "pl"));
    // The value must be there, but its text is not looked at.
    if (bit == 0 || value.empty()) return std::nullopt;
    command.kind = TSimCommand::TKind::Pulse;
    command.relayMask = bit;
    return command;
  }
  return std::nullopt;
}
