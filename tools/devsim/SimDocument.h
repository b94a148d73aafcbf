#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimModels.h"

enum class TSimRelay { Off, On };

// What a simulated device reports; the device guards it, the renderers only read it.
struct TSimState {
  TSimModel model = TSimModel("Tavrel");
  std::string deviceName;  // the model text the device reports
  std::string uid;
  std::string host;
  std::string key;  // push key
  int periodSeconds = 60;
  std::vector<TSimRelay> relays;
  std::vector<bool> pulsing;  // shown as "in pulse" in the next document only
  std::uint64_t tick = 0;     // documents rendered so far; the readings follow it
};

// A reading that moves with every document: base + a saw-tooth of 0.0 .. 9.9 that differs per point.
std::string SimReading(double base, std::uint64_t tick, int point);

// The status document of the state, built on the model's template: every leaf gets a value, none keeps its
// placeholder.
std::string RenderSimDocument(const TSimState& state);
