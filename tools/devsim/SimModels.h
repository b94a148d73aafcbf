#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/DeviceModels.h"

// A device model that the simulator can play: a row of the service's table of device models.
class TSimModel {
 public:
  // The model of that name; a name the table lacks does not compile.
  consteval TSimModel(const char* name) : fIndex(IndexOf(name)) {}
  static constexpr TSimModel AtIndex(std::size_t index) { return TSimModel(index); }

  constexpr const TDeviceModel& Row() const { return DeviceModels[fIndex]; }
  constexpr std::size_t Index() const { return fIndex; }
  constexpr std::string_view Name() const { return Row().name; }
  friend constexpr bool operator==(TSimModel, TSimModel) = default;

 private:
  constexpr explicit TSimModel(std::size_t index) : fIndex(index) {}
  static consteval std::size_t IndexOf(std::string_view name) {
    for (std::size_t i = 0; i < DeviceModels.size(); ++i)
      if (DeviceModels[i].name == name) return i;
    throw "no such device model";
  }

  std::size_t fIndex;
};

// Every model, in the order of the table.
inline constexpr auto AllSimModels = []<std::size_t... Index>(std::index_sequence<Index...>) {
  return std::array<TSimModel, sizeof...(Index)>{TSimModel::AtIndex(Index)...};
}
(std::make_index_sequence<DeviceModels.size()>());

inline std::string_view SimModelName(TSimModel model) { return model.Name(); }
// Exact model name, as the devices report it; nullopt for anything else.
std::optional<TSimModel> SimModelFromName(std::string_view name);

// What a device of the model takes, as query parameters of "status.xml", in the model's own syntax (the
// service's translation writes the same); anything else is counted as rejected and changes nothing.
struct TSimModelTraits {
  TSimModel model = TSimModel("Tavrel");
  int relays = 0;
  TSwitchForm switchSyntax = TSwitchForm::None;
  TPulseForm pulseSyntax = TPulseForm::None;
  TPeriodForm periodSyntax = TPeriodForm::None;
  bool acceptsFin = false;
  // The document shows the push period in minutes (the device reports minutes, the service wants seconds).
  bool periodInMinutes = false;
  bool hasDataLog = false;
};

// The traits of a device of the model with that name: a variant's where the name ends with its suffix (a Wexal
// named "...-4" runs the newer firmware with the on/off relay syntax and a period in seconds).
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

// The document the model's firmware serves, with every value still a placeholder (embedded from the model's
// template document).
std::string_view SimTemplateText(TSimModel model);
