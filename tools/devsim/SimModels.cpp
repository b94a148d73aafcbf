#include "SimModels.h"

#include "vask/TextUtils.h"

namespace {

constexpr std::array<std::string_view, 10> Names = {"Wexal",  "Orvik",  "Peltra", "Quillon", "Rasmet",
                                                    "Sorvan", "Tavrel", "Yastel", "Vintor",  "Ulmera"};

using S = TSimSwitchSyntax;
using P = TSimPulseSyntax;
using R = TSimPeriodSyntax;

constexpr std::array<TSimModelTraits, 10> Traits = {{
    {TSimModel::Wexal, 2, S::Digit, P::Pl, R::PpMinutes, false, true, false},
    {TSimModel::Orvik, 2, S::Digit, P::Pl, R::PperSeconds, false, false, false},
    {TSimModel::Peltra, 8, S::Digit, P::None, R::None, false, false, false},
    {TSimModel::Quillon, 0, S::None, P::None, R::PperSeconds, false, false, true},
    {TSimModel::Rasmet, 2, S::RonRofIndex, P::None, R::PperSeconds, false, false, true},
    {TSimModel::Sorvan, 4, S::Digit, P::Pl, R::PpSeconds, false, false, false},
    {TSimModel::Tavrel, 4, S::RonRofMask, P::None, R::PperSeconds, false, false, false},
    {TSimModel::Yastel, 4, S::OnOff, P::RPl, R::PperSeconds, false, false, true},
    {TSimModel::Vintor, 0, S::None, P::None, R::PperSeconds, true, false, true},
    {TSimModel::Ulmera, 4, S::RonRofMask, P::None, R::PperSeconds, false, false, true},
}};

// "r12" with prefix "r" gives 12; nullopt for anything but the prefix followed by digits.
std::optional<int> NumberAfter(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  for (char c : key.substr(prefix.size()))
    if (c < '0' || c > '9') return std::nullopt;
  return ParseInt32(key.substr(prefix.size()));
}

}  // namespace

std::string_view SimModelName(TSimModel model) { return Names[static_cast<std::size_t>(model)]; }

std::optional<TSimModel> SimModelFromName(std::string_view name) {
  for (std::size_t i = 0; i < Names.size(); ++i)
    if (Names[i] == name) return static_cast<TSimModel>(i);
  return std::nullopt;
}

TSimModelTraits SimModelTraits(TSimModel model, std::string_view deviceName) {
  TSimModelTraits traits = Traits[static_cast<std::size_t>(model)];
  if (model == TSimModel::Wexal && deviceName.ends_with("-4")) {
    traits.switchSyntax = S::OnOff;
    traits.periodSyntax = R::PperSeconds;
  }
  return traits;
}

std::optional<TSimCommand> ParseSimCommand(const TSimModelTraits& traits, std::string_view parameter) {
  if (parameter == "FIN") {
    if (!traits.acceptsFin) return std::nullopt;
    return TSimCommand{};
  }
  const auto eq = parameter.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = parameter.substr(0, eq);
  const std::string_view value = parameter.substr(eq + 1);
  const unsigned allRelays = (1u << traits.relays) - 1;
  const auto relayBit = [&](std::optional<int> n) -> unsigned {
    return n && *n >= 1 && *n <= traits.relays ? 1u << (*n - 1) : 0u;
  };

  TSimCommand command;
  if ((key == "pp" && (traits.periodSyntax == R::PpSeconds || traits.periodSyntax == R::PpMinutes)) ||
      (key == "pper" && traits.periodSyntax == R::PperSeconds)) {
    const auto number = ParseInt32(value);
    if (!number || *number <= 0) return std::nullopt;
    command.kind = TSimCommand::TKind::Period;
    command.periodSeconds = traits.periodSyntax == R::PpMinutes ? *number * 60 : *number;
    return command;
  }
  switch (traits.switchSyntax) {
    case S::None: break;
    case S::Digit:
    case S::OnOff: {
      const unsigned bit = relayBit(NumberAfter(key, "r"));
      if (bit == 0) break;
      const bool digit = traits.switchSyntax == S::Digit;
      if (value == (digit ? "1" : "on") || value == (digit ? "0" : "off")) {
        command.kind = TSimCommand::TKind::Switch;
        command.relayMask = bit;
        command.on = value == (digit ? "1" : "on");
        return command;
      }
      if (traits.pulseSyntax == P::RPl && value == "pl") {
        command.kind = TSimCommand::TKind::Pulse;
        command.relayMask = bit;
        return command;
      }
      return std::nullopt;
    }
    case S::RonRofIndex:
    case S::RonRofMask: {
      if (key != "ron" && key != "rof") break;
      const auto number = ParseInt32(value);
      const unsigned mask = traits.switchSyntax == S::RonRofIndex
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
  if (traits.pulseSyntax == P::Pl) {
    const unsigned bit = relayBit(NumberAfter(key, "pl"));
    if (bit == 0 || value.empty()) return std::nullopt;
    command.kind = TSimCommand::TKind::Pulse;
    command.relayMask = bit;
    return command;
  }
  return std::nullopt;
}
