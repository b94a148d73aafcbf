#include "devices/Controllers.DataExtractor.h"

#include <array>
#include <charconv>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "bindings/Controllers.Models.h"
#include "bindings/DeviceModels.h"
#include "bindings/XmlBinding.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.Shortcut.h"
#include "vask/TextUtils.h"

namespace {

using TExtractor = TVaskKestroControllerDataExtractor;
using TField = TVaskKestroItemDataRecord::TField;
using enum TVaskKestroItemDataRecord::TField;

// The ten device-information keys, in the order every reader sets them.
constexpr std::array<const char*, 10> InfoKeys = {
    "name",        "host",     "uid",          "fw_version", "mnf_info",
    "sys_contact", "sys_name", "sys_location", "client_key", "refresh_interval"};

std::string Num(int value) { return std::to_string(value); }

// The shown name of a reading point: its element name, then ": " and its trimmed description when there is one.
std::string Desc(const std::string& aName, const std::string& aDescription) {
  const std::string description = Trim(aDescription);
  return description.empty() ? aName : aName + ": " + description;
}

// The text without its first occurrence of aPart.
std::string RemoveFirst(std::string aText, std::string_view aPart) {
  const std::size_t pos = aText.find(aPart);
  if (pos != std::string::npos) aText.erase(pos, aPart.size());
  return aText;
}

// Whether the element holds a child element of that name; readers create missing ones empty, which must not
// make a reading out of nothing.
bool Has(TXMLNode& aParent, std::string_view aName) { return aParent.ChildNodes().FindNode(aName) != nullptr; }

// The child element of that name read through the member interface of its family (created empty when missing),
// as the block's numbered getters do.
template <class Family>
Family& Member(TXMLNode& aBlock, const std::string& aName) {
  return AsInterface<Family>(aBlock.ChildNodes().ByName(aName));
}

// The number n of an element named aPrefix + n (decimal, no leading zero, from 1); 0 for any other name.
int MemberNumber(std::string_view aName, std::string_view aPrefix) {
  if (!aName.starts_with(aPrefix)) return 0;
  const std::string_view digits = aName.substr(aPrefix.size());
  if (digits.empty() || digits.size() > 4 || digits.front() == '0') return 0;
  for (const char c : digits)
    if (c < '0' || c > '9') return 0;
  return std::stoi(std::string(digits));
}

// Walks a block's numbered members by name, in number order: other nodes (comments, processing instructions,
// stray elements) are passed over, and a missing, repeated or misplaced member costs only itself; of repeated
// ones the first counts. Names the family has no reader for are skipped.
template <class Family, class Read>
void WalkNumbered(TXMLNode& aBlock, const std::string& aPrefix, Read aRead) {
  TXMLNodeList& nodes = aBlock.ChildNodes();
  std::map<int, Family*> members;
  for (int i = 0; i < nodes.Count(); ++i) {
    TXMLNode& node = nodes.Get(i);
    if (node.NodeType() != ntElement) continue;
    const int n = MemberNumber(node.NodeName(), aPrefix);
    if (n == 0 || members.contains(n)) continue;
    if (Family* member = Supports<Family>(node)) members.emplace(n, member);
  }
  for (const auto& [n, member] : members) aRead(*member, n);
}

// The longest texts the tables keep, in characters: a longer one is cut to it rather than refused with the whole
// reading or item.
constexpr std::size_t ReadingTextLength = 64;
constexpr std::size_t DetailTextLength = 255;

std::size_t ColumnLength(TField aField) {
  return aField == fdDescription || aField == fdUID || aField == fdItemDescription ? DetailTextLength
                                                                                   : ReadingTextLength;
}

// The first aLength characters of UTF-8 text; nullopt when it is no longer than that.
std::optional<std::string> CutToLength(const std::string& aText, std::size_t aLength) {
  if (aText.size() <= aLength) return std::nullopt;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if ((static_cast<unsigned char>(aText[i]) & 0xC0) == 0x80) continue;
    if (characters++ == aLength) return aText.substr(0, i);
  }
  return std::nullopt;
}

// The note of a text cut to aLength characters; aElement names it as TNote::element does.
TExtractor::TNote CutNote(const std::string& aElement, const std::string& aValue, std::size_t aLength) {
  std::string text = aValue;
  if (auto cut = CutToLength(text, 200)) text = *cut + "...";
  return {aElement, std::move(text), "cut to " + std::to_string(aLength) + " characters", true};
}

// Where a reader writes: the device information and the records of the extractor. A reading point or a device
// field that cannot be read is left out and noted, and the rest of the document is read on: one bad leaf
// costs one reading, and a field left out keeps the controller's last value.
class TRecordSink {
 public:
  TRecordSink(TExtractor::TControllerInfo& aInfo, TExtractor::TItems& aItems, std::vector<TExtractor::TNote>& aNotes,
              const std::string& aTs, std::string_view aModel)
      : fInfo(aInfo), fItems(aItems), fNotes(aNotes), fTs(aTs), fModel(aModel) {}

  void SetInfo(const std::string& aKey, const std::string& aValue) {
    fInfo[aKey] = aValue;
    if (aKey == "refresh_interval") return;
    if (auto cut = CutToLength(aValue, DetailTextLength)) {
      fNotes.push_back(CutNote(aKey, aValue, DetailTextLength));
      fInfo[aKey] = std::move(*cut);
    }
  }
  // The field from the leaf aName of aParent; left out when the document lacks the leaf or it cannot be read.
  template <class Read>
  void Info(const std::string& aKey, TXMLNode& aParent, std::string_view aName, const Read& aRead) {
    if (!Has(aParent, aName)) {
      fInfo.erase(aKey);
      return;
    }
    try {
      SetInfo(aKey, aRead());
    } catch (const std::exception& e) {
      fInfo.erase(aKey);
      Skip(aParent.NodeName() + "/" + std::string(aName), *aParent.ChildNodes().FindNode(aName), e);
    }
  }
  const std::string& Ts() const { return fTs; }

  // The records of one reading point (its element aNode, named aPath in the note) when aAdd reads it whole; else
  // none, and a note.
  template <class AddRecords>
  void Point(TXMLNode& aNode, const AddRecords& aAdd, const std::string& aPath = "") {
    const std::size_t before = fItems.size();
    try {
      aAdd();
    } catch (const std::exception& e) {
      fItems.resize(before);
      Skip(aPath.empty() ? aNode.NodeName() : aPath, aNode, e);
    }
  }

  // The values are all read before the record exists, so a failing read leaves no half-filled record behind.
  void Add(std::initializer_list<std::pair<TField, std::string>> aProps) {
    auto record = std::make_unique<TVaskKestroItemDataRecord>();
    for (const auto& [field, value] : aProps) record->Set(field, value);
    for (const auto& prop : aProps) TExtractor::CutToColumn(*record, prop.first, fNotes);
    fItems.push_back(std::move(record));
  }

 private:
  void Skip(const std::string& aElement, TXMLNode& aNode, const std::exception& aError) {
    std::string text = aNode.XML();
    if (auto cut = CutToLength(text, 200)) text = *cut + "...";
    fNotes.push_back({aElement, std::move(text), aError.what()});
  }
  TExtractor::TControllerInfo& fInfo;
  TExtractor::TItems& fItems;
  std::vector<TExtractor::TNote>& fNotes;
  const std::string& fTs;
  std::string_view fModel;
};

// The "DeviceInfo" block of nested and channel documents; the system contact, name and location are left empty
// for the models that do not send them.
template <bool SysInfo, class Info>
void SetDeviceInfo(TRecordSink& out, Info& info) {
  out.Info("name", info, "DeviceName", [&] { return Trim(info.DeviceName()); });
  out.Info("host", info, "HostName", [&] { return Trim(info.HostName()); });
  out.Info("uid", info, "ID", [&] { return Trim(info.ID()); });
  out.Info("fw_version", info, "FwVer", [&] { return Trim(info.FwVer()); });
  out.Info("mnf_info", info, "MnfInfo", [&] { return Trim(info.MnfInfo()); });
  if constexpr (SysInfo) {
    out.Info("sys_contact", info, "SysContact", [&] { return Trim(info.SysContact()); });
    out.Info("sys_name", info, "SysName", [&] { return Trim(info.SysName()); });
    out.Info("sys_location", info, "SysLocation", [&] { return Trim(info.SysLocation()); });
  } else {
    out.SetInfo("sys_contact", "");
    out.SetInfo("sys_name", "");
    out.SetInfo("sys_location", "");
  }
}

// The device information of the flat documents: four direct children of the root, the rest empty.
void SetFlatDeviceInfo(TRecordSink& out, TXMLNode& m) {
  out.Info("name", m, "Device", [&] { return Trim(m.ReadString("Device")); });
  out.Info("host", m, "Hostname", [&] { return Trim(m.ReadString("Hostname")); });
  out.Info("uid", m, "ID", [&] { return Trim(m.ReadString("ID")); });
  out.Info("fw_version", m, "FW", [&] { return Trim(m.ReadString("FW")); });
  for (const char* key : {"mnf_info", "sys_contact", "sys_name", "sys_location", "client_key", "refresh_interval"})
    out.SetInfo(key, "");
}

// ---- Nested I/O models ----

// 60 times the period when the text is exactly an integer, else 0.
std::string MinutesAsSeconds(const std::string& aMinutes) {
  if (aMinutes.empty() || aMinutes.front() == ' ' || aMinutes.back() == ' ') return "0";
  const auto minutes = ParseInt32(aMinutes);
  return std::to_string(minutes ? std::int64_t{*minutes} * 60 : 0);
}

template <TIoLayout L, class Itemn, class Sn>
void AddSensorItems(TRecordSink& out, Sn& sensor, int n) {
  for (int k = 1; k <= L.items; ++k) {
    if (!Has(sensor, "item" + Num(k))) continue;
    Itemn& item = Member<Itemn>(sensor, "item" + Num(k));
    out.Point(
        item,
        [&] {
          out.Add({{fdType, "1"},
                   {fdDescription, Desc("S" + Num(n) + Num(k), sensor.description())},
                   {fdDescription2, "Sensor " + Num(n) + " Item " + Num(k)},
                   {fdUID, Trim(sensor.id())},
                   {fdUID2, "Sensor" + Num(n - 1) + "_" + Num(k - 1)},
                   {fdSenType, ""},
                   {fdSeq, Num(k)},
                   {fdValue, TExtractor::CheckNumericValue(Trim(item.value()), "---")},
                   {fdUnit, Trim(item.unit())},
                   {fdAlarm, TExtractor::CheckBinaryValue(Trim(item.alarm()))},
                   {fdTS, out.Ts()}});
        },
        "S" + Num(n) + "/item" + Num(k));
  }
}

// The "R" block of nested and channel documents.
template <TIoLayout L, class B>
void AddRelays(TRecordSink& out, typename B::Monitor& monitor) {
  if constexpr (L.relays > 0) {
    using Rn = typename B::Rn;
    for (int j = 1; j <= L.relays; ++j) {
      if (!Has(monitor.R(), "R" + Num(j))) continue;
      Rn& relay = Member<Rn>(monitor.R(), "R" + Num(j));
      auto pulseWidth = [&]() -> std::string {
        if constexpr (L.relaySettings)
          return Trim(relay.pulseWidth());
        else
          return "";
      };
      auto control = [&]() -> std::string {
        if constexpr (L.relaySettings)
          return Trim(relay.control()) == "0" ? "0" : "1";
        else
          return "0";
      };
      out.Point(relay, [&] {
        const std::string value = Trim(relay.value());
        out.Add({{fdType, "4"},
                 {fdDescription, Desc("R" + Num(j), relay.description())},
                 {fdDescription2, "Relay " + Num(j)},
                 {fdUID, ""},
                 {fdUID2, "R" + Num(j)},
                 {fdValue, L.relayValueOnOff ? TExtractor::CheckOnOffValue(value) : value},
                 {fdValueBin, TExtractor::CheckBinaryValue(Trim(relay.valuebin()))},
                 {fdPulseWidth, pulseWidth()},
                 {fdControl, control()},
                 {fdTS, out.Ts()}});
      });
    }
  }
}

// The blocks a layout counts no members of are not read: the model's readers have no family for them.
template <TIoLayout L, class B>
void ExtractNested(TRecordSink& out, typename B::Monitor& monitor) {
  using Sn = typename B::Sn;
  using Itemn = typename B::Itemn;
  SetDeviceInfo<L.sysInfo>(out, monitor.DeviceInfo());
  auto& push = monitor.HTTPPush();
  out.Info("client_key", push, "Key", [&] { return L.trimKey ? Trim(push.Key()) : push.Key(); });
  out.Info("refresh_interval", push, "PushPeriod",
           [&] { return L.periodInMinutes ? MinutesAsSeconds(push.PushPeriod()) : Trim(push.PushPeriod()); });

  WalkNumbered<Sn>(monitor.S(), "S", [&](Sn& sensor, int n) { AddSensorItems<L, Itemn>(out, sensor, n); });

  if constexpr (L.analogInputs > 0) {
    using AIn = typename B::AIn;
    for (int j = 1; j <= L.analogInputs; ++j) {
      if (!Has(monitor.AI(), "AI" + Num(j))) continue;
      AIn& input = Member<AIn>(monitor.AI(), "AI" + Num(j));
      out.Point(input, [&] {
        out.Add({{fdType, "2"},
                 {fdDescription, Desc("AI" + Num(j), input.description())},
                 {fdDescription2, "Analog input " + Num(j)},
                 {fdUID, ""},
                 {fdUID2, "AI" + Num(j)},
                 {fdValue, TExtractor::CheckNumericValue(Trim(input.value()), "---")},
                 {fdUnit, Trim(input.unit())},
                 {fdMultiplier, Trim(input.multiplier())},
                 {fdOffset, Trim(input.offset())},
                 {fdAlarm, TExtractor::CheckBinaryValue(Trim(input.alarm()))},
                 {fdTS, out.Ts()}});
      });
    }
  }

  if constexpr (L.digitalInputs > 0) {
    using DIn = typename B::DIn;
    for (int j = 1; j <= L.digitalInputs; ++j) {
      if (!Has(monitor.DI(), "DI" + Num(j))) continue;
      DIn& input = Member<DIn>(monitor.DI(), "DI" + Num(j));
      auto alarmState = [&]() -> std::string {
        if constexpr (L.alarmState)
          return Trim(input.alarmState());
        else
          return "";
      };
      out.Point(input, [&] {
        out.Add({{fdType, "3"},
                 {fdDescription, Desc("DI" + Num(j), input.description())},
                 {fdDescription2, "Digital input " + Num(j)},
                 {fdUID, ""},
                 {fdUID2, "DI" + Num(j)},
                 {fdValue, Trim(input.value())},
                 {fdValueBin, TExtractor::CheckBinaryValue(Trim(input.valuebin()))},
                 {fdAlarmState, alarmState()},
                 {fdAlarm, TExtractor::CheckBinaryValue(Trim(input.alarm()))},
                 {fdTS, out.Ts()}});
      });
    }
  }

  AddRelays<L, B>(out, monitor);
}

// ---- Channel models ----

template <TIoLayout L, class B>
void ExtractChannels(TRecordSink& out, typename B::Monitor& monitor) {
  using CHn = typename B::CHn;
  using ALn = typename B::ALn;
  SetDeviceInfo<L.sysInfo>(out, monitor.DeviceInfo());
  auto& post = monitor.HTTPPost();
  out.Info("client_key", post, "Key", [&] { return L.trimKey ? Trim(post.Key()) : post.Key(); });
  out.Info("refresh_interval", post, "PostPeriod", [&] { return Num(post.PostPeriod()); });

  WalkNumbered<CHn>(monitor.CH(), "CH", [&](CHn& channel, int n) {
    out.Point(channel, [&] {
      out.Add({{fdType, "6"},
               {fdUID, ""},
               {fdUID2, "CH" + Num(n)},
               {fdDescription, Desc("CH" + Num(n), channel.description())},
               {fdDescription2, "Channel " + Num(n)},
               {fdValue, Trim(channel.value())},
               {fdValueBin, channel.valuebin()},
               {fdUnit, Trim(channel.unit())},
               {fdAlarm, Num(channel.alarmbin())},
               {fdTS, out.Ts()},
               {fdSenType, Num(channel.type())}});
    });
  });

  WalkNumbered<ALn>(monitor.AL(), "AL", [&](ALn& alarm, int n) {
    out.Point(alarm, [&] {
      std::string description = Trim(alarm.description());
      if (description.empty()) description = "AL" + Num(n);
      const std::string text = Trim(alarm.alarm());
      if (!text.empty()) description += ": " + text;
      out.Add({{fdType, "5"},
               {fdUID, ""},
               {fdUID2, "AL" + Num(n)},
               {fdDescription, description},
               {fdDescription2, "Alarm " + Num(n)},
               {fdValue, ""},
               {fdUnit, ""},
               {fdAlarm, Num(alarm.alarmbin())},
               {fdAlarmState, alarm.alarm()},
               {fdTS, out.Ts()}});
    });
  });

  AddRelays<L, B>(out, monitor);
}

// ---- Data logs ----

// Fields at every ";", unquoted and untrimmed; the empty field after a final ";" does not count.
std::vector<std::string_view> SplitFields(std::string_view aLine) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = aLine.find(';', start);
    if (pos == std::string_view::npos) {
      fields.push_back(aLine.substr(start));
      break;
    }
    fields.push_back(aLine.substr(start, pos - start));
    start = pos + 1;
  }
  if (!aLine.empty() && aLine.back() == ';') fields.pop_back();
  return fields;
}

// The text after the first "/" of a heading such as "Temp/°C"; empty without one.
std::string UnitOfHeading(std::string_view aHeading) {
  const std::size_t slash = aHeading.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(aHeading.substr(slash + 1));
}

// Turns a log's lines, in file order, into their rows; keeps the unit table of the last "type" line.
class TLogParser {
 public:
  explicit TLogParser(const TLogLayout& aLayout) : L(aLayout), units(static_cast<std::size_t>(aLayout.Units()) + 1) {}

  void Line(std::string_view aLine, const TExtractor::TLogLineSink& aSink) {
    const std::vector<std::string_view> f = SplitFields(aLine);
    if (static_cast<int>(f.size()) < L.Fields()) return;
    const auto field = [&](int index) { return std::string(f[static_cast<std::size_t>(index)]); };
    const std::string kind = LowerCaseAscii(f[2]);
    if (kind == "type") {
      for (int i = 1; i <= L.Units(); ++i)
        units[static_cast<std::size_t>(i)] = UnitOfHeading(f[2 + static_cast<std::size_t>(i)]);
      return;
    }
    if (kind != "time" && kind != "event") return;
    const TDateTime ts = TExtractor::ParseLogDateTime(f[1]);
    if (ts == 0) return;

    rows.clear();
    const std::string tsText = FormatDBTimestamp(ts);
    const auto row = [&](std::string uid) -> TVaskKestroItemDataRecord& {
      TVaskKestroItemDataRecord& r = rows.emplace_back();
      r.Set(fdUID2, std::move(uid));
      r.Set(fdTS, tsText);
      return r;
    };
    for (int k = 1; k <= L.sensorItems; ++k) {
      const std::string value = TExtractor::CheckNumericValue(field(L.PointValue() + k), "");
      if (value.empty()) continue;
      const int s = (k - 1) / L.itemsPerSensor, i = (k - 1) % L.itemsPerSensor;
      TVaskKestroItemDataRecord& r = row("Sensor" + Num(s) + "_" + Num(i));
      r.Set(fdSeq, Num(i + 1));
      r.Set(fdValue, value);
      r.Set(fdUnit, units[static_cast<std::size_t>(k)]);
      r.Set(fdAlarm, TExtractor::CheckBinaryValue(field(L.PointAlarm() + k)));
    }
    for (int j = 1; j <= L.analogInputs; ++j) {
      const std::string value = TExtractor::CheckNumericValue(field(L.AnalogValue() + j), "");
      if (value.empty()) continue;
      TVaskKestroItemDataRecord& r = row("AI" + Num(j));
      r.Set(fdValue, value);
      r.Set(fdUnit, units[static_cast<std::size_t>(L.AnalogUnit() + j)]);
      r.Set(fdAlarm, TExtractor::CheckBinaryValue(field(L.AnalogAlarm() + j)));
    }
    for (int j = 1; j <= L.digitalInputs; ++j) {
      TVaskKestroItemDataRecord& r = row("DI" + Num(j));
      r.Set(fdValue, TExtractor::BinaryToOpenClosed(field(L.DigitalState() + j)));
      r.Set(fdValueBin, field(L.DigitalState() + j));
      r.Set(fdAlarm, TExtractor::CheckBinaryValue(field(L.DigitalAlarm() + j)));
      r.Set(fdAlarmState, TExtractor::BinaryToOpenClosed(r.Alarm()));
    }
    for (int n = 1; n <= L.channels; ++n) {
      const std::string value = TExtractor::CheckNumericValue(field(L.PointValue() + n), "");
      if (value.empty()) continue;
      TVaskKestroItemDataRecord& r = row("CH" + Num(n));
      r.Set(fdValue, value);
      r.Set(fdUnit, units[static_cast<std::size_t>(n)]);
      r.Set(fdAlarm, TExtractor::CheckBinaryValue(field(L.PointAlarm() + n)));
    }
    for (int j = 1; j <= L.relays; ++j) {
      const std::string state = field(L.RelayState() + j);
      if (L.numericRelaysOnly) {
        if (TExtractor::CheckNumericValue(state, "").empty()) continue;
        row("R" + Num(j)).Set(fdValue, TExtractor::BinaryToOnOff(state));
      } else {
        TVaskKestroItemDataRecord& r = row("R" + Num(j));
        r.Set(fdValue, TExtractor::BinaryToOnOff(state));
        r.Set(fdValueBin, state);
      }
    }
    for (int n = 1; n <= L.alarms; ++n) row("AL" + Num(n)).Set(fdAlarm, field(L.AlarmField() + n));
    aSink(ts, rows);
  }

 private:
  const TLogLayout& L;
  std::vector<std::string> units;               // 1-based
  std::vector<TVaskKestroItemDataRecord> rows;  // the current line's, kept for their capacity
};

// Hands the file's lines to aLine one at a time, decoded as UTF-8 (a byte-order mark is dropped); CR LF, LF and
// CR end a line. Only one piece of the file and one line are held: a line longer than any a device writes
// raises (the import then rejects the file), so that a hostile log costs no more memory than a real one.
template <class OnLine>
void ForEachLine(const std::string& aFileName, const OnLine& aLine) {
  std::ifstream in(aFileName, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + aFileName + "\"");
  std::string line;
  bool first = true, afterCR = false;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    std::string_view piece(buffer, static_cast<std::size_t>(in.gcount()));
    if (std::exchange(first, false) && piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
    for (const char c : piece) {
      if (c == '\n' && std::exchange(afterCR, false)) continue;
      afterCR = c == '\r';
      if (c == '\r' || c == '\n') {
        aLine(std::string_view(line));
        line.clear();
      } else if (line.size() < TVaskKestroControllerDataExtractor::MaxLogLineLength) {
        line += c;
      } else {
        throw std::runtime_error("A line of file \"" + aFileName + "\" is longer than " +
                                 std::to_string(TVaskKestroControllerDataExtractor::MaxLogLineLength) + " bytes");
      }
    }
  }
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + aFileName + "\"");
  if (!line.empty()) aLine(std::string_view(line));
}

// ---- The models ----

// A model's reader of its status document: the model's root reader, then its extraction.
using TReadDocument = void (*)(TRecordSink& out, const IXMLDocumentPtr& aDocument);

// The reader of the flat documents, at the end of this file, over the leaves that the row names.
void ExtractFlat(TRecordSink& out, const TFlatLayout& aLayout, TXMLNode& aMonitor);

// The reader of the model at Index of the table, by the shape of its document: channels, nested blocks or flat.
template <std::size_t Index, class B>
void ReadDocument(TRecordSink& out, const IXMLDocumentPtr& aDocument) {
  if constexpr (requires { typename B::CHn; })
    ExtractChannels<DeviceModels[Index].io, B>(out, *B::Root::GetMonitor(aDocument));
  else if constexpr (requires { typename B::Sn; })
    ExtractNested<DeviceModels[Index].io, B>(out, *B::Root::GetMonitor(aDocument));
  else {
    static_assert(!DeviceModels[Index].flat.points.empty(), "the row of a flat document names no leaves");
    ExtractFlat(out, DeviceModels[Index].flat, *B::Root::GetMonitor(aDocument));
  }
}

// The reader of the model at Index, over the readers generated from the tree of the same name.
template <std::size_t Index, std::size_t Binding = 0>
constexpr TReadDocument ReaderOf() {
  constexpr std::size_t Bindings = std::tuple_size_v<TXMLModelBindings>;
  if constexpr (Binding == Bindings) {
    static_assert(Binding != Bindings, "a device model has no element tree");
    return nullptr;
  } else {
    using B = std::tuple_element_t<Binding, TXMLModelBindings>;
    if constexpr (B::Name == DeviceModels[Index].name)
      return &ReadDocument<Index, B>;
    else
      return ReaderOf<Index, Binding + 1>();
  }
}

template <std::size_t... Index>
constexpr auto MakeReaders(std::index_sequence<Index...>) {
  return std::array<TReadDocument, sizeof...(Index)>{ReaderOf<Index>()...};
}

// By model index.
constexpr auto Readers = MakeReaders(std::make_index_sequence<DeviceModels.size()>());
static_assert(DeviceModels.size() < TExtractor::UnknownModel);
// A tree without a row would be a model that no document is recognised as.
static_assert([]<std::size_t... Binding>(std::index_sequence<Binding...>) {
  return (RecognizeDeviceModel(std::tuple_element_t<Binding, TXMLModelBindings>::Name).has_value() && ...);
}(std::make_index_sequence<std::tuple_size_v<TXMLModelBindings>>()));

}  // namespace

TVaskKestroControllerDataExtractor::TVaskKestroControllerDataExtractor(TVaskKestroModelPropsDirectory& aDirectory,
                                                                       const std::string& aSource,
                                                                       const std::string& aDeviceName,
                                                                       TSourceType aType)
    : fDirectory(aDirectory), fDeviceName(aDeviceName) {
  if (aType == dtestXML) {
    fSource = LoadXMLData(aSource);
    ExtractFromXML(fSource);
  } else {
    ExtractFromCSV(aSource);
  }
}

TVaskKestroControllerDataExtractor::~TVaskKestroControllerDataExtractor() = default;

std::uint8_t TVaskKestroControllerDataExtractor::RecognizeModel(std::string_view aDeviceName) {
  const std::optional<std::size_t> index = RecognizeDeviceModel(aDeviceName);
  return index ? static_cast<std::uint8_t>(*index) : UnknownModel;
}

void TVaskKestroControllerDataExtractor::ExtractFromXML(const std::shared_ptr<TXMLDocument>& aDocument) {
  if (!aDocument) return;
  TXMLNode* root = aDocument->DocumentElement();
  if (root == nullptr || root->NodeName() != "Monitor") return;
  TXMLNodeList& children = root->ChildNodes();
  if (children.Count() == 0) return;

  // The model text: a "Device" leaf (flat documents) ends the search even when empty; otherwise the first
  // "DeviceName" of a "DeviceInfo" block (nested documents).
  for (int i = 0; fDeviceName.empty() && i < children.Count(); ++i) {
    TXMLNode& child = children.Get(i);
    const std::string name = child.NodeName();
    if (name == "Device") {
      fDeviceName = child.NodeValue().value_or("");
      break;
    }
    if (name != "DeviceInfo") continue;
    TXMLNodeList& infos = child.ChildNodes();
    for (int j = 0; j < infos.Count(); ++j) {
      if (infos.Get(j).NodeName() != "DeviceName") continue;
      fDeviceName = Trim(infos.Get(j).NodeValue().value_or(""));
      break;
    }
  }

  currentTs = FormatDBTimestamp(NowUTC());
  const std::uint8_t model = RecognizeModel(fDeviceName);
  if (model == UnknownModel) return;
  for (const char* key : InfoKeys) fControllerInfo[key] = "";
  RunReader(model, aDocument);
}

void TVaskKestroControllerDataExtractor::ExtractFromCSV(const std::string& aFileName) {
  fItemsDataRaw = {};
  ReadDataLog(aFileName, fDeviceName, [this](TDateTime aTs, std::vector<TVaskKestroItemDataRecord>& aRows) {
    fItemsDataRaw.Cover(aTs);
    for (auto& row : aRows) fItemsDataRaw.data.push_back(std::move(row));
  });
}

void TVaskKestroControllerDataExtractor::ReadDataLog(const std::string& aFileName, std::string_view aDeviceName,
                                                     const TLogLineSink& aSink) {
  const std::uint8_t model = RecognizeModel(aDeviceName);
  const TLogLayout* layout =
      model == UnknownModel || !DeviceModels[model].log.Kept() ? nullptr : &DeviceModels[model].log;
  // The file is opened also for a model without a log, so that a missing file raises alike.
  std::optional<TLogParser> parser;
  if (layout != nullptr) parser.emplace(*layout);
  ForEachLine(aFileName, [&](std::string_view aLine) {
    if (parser) parser->Line(aLine, aSink);
  });
}

void TVaskKestroControllerDataExtractor::RunReader(std::uint8_t aModel,
                                                   const std::shared_ptr<TXMLDocument>& aDocument) {
  try {
    TRecordSink out(fControllerInfo, fItems, fNotes, currentTs, DeviceModels[aModel].name);
    Readers[aModel](out, aDocument);
  } catch (const std::exception& e) {
    fErrMsg = "Could not extract data from " + std::string(DeviceModels[aModel].name) + "! " + e.what();
    TVaskKestroShortcut::SystemLog(fErrMsg, true, llError);
  }
}

nlohmann::ordered_json TVaskKestroControllerDataExtractor::ControllerInfoToJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fControllerInfo) json[key] = value;
  return json;
}

std::string TVaskKestroControllerDataExtractor::ControllerInfoAsJSON() const {
  return ControllerInfoToJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TVaskKestroControllerDataExtractor::CutToColumn(TVaskKestroItemDataRecord& aRecord, TField aField,
                                                     std::vector<TNote>& aNotes) {
  if (aField == fdTS) return;
  std::string& text = aRecord.Text(aField);
  auto cut = CutToLength(text, ColumnLength(aField));
  if (!cut) return;
  if (aField == fdValue) {
    // The number is the whole text's: a cut one may read as another number, or as one where the whole is none.
    std::string number;
    if (const auto value = ReadNumber(text)) {
      char buffer[32];
      number.assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, *value).ptr);
    }
    aRecord.SetUncutValueNumber(std::move(number));
  }
  const std::string uid2 = aRecord.UID2();
  aNotes.push_back(
      CutNote((uid2.empty() ? "" : uid2 + "/") + std::string(TVaskKestroItemDataRecord::Fields[aField].name), text,
              ColumnLength(aField)));
  text = std::move(*cut);
}

void TVaskKestroControllerDataExtractor::CutToColumns(TVaskKestroItemDataRecord& aRecord, std::vector<TNote>& aNotes) {
  for (std::size_t i = 0; i < TVaskKestroItemDataRecord::FieldCount; ++i)
    CutToColumn(aRecord, static_cast<TField>(i), aNotes);
}

// ---- Value normalisers ----

std::string TVaskKestroControllerDataExtractor::CheckNumericValue(const std::string& aValue,
                                                                  const std::string& aDefault) {
  return ReadNumber(aValue) ? aValue : aDefault;
}

std::string TVaskKestroControllerDataExtractor::CheckBinaryValue(const std::string& aValue) {
  return aValue == "1" ? "1" : "0";
}

std::string TVaskKestroControllerDataExtractor::CheckOnOffValue(const std::string& aValue) {
  return UpperCaseAscii(Trim(aValue)) == "ON" ? "ON" : "OFF";
}

std::string TVaskKestroControllerDataExtractor::CheckOpenClosedValue(const std::string& aValue) {
  return UpperCaseAscii(Trim(aValue)) == "OPEN" ? "OPEN" : "CLOSED";
}

std::string TVaskKestroControllerDataExtractor::BinaryToOnOff(const std::string& aValue) {
  const std::string value = Trim(aValue);
  return value.empty() || value == "0" ? "OFF" : "ON";
}

std::string TVaskKestroControllerDataExtractor::BinaryToOpenClosed(const std::string& aValue) {
  const std::string value = Trim(aValue);
  return value.empty() || value == "0" ? "CLOSED" : "OPEN";
}

TVaskKestroControllerDataExtractor::TTemperature TVaskKestroControllerDataExtractor::SplitTemperature(
    const std::string& aValue) {
  const std::string text = UpperCaseAscii(Trim(aValue));
  for (const char* unit : {"\xC2\xB0"
                           "C",
                           "\xC2\xB0"
                           "F"}) {
    if (text.find(unit) != std::string::npos) return {unit, CheckNumericValue(RemoveFirst(text, unit), "---")};
  }
  return {"", CheckNumericValue(text, "---")};
}

TDateTime TVaskKestroControllerDataExtractor::ParseLogDateTime(std::string_view aValue) {
  std::vector<int> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = aValue.find_first_of(".,:", start);
    const std::string_view part = aValue.substr(start, pos == std::string_view::npos ? pos : pos - start);
    parts.push_back(ParseInt32(part).value_or(-1));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6) return 0;
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(parts[2], parts[1], parts[0], date) || !TryEncodeTime(parts[3], parts[4], parts[5], 0, time))
    return 0;
  return EncodeDateTime({parts[2], parts[1], parts[0], parts[3], parts[4], parts[5], 0});
}

// ---- Flat documents ----

namespace {

// One record per reading point of the row, read in the order the points stand; a point whose value leaf the
// document lacks gives no reading.
void ExtractFlat(TRecordSink& out, const TFlatLayout& aLayout, TXMLNode& m) {
  SetFlatDeviceInfo(out, m);
  const auto read = [&](std::string_view aLeaf) { return m.ReadString(aLeaf); };
  for (const TFlatPoint& p : aLayout.points) {
    TXMLNode* node = m.ChildNodes().FindNode(p.value);
    if (node == nullptr) continue;
    const std::string n = Num(p.number);
    out.Point(*node, [&] {
      switch (p.kind) {
        case TFlatKind::Temperature:
        case TFlatKind::Humidity: {
          const bool temperature = p.kind == TFlatKind::Temperature;
          const std::string description = read(p.description);
          std::string value, unit = "%RH";
          if (temperature) {
            const TExtractor::TTemperature split = TExtractor::SplitTemperature(read(p.value));
            value = split.value;
            unit = split.unit;
          } else {
            value = TExtractor::CheckNumericValue(RemoveFirst(read(p.value), "%RH"), "---");
          }
          const std::string item = temperature ? "1" : "2";
          // The sensor points of the flat documents keep their spaced key: stored items are matched by it.
          const std::string key = "Sensor " + n + " Item " + item;
          out.Add({{fdType, "1"},
                   {fdDescription, Desc("S" + n + item, description)},
                   {fdDescription2, (temperature ? "Temperature" : "Humidity") + n},
                   {fdUID, key},
                   {fdUID2, key},
                   {fdSenType, ""},
                   {fdSeq, item},
                   {fdValue, value},
                   {fdUnit, unit},
                   {fdAlarm, ""},
                   {fdTS, out.Ts()}});
          break;
        }
        case TFlatKind::AnalogInput:
          out.Add({{fdType, "2"},
                   {fdDescription, Desc("AI" + n, read(p.description))},
                   {fdDescription2, "Analog input " + n},
                   {fdUID, ""},
                   {fdUID2, "AI" + n},
                   {fdValue, TExtractor::CheckNumericValue(RemoveFirst(read(p.value), "V"), "---")},
                   {fdUnit, "V"},
                   {fdMultiplier, ""},
                   {fdOffset, ""},
                   {fdAlarm, ""},
                   {fdTS, out.Ts()}});
          break;
        case TFlatKind::DigitalInput: {
          const std::string state = TExtractor::CheckOpenClosedValue(read(p.value));
          out.Add({{fdType, "3"},
                   {fdDescription, Desc("DI" + n, read(p.description))},
                   {fdDescription2, "Digital input " + n},
                   {fdUID, ""},
                   {fdUID2, "DI" + n},
                   {fdValue, state},
                   {fdValueBin, state == "OPEN" ? "-1" : "0"},
                   {fdAlarmState, ""},
                   {fdAlarm, ""},
                   {fdTS, out.Ts()}});
          break;
        }
        case TFlatKind::Relay: {
          // Kept as sent unless the row normalises it; its state is read without regard to case.
          const std::string value =
              aLayout.relayValueOnOff ? TExtractor::CheckOnOffValue(read(p.value)) : Trim(read(p.value));
          out.Add({{fdType, "4"},
                   {fdDescription, Desc("R" + n, read(p.description))},
                   {fdDescription2, "Relay " + n},
                   {fdUID, ""},
                   {fdUID2, "R" + n},
                   {fdValue, value},
                   {fdValueBin, TExtractor::CheckOnOffValue(value) == "ON" ? "-1" : "0"},
                   {fdPulseWidth, aLayout.pulseWidth.empty() ? "" : Trim(read(aLayout.pulseWidth))},
                   {fdControl, p.control.empty() || Trim(read(p.control)).empty() ? "0" : "1"},
                   {fdTS, out.Ts()}});
          break;
        }
      }
    });
  }
}

}  // namespace
