/*
 * Renders a device's state as the XML status document of its model. RenderSimDocument copies the
 * model's parsed template, and TFiller walks the copy depth first, keeping the element names below
 * the root as a path; at an element without child elements, Leaf picks the text from that path and
 * the state. A one-name path is looked up among the flat names, a longer one by its first name.
 * The state is only read: advancing tick and ending pulses is left to the caller.
 */
#include "SimDocument.h"

#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <mutex>
#include <sstream>
#include <string_view>

namespace {

using TPath = std::vector<std::string_view>;

// Parsed once per model and copied for every document.
const pugi::xml_document& Template(TSimModel model) {
  static std::array<pugi::xml_document, AllSimModels.size()> docs;
  static std::once_flag once;
  // The first caller parses the templates of all models while others wait; after that docs is only
  // read, so threads can share it.
  std::call_once(once, [] {
    for (TSimModel m : AllSimModels) {
      const std::string_view text = SimTemplateText(m);
      // parse_default drops the XML declaration, so the extra flag is needed to keep the
      // template's own.
      docs[m.Index()].load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration);
    }
  });
  return docs[model.Index()];
}

// The number right after a name's prefix: "S12" and "Relay1Control" give 12 and 1 for the prefixes "S" and
// "Relay"; 0 without digits there.
int Index(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  int number = 0;
  // Stops once the number reaches 1000, so a long run of digits cannot overflow: "12345" gives
  // 1234.
  for (std::size_t i = prefix.size(); i < name.size() && name[i] >= '0' && name[i] <= '9' && number < 1000; ++i)
    number = number * 10 + (name[i] - '0');
  return number;
}

class TFiller {
 public:
  // Keeps a reference to the state, which must outlive the filler. The clock is read once, so date
  // and time in a document belong to the same moment.
  explicit TFiller(const TSimState& state)
      : fState(state), fTraits(SimModelTraits(state.model, state.deviceName)), fNow(Now()) {}

  // The value element in S/S1/item1/value reaches Leaf as those four names. The root is not in the
  // path; the empty check keeps Leaf, which reads the first name, from being called for a root
  // without child elements.
  void Fill(pugi::xml_node node, TPath& path) {
    bool hasElements = false;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      hasElements = true;
      path.push_back(child.name());
      Fill(child, path);
      path.pop_back();
    }
    if (!hasElements && !path.empty()) node.text().set(Leaf(path).c_str());
  }

 private:
  // A pulse hides the relay's stored state. pulsing is indexed by the same n, so it must be as
  // long as relays.
  std::string Relay(int n) const {
    if (n < 1 || n > static_cast<int>(fState.relays.size())) return "OFF";
    if (fState.pulsing[n - 1]) return "in pulse";
    return fState.relays[n - 1] == TSimRelay::On ? "ON" : "OFF";
  }
  std::string RelayBin(int n) const { return Relay(n) == "OFF" ? "0" : "1"; }
  // Neighbouring inputs are opposite and each flips with every tick: at tick 4 input 2 is open and
  // input 1 closed.
  bool Open(int n) const { return (fState.tick + n) % 2 == 0; }
  std::string Period() const {
    return std::to_string(fTraits.periodInMinutes ? fState.periodSeconds / 60 : fState.periodSeconds);
  }

  std::string DeviceInfo(std::string_view leaf) const {
    if (leaf == "DeviceName" || leaf == "Device") return fState.deviceName;
    if (leaf == "HostName" || leaf == "Hostname" || leaf == "SysName") return fState.host;
    if (leaf == "ID") return fState.uid;
    if (leaf == "FwVer" || leaf == "FW") return "3.2.1";
    if (leaf == "MnfInfo") return "Korvane device simulator";
    if (leaf == "SysContact") return "operator";
    if (leaf == "SysLocation") return "Rack 1";
    return "";
  }

  // The flat documents: every value is a child of the root.
  std::string Flat(std::string_view leaf) const {
    // At tick 0 Temperature1 is 18 + 1.3, "19.3°C". The offsets 10 and 20 below shift humidity and
    // analog inputs to other points than the temperature of the same number.
    if (int n = Index(leaf, "Temperature")) return SimReading(18, fState.tick, n) + "°C";
    if (int n = Index(leaf, "Humidity")) return SimReading(40, fState.tick, 10 + n) + "%RH";
    if (int n = Index(leaf, "AnalogInput"); n && !leaf.ends_with("Description"))
      return SimReading(0, fState.tick, 20 + n) + "V";
    if (int n = Index(leaf, "DigitalInput"); n && !leaf.ends_with("Description")) return Open(n) ? "OPEN" : "CLOSED";
    // Index gives 0 for a name without a number, so a single input is matched here and shown as
    // input 1.
    if (leaf == "DigitalInput") return Open(1) ? "OPEN" : "CLOSED";
    if (int n = Index(leaf, "Relay"); n && !leaf.ends_with("Description"))
      return leaf.ends_with("Control") ? "1" : Relay(n);
    if (leaf == "pulseWidth") return "500";
    if (Index(leaf, "pw")) return "0";
    // Cuts the 11 letters of "Description": Relay1Description gives Relay1.
    if (leaf.ends_with("Description")) return std::string(leaf.substr(0, leaf.size() - 11));
    return DeviceInfo(leaf);
  }

  std::string Leaf(const TPath& path) const {
    const std::string_view top = path.front();
    const std::string_view leaf = path.back();
    if (path.size() == 1) {
      if (leaf == "signalpercent") return "80";
      if (leaf == "hwerr" || leaf == "Alarmed" || leaf == "Scannig") return "0";
      return Flat(leaf);
    }
    if (top == "DeviceInfo") return DeviceInfo(leaf);
    if (top == "HTTPPush" || top == "HTTPPost") return leaf == "Key" ? fState.key : Period();
    if (top == "Time") return FormatDateTime(leaf == "Date" ? "dd.mm.yyyy" : "hh:nn:ss", fNow);
    if (top == "S" && path.size() >= 3) {
      const int n = Index(path[1], "S");
      if (leaf == "description") return "Sensor " + std::to_string(n);
      if (leaf == "id") return "28FF" + std::to_string(1000 + n);
      if (leaf == "SenType") return "1";
      const int k = Index(path[2], "item");
      static constexpr std::array<std::string_view, 3> units = {"°C", "%RH", "hPa"};
      static constexpr std::array<double, 3> bases = {18, 40, 990};
      if (k < 1 || k > 3) return "";
      // Three points per sensor: sensor 1 uses 4 to 6, sensor 2 uses 7 to 9, so sensor readings do
      // not share a point.
      if (leaf == "value") return SimReading(bases[k - 1], fState.tick, n * 3 + k);
      if (leaf == "unit") return std::string(units[k - 1]);
      if (leaf == "min") return "0";
      if (leaf == "max") return "100";
      if (leaf == "hys") return "1";
      return leaf == "alarm" ? "0" : "";
    }
    // The group's own name is the prefix: AI/AI2/value gives 2.
    const int n = Index(path[1], top);
    if (top == "AI") {
      if (leaf == "description") return "Analog " + std::to_string(n);
      if (leaf == "value") return SimReading(0, fState.tick, 40 + n);
      if (leaf == "unit") return "V";
      if (leaf == "multiplier") return "1";
      if (leaf == "max") return "10";
      if (leaf == "hys") return "1";
      return "0";  // offset, alarm, min
    }
    if (top == "DI") {
      if (leaf == "description") return "Door " + std::to_string(n);
      if (leaf == "value") return Open(n) ? "OPEN" : "CLOSED";
      if (leaf == "valuebin") return Open(n) ? "1" : "0";
      if (leaf == "alarmState") return "CLOSED";
      return "0";
    }
    if (top == "R") {
      if (leaf == "description") return "Output " + std::to_string(n);
      if (leaf == "value") return Relay(n);
      if (leaf == "valuebin") return RelayBin(n);
      if (leaf == "pulseWidth") return "500";
      return "1";  // control
    }
    if (top == "CH") {
      if (leaf == "type") return "1";
      if (leaf == "description") return "Channel " + std::to_string(n);
      if (leaf == "value") return SimReading(20, fState.tick, 60 + n);
      if (leaf == "unit") return "°C";
      if (leaf == "alarm") return "";
      return "0";  // valuebin, alarmbin, selch
    }
    if (top == "AL") return leaf == "description" || leaf == "alarm" ? "" : "0";
    if (top == "Sys") return leaf == "HighAlarm" ? "" : "0";
    if (top == "MQTT") return "0";
    return "";
  }

  const TSimState& fState;
  const TSimModelTraits fTraits;
  const TDateTime fNow;
};

}  // namespace

std::string SimReading(double base, std::uint64_t tick, int point) {
  // At tick 3, point 2 gives (21 + 26) % 100 = 47 tenths, so base 18 reads 22.7. As 13 shares no
  // factor with 100, points less than 100 apart differ at the same tick.
  const int tenths = static_cast<int>((tick * 7 + static_cast<std::uint64_t>(point) * 13) % 100);
  // to_chars: "." whatever the process locale, as the devices write numbers.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, base + tenths / 10.0, std::chars_format::fixed, 1).ptr;
  // to_chars writes no terminator; its end pointer sets the length.
  return std::string(text, end);
}

std::string RenderSimDocument(const TSimState& state) {
  pugi::xml_document doc;
  // A deep copy, so filling it leaves the shared template as it was.
  doc.reset(Template(state.model));
  TPath path;
  TFiller(state).Fill(doc.document_element(), path);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}
