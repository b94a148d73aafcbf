/*
 * Builds the semicolon-separated data log of a simulated device from its state and its model's
 * column layout. One field vector is filled for the header line and then overwritten for each
 * reading line, so both have the same number of columns. Readings are computed from a tick and a
 * channel number, and the state is not changed.
 */
#include "SimDataLog.h"

#include <stdexcept>
#include <vector>

#include "vask/DateTimeUtils.h"

namespace {

// k counts from 1. With three items per sensor, k = 4 gives (4 - 1) % 3 = 0, the temperature of
// the second sensor.
std::string SensorUnit(const TLogLayout& layout, int k) {
  if (layout.itemsPerSensor == 1) return "Temp/°C";
  switch ((k - 1) % layout.itemsPerSensor) {
    case 0: return "Temp/°C";
    case 1: return "Hum/%RH";
    default: return "Press/hPa";
  }
}

std::string Join(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ';';
    line += fields[i];
  }
  return line + "\r\n";
}

}  // namespace

int SimDataLogFields(TSimModel model) { return model.Row().log.Kept() ? model.Row().log.Fields() : 0; }

std::string BuildSimDataLog(const TSimState& state, int rows, std::chrono::system_clock::time_point first,
                            std::chrono::seconds step) {
  const TLogLayout& layout = state.model.Row().log;
  if (!layout.Kept()) throw std::invalid_argument(std::string(SimModelName(state.model)) + " keeps no data log");
  const auto stamp = [](std::chrono::system_clock::time_point tp) {
    return FormatDateTime("dd.mm.yyyy,hh:nn:ss", DateTimeFromTimePoint(tp, true));
  };

  std::vector<std::string> fields(static_cast<std::size_t>(layout.Fields()));
  fields[0] = "0";
  fields[1] = stamp(first);
  fields[2] = "type";
  // The columns after the analog ones stay empty in the header line.
  for (int k = 1; k <= layout.Points(); ++k) fields[2 + k] = SensorUnit(layout, k);
  for (int j = 1; j <= layout.analogInputs; ++j) fields[2 + layout.Points() + j] = "Analog/V";
  std::string log = Join(fields);

  for (int row = 1; row <= rows; ++row) {
    // Row 1 uses the tick after the current one, so successive rows differ.
    const std::uint64_t tick = state.tick + static_cast<std::uint64_t>(row);
    std::size_t f = 0;
    fields[f++] = std::to_string(row);
    // Row 1 falls exactly on `first`.
    fields[f++] = stamp(first + step * (row - 1));
    fields[f++] = "time";
    for (int k = 1; k <= layout.Points(); ++k) fields[f++] = SimReading(layout.itemsPerSensor == 1 ? 20 : 18, tick, k);
    for (int j = 1; j <= layout.analogInputs; ++j) fields[f++] = SimReading(0, tick, 40 + j);
    for (int j = 1; j <= layout.digitalInputs; ++j) fields[f++] = (tick + j) % 2 == 0 ? "1" : "0";
    for (int j = 1; j <= layout.relays; ++j)
      fields[f++] = j <= static_cast<int>(state.relays.size()) && state.relays[j - 1] == TSimRelay::On ? "1" : "0";
    while (f < fields.size()) fields[f++] = "0";  // alarms of every kind
    log += Join(fields);
  }
  return log + "EOF";
}
