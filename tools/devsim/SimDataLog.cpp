#include "SimDataLog.h"

#include <stdexcept>
#include <vector>

#include "vask/DateTimeUtils.h"

namespace {

// Columns after the line number, the time and the kind, in this order: sensor (or channel) values, analog
// values, digital inputs, relays, sensor alarms, analog alarms, digital-input alarms, alarms.
struct TLayout {
  int sensors = 0;         // sensor items or channels
  int itemsPerSensor = 1;  // 1 for channels
  int analogs = 0, digitals = 0, relays = 0, alarms = 0;

  int Fields() const { return 3 + 2 * (sensors + analogs + digitals) + relays + alarms; }
};

TLayout Layout(TSimModel model) {
  switch (model) {
    case TSimModel::Yastel: return {16, 2, 4, 2, 4, 0};
    case TSimModel::Rasmet: return {16, 2, 2, 2, 2, 0};
    case TSimModel::Quillon: return {24, 3, 0, 0, 0, 0};
    case TSimModel::Ulmera: return {24, 1, 0, 0, 4, 24};
    case TSimModel::Vintor: return {24, 1, 0, 0, 0, 24};
    default: return {};
  }
}

std::string SensorUnit(const TLayout& layout, int k) {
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

int SimDataLogFields(TSimModel model) {
  const TLayout layout = Layout(model);
  return layout.sensors ? layout.Fields() : 0;
}

std::string BuildSimDataLog(const TSimState& state, int rows, std::chrono::system_clock::time_point first,
                            std::chrono::seconds step) {
  const TLayout layout = Layout(state.model);
  if (layout.sensors == 0) throw std::invalid_argument(std::string(SimModelName(state.model)) + " keeps no data log");
  const auto stamp = [](std::chrono::system_clock::time_point tp) {
    return FormatDateTime("dd.mm.yyyy,hh:nn:ss", DateTimeFromTimePoint(tp, true));
  };

  std::vector<std::string> fields(static_cast<std::size_t>(layout.Fields()));
  fields[0] = "0";
  fields[1] = stamp(first);
  fields[2] = "type";
  for (int k = 1; k <= layout.sensors; ++k) fields[2 + k] = SensorUnit(layout, k);
  for (int j = 1; j <= layout.analogs; ++j) fields[2 + layout.sensors + j] = "Analog/V";
  std::string log = Join(fields);

  for (int row = 1; row <= rows; ++row) {
    const std::uint64_t tick = state.tick + static_cast<std::uint64_t>(row);
    std::size_t f = 0;
    fields[f++] = std::to_string(row);
    fields[f++] = stamp(first + step * (row - 1));
    fields[f++] = "time";
    for (int k = 1; k <= layout.sensors; ++k) fields[f++] = SimReading(layout.itemsPerSensor == 1 ? 20 : 18, tick, k);
    for (int j = 1; j <= layout.analogs; ++j) fields[f++] = SimReading(0, tick, 40 + j);
    for (int j = 1; j <= layout.digitals; ++j) fields[f++] = (tick + j) % 2 == 0 ? "1" : "0";
    for (int j = 1; j <= layout.relays; ++j)
      fields[f++] = j <= static_cast<int>(state.relays.size()) && state.relays[j - 1] == TSimRelay::On ? "1" : "0";
    while (f < fields.size()) fields[f++] = "0";  // alarms of every kind
    log += Join(fields);
  }
  return log + "EOF";
}
