#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The ten device models that the simulator can play, in the order the service's model table uses.
enum class TSimModel { Wexal, Orvik, Peltra, Quillon, Rasmet, Sorvan, Tavrel, Yastel, Vintor, Ulmera };

inline constexpr std::array<TSimModel, 10> AllSimModels = {
    TSimModel::Wexal,  TSimModel::Orvik,  TSimModel::Peltra, TSimModel::Quillon, TSimModel::Rasmet,
    TSimModel::Sorvan, TSimModel::Tavrel, TSimModel::Yastel, TSimModel::Vintor,  TSimModel::Ulmera};

std::string_view SimModelName(TSimModel model);
// Exact model name, as the devices report it; nullopt for anything else.
std::optional<TSimModel> SimModelFromName(std::string_view name);

// How a model's firmware spells the commands it takes as query parameters of "status.xml".
enum class TSimSwitchSyntax {
  None,
  Digit,        // rN=1 / rN=0
  OnOff,        // rN=on / rN=off
  RonRofIndex,  // ron=N / rof=N
  RonRofMask,   // ron=M / rof=M, M a bit mask of relays (relay N is bit N-1)
};
enum class TSimPulseSyntax {
  None,
  Pl,   // plN=width
  RPl,  // rN=pl
};
enum class TSimPeriodSyntax {
  None,
  PpSeconds,    // pp=seconds
  PpMinutes,    // pp=minutes
  PperSeconds,  // pper=seconds
};

struct TSimModelTraits {
  TSimModel model = TSimModel::Tavrel;
  int relays = 0;
  TSimSwitchSyntax switchSyntax = TSimSwitchSyntax::None;
  TSimPulseSyntax pulseSyntax = TSimPulseSyntax::None;
  TSimPeriodSyntax periodSyntax = TSimPeriodSyntax::None;
  bool acceptsFin = false;
  // The document shows the push period in minutes (the device reports minutes, the service wants seconds).
  bool periodInMinutes = false;
  bool hasDataLog = false;
};

// The traits of a model; a Wexal whose device name ends in "-4" runs the newer firmware with the
// on/off relay syntax and a period in seconds.
TSimModelTraits SimModelTraits(TSimModel model, std::string_view deviceName);

// One command as the device understood it.
struct TSimCommand {
  enum class TKind { Switch, Pulse, Period, Fin } kind = TKind::Fin;
  unsigned relayMask = 0;  // bit N-1 for relay N
  bool on = false;         // Switch
  int periodSeconds = 0;   // Period
};

// Parses one query parameter ("r1=1", "pper=300", "FIN") in the model's syntax; nullopt when the model does not
// take it (wrong syntax, relay out of range, a period that is no positive number).
std::optional<TSimCommand> ParseSimCommand(const TSimModelTraits& traits, std::string_view parameter);

// The document the model's firmware serves, with every value still a placeholder (generated from the fixtures).
std::string_view SimTemplateText(TSimModel model);
