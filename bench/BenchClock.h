#pragma once
// What the benchmarks print beside their figures: the machine's load, which moves them, and the time taken.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// The load averages over 1, 5 and 15 minutes, "?" when the system does not tell.
inline std::string Load() {
  double load[3] = {};
  if (getloadavg(load, 3) < 1) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return buf;
}

// Seconds since start.
inline double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace bench
