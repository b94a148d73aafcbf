// Import of uploaded data logs from the queue folder into the stored readings, against a real database.
#include "devices/Controllers.QueuedDataImport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../framework/CollectionTestSupport.h"
#include "ExtractorTestSupport.h"
#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.ReadingsWriter.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A controller as the import sees it; its items come from t_items.
class FakeController : public IVaskKestroQueuedDataController {
 public:
  std::int32_t id = 7;
  std::string name = "Yastel-3G";
  std::string displayName = "Boiler room";
  std::int32_t timeZone = 120;
  bool timeZoneOwn = true;
  std::map<std::string, std::string> dimensions;  // what SetItemsDimension was given, all calls together
  std::function<void()> afterMap;                 // runs once the import has the map of items

  std::int32_t ID() const override { return id; }
  std::string Name() const override { return name; }
  std::string DisplayName() const override { return displayName; }
  std::int32_t TimeZone() const override { return timeZone; }
  bool TimeZoneOwn() const override { return timeZoneOwn; }
  void GetItemsMapUID2ToID(std::map<std::string, std::int32_t>& aMap, bool aActiveOnly) override {
    auto q = TVaskKestroServiceRegistry::Database->CreateQuery();
    q->SetSQL(std::string("SELECT f_uid2, id FROM t_items WHERE f_controller_id = :id") +
              (aActiveOnly ? " AND f_active = 1" : ""));
    q->SetParam("id", static_cast<std::int64_t>(id));
    for (q->Open(); !q->Eof(); q->Next()) aMap[q->AsString(0)] = std::stoi(q->AsString(1));
    if (afterMap) afterMap();
  }
  void SetItemsDimension(const std::map<std::string, std::string>& aUnitsByUID2) override {
    for (const auto& [uid2, unit] : aUnitsByUID2) dimensions[uid2] = unit;
  }
};

// One log line of aCount fields, the given ones set by index (3 is the first value). The last one is "0"
// unless given: an empty field at the end would not count.
std::string LogLine(int aCount, const std::string& time, const std::string& kind, std::map<int, std::string> fields) {
  fields.emplace(aCount - 1, "0");
  std::string line = "1;" + time + ";" + kind;
  for (int i = 3; i < aCount; ++i) {
    const auto it = fields.find(i);
    line += ";" + (it == fields.end() ? std::string() : it->second);
  }
  return line + "\r\n";
}

// A Yastel line: 51 fields; the last one is the second digital input's alarm.
std::string YastelLine(const std::string& time, const std::string& kind, std::map<int, std::string> fields) {
  return LogLine(51, time, kind, std::move(fields));
}

// Units of the first two sensor items and the first analog input.
std::string TypeLine(const std::string& t1Unit) {
  return YastelLine("24.12.2026,11:00:00", "type", {{3, "T1/" + t1Unit}, {4, "H1/%RH"}, {19, "AI1/V"}});
}

// The lines that contain aText.
std::vector<std::string> Containing(const std::vector<std::string>& aLines, const std::string& aText) {
  std::vector<std::string> found;
  for (const auto& line : aLines)
    if (line.find(aText) != std::string::npos) found.push_back(line);
  return found;
}

// Field indexes of a Yastel line.
constexpr int S0_0 = 3, S0_1 = 4, S1_0 = 5, AI1 = 19, DI1 = 23, S0_0Alarm = 29;

class QueuedDataImportTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    Settings().SetDataCollectorBatchPath((fDir.Path() / "queue").string());
    fQueue = Settings().DataCollectorBatchPath();
    Seed();
  }

  // Controllers 7 and 17; items of 7: Sensor0_0 (71), Sensor0_1 (72), AI1 (73, inactive), DI1 (74); of 17:
  // Sensor0_0 (171). Readings: two of 7 inside 10:00..10:30 UTC of 24.12.2026, one of 7 just before, one of 17.
  static void Seed() {
    Exec({"DELETE FROM t_controllers",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (7, 'Boiler room', 'Yastel-3G')",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (17, 'Annex', 'Yastel-3G')",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (71, 7, 'Sensor0_0', 1)",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (72, 7, 'Sensor0_1', 1)",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (73, 7, 'AI1', 0)",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (74, 7, 'DI1', 1)",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (171, 17, 'Sensor0_0', 1)",
          "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (71, 'polled', '24.12.2026 10:30:00')",
          "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (73, 'inactive', '24.12.2026 10:15:00')",
          "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (71, 'before', '24.12.2026 09:59:59')",
          "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (171, 'other', '24.12.2026 10:30:00')"});
  }

  // Every row joined with "|".
  static std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    for (const auto& fields : testsupport::Rows(*db, sql)) {
      std::string row;
      for (std::size_t i = 0; i < fields.size(); ++i) row += (i ? "|" : "") + fields[i];
      rows.push_back(row);
    }
    return rows;
  }
  static std::vector<std::string> Stored() {
    return Rows(
        "SELECT f_item_id, f_seq, f_value, f_value_bin, f_unit, f_alarm, f_alarm_state, f_ts, f_log_type "
        "FROM t_items_data ORDER BY f_item_id, f_ts");
  }

  void Queue(const std::string& name, const std::string& text) { testsupport::WriteFile(Path(name), text); }
  fs::path Path(const std::string& name, const std::string& sub = "") const {
    return sub.empty() ? fs::path(fQueue) / name : fs::path(fQueue) / sub / name;
  }
  std::vector<std::string> Names(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sub.empty() ? fs::path(fQueue) : fs::path(fQueue) / sub))
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The import's log lines so far.
  std::vector<std::string> Imports() {
    std::vector<std::string> lines;
    for (const auto& line : fLog.Lines())
      if (line.find("Controller [") != std::string::npos) lines.push_back(line);
    return lines;
  }

  testsupport::TempDir fDir;
  LogCapture fLog;
  std::string fQueue;
  FakeController fController;
};

// Two data lines, 12:00 and 12:30 of the device's clock, with a "type" line between them that changes the
// unit of the first sensor item.
std::string TwoLineLog() {
  return "Yastel data log\r\n" + TypeLine("°C") +
         YastelLine("24.12.2026,12:00:00", "time",
                    {{S0_0, "21.5"}, {S0_1, "40"}, {S1_0, "7"}, {AI1, "3"}, {DI1, "1"}, {S0_0Alarm, "1"}}) +
         TypeLine("°F") + YastelLine("24.12.2026,12:30:00", "event", {{S0_0, "72.5"}}) + "EOF\r\n";
}

// What the seeded table holds after TwoLineLog was imported for controller 7.
std::vector<std::string> TwoLineLogStored() {
  return {
      "71||before|||||24.12.2026 09:59:59|0",        "71|1|21.5||°C|1||24.12.2026 10:00:00|1",
      "71|1|72.5||°F|0||24.12.2026 10:30:00|1",      "72|2|40||%RH|0||24.12.2026 10:00:00|1",
      "73||inactive|||||24.12.2026 10:15:00|0",      "74||OPEN|1||0|CLOSED|24.12.2026 10:00:00|1",
      "74||CLOSED|||0|CLOSED|24.12.2026 10:30:00|1", "171||other|||||24.12.2026 10:30:00|0",
  };
}

TEST_F(QueuedDataImportTest, ReplacesTheStoredReadingsOfTheLogsPeriod) {
  Queue("7_261224123000.csv", TwoLineLog());
  TVaskKestroQueuedDataImport import(fController);
  import.ProcessQueuedData();

  // In 10:00..10:30 UTC the readings of the points the log has rows of are replaced by the log's rows, with
  // the units of their lines. Sensor1_0 has no item and AI1 is inactive: its reading stays.
  EXPECT_EQ(Stored(), TwoLineLogStored());
  EXPECT_EQ(fController.dimensions,
            (std::map<std::string, std::string>{{"Sensor0_0", "°F"}, {"Sensor0_1", "%RH"}, {"DI1", ""}}));
  // Without the debug setting the imported file is deleted.
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(Names("done").empty());
  EXPECT_TRUE(Names("bad").empty());
  EXPECT_TRUE(Imports().empty());

  // A second upload of the same period gives the same rows, not twice as many.
  Queue("7_261224123100.csv", TwoLineLog());
  const auto once = Stored();
  import.ProcessQueuedData();
  EXPECT_EQ(Stored(), once);
}

// A log's row stores the texts it lacks as empty texts, not NULL, as reports of the log's rows have always read them.
TEST_F(QueuedDataImportTest, StoresTheLogsMissingTextsEmptyNotNull) {
  Queue("7_261224123000.csv", TwoLineLog());
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();

  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_log_type = 1"), std::vector<std::string>{"5"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_log_type = 1 AND (f_seq IS NULL OR f_value_bin IS NULL "
                 "OR f_unit IS NULL OR f_multiplier IS NULL OR f_offset IS NULL OR f_pulse_width IS NULL OR "
                 "f_control IS NULL OR f_alarm_state IS NULL OR f_min IS NULL OR f_max IS NULL OR f_hys IS NULL)"),
            std::vector<std::string>{"0"});
}

// A polled reading as the writer queues it; every other field NULL.
std::vector<TVaskKestroReadingsWriter::TRow> PolledReading(const TVaskKestroReadingsWriter& aWriter,
                                                           const std::string& aItem, const std::string& aValue,
                                                           const std::string& aTs) {
  std::vector<TVaskKestroReadingsWriter::TRow> rows(1);
  for (const std::string& prop : aWriter.Statement().props)
    rows[0].push_back(prop == "item_id" ? aItem : prop == "value" ? aValue : prop == "ts" ? aTs : "");
  return rows;
}

TEST_F(QueuedDataImportTest, AlsoReplacesPolledReadingsStillQueuedForThePeriod) {
  // The writer holds its rows until it is flushed or ends.
  TVaskKestroReadingsWriter::TOptions held;
  held.interval = std::chrono::hours(1);
  auto& slot = TVaskKestroDeviceSlots::ReadingsWriter;
  slot.reset(std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, held));
  ASSERT_TRUE(slot->Enqueue(PolledReading(*slot, "71", "queued", "24.12.2026 10:15:00")));

  Queue("7_261224123000.csv", TwoLineLog());
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
  slot.reset();  // stores whatever is still queued

  EXPECT_EQ(Stored(), TwoLineLogStored());
}

// Where each attachment caches its own pages (the engine's shared mode), the import and the writer would hand the
// table's pages to each other through the disk at every statement: a reading polled during the import waits for
// the import's commit. Where attachments share one cache, it is stored meanwhile.
TEST_F(QueuedDataImportTest, TakesItsTurnAtTheTableWithTheWriterWhereEachAttachmentCachesItsOwnPages) {
  const bool shared = std::getenv("KORVANE_TEST_SHARED_ENGINE") != nullptr;
  ASSERT_EQ(TVaskKestroServiceRegistry::Database->CachePerAttachment(), shared);
  auto& slot = TVaskKestroDeviceSlots::ReadingsWriter;
  slot.reset(std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database,
                                                         TVaskKestroReadingsWriter::TOptions{}));
  std::atomic<bool> writerWaited = false;
  TVaskKestroReadingsWriter::TTableTurn::WaitingForTest = [&] { writerWaited = true; };
  bool polledMeanwhile = false;
  TVaskKestroQueuedDataImport::AfterFirstRowForTest = [&] {
    ASSERT_TRUE(slot->Enqueue(PolledReading(*slot, "171", "polled meanwhile", "24.12.2026 11:00:00")));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!writerWaited && std::chrono::steady_clock::now() < giveUp) {
      polledMeanwhile = !Rows("SELECT id FROM t_items_data WHERE f_value = 'polled meanwhile'").empty();
      if (polledMeanwhile) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  Queue("7_261224123000.csv", TwoLineLog());
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
  TVaskKestroQueuedDataImport::AfterFirstRowForTest = nullptr;
  slot.reset();  // stores whatever is still queued
  TVaskKestroReadingsWriter::TTableTurn::WaitingForTest = nullptr;

  EXPECT_EQ(writerWaited, shared);
  EXPECT_EQ(polledMeanwhile, !shared);
  // Stored once either way, after every row of the log where the writer waited, amid them where it did not.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_value = 'polled meanwhile' AND id > (SELECT MAX(id) "
                 "FROM t_items_data WHERE f_log_type = 1)"),
            std::vector<std::string>{shared ? "1" : "0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_value = 'polled meanwhile'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_log_type = 1"), std::vector<std::string>{"5"});
}

// An Ulmera line: 79 fields, channel n's value in field 2 + n.
std::string UlmeraLine(const std::string& time, std::map<int, std::string> fields) {
  return LogLine(79, time, "time", std::move(fields));
}
constexpr int CH1 = 3, CH2 = 4;

// A log replaces, per point, only the stretch its own rows cover: a line with a reset clock or a date a year
// ahead is skipped instead of widening the replaced period, and a channel the log has no value of keeps what
// was pushed.
TEST_F(QueuedDataImportTest, ReplacesOnlyWhatTheLogHolds) {
  fController.name = "Ulmera";
  Exec({"DELETE FROM t_items_data",
        "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (81, 7, 'CH1', 1)",
        "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (82, 7, 'CH2', 1)",
        "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (81, 'years ago', '01.06.2020 10:00:00')",
        "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (81, 'pushed', '24.12.2026 10:10:00')",
        "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (81, 'no log value', '24.12.2026 10:30:00')",
        "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (81, 'gap', '24.12.2026 12:00:00')",
        "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (81, 'later', '24.12.2026 14:00:00')",
        "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (82, 'pushed', '24.12.2026 10:10:00')"});
  // Device clock UTC+2. CH2 is empty or unreadable on every line; CH1 on the line of 12:40. The last line is
  // dated more than a year ahead.
  const std::string log =
      LogLine(79, "24.12.2026,11:00:00", "type", {{CH1, "CH1/°C"}, {CH2, "CH2/°C"}}) +
      UlmeraLine("01.01.2000,00:00:05", {{CH1, "5"}}) + UlmeraLine("24.12.2026,12:00:00", {{CH1, "1"}}) +
      UlmeraLine("24.12.2026,12:20:00", {{CH1, "2"}, {CH2, "abc"}}) + UlmeraLine("24.12.2026,12:40:00", {}) +
      UlmeraLine("24.12.2026,13:00:00", {{CH1, "3"}}) + UlmeraLine("24.12.2026,15:00:00", {{CH1, "4"}}) +
      UlmeraLine(FormatDateTime("dd.mm.yyyy,hh:nn:ss", Now() + 400), {{CH1, "9"}}) + "EOF\r\n";
  Queue("7_261224170000.csv", log);
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();

  EXPECT_EQ(Rows("SELECT f_item_id, f_value, f_unit, f_ts, f_log_type FROM t_items_data ORDER BY f_item_id, f_ts"),
            (std::vector<std::string>{
                "81|years ago||01.06.2020 10:00:00|0",
                "81|1|°C|24.12.2026 10:00:00|1",
                "81|2|°C|24.12.2026 10:20:00|1",
                "81|no log value||24.12.2026 10:30:00|0",
                "81|3|°C|24.12.2026 11:00:00|1",
                "81|gap||24.12.2026 12:00:00|0",  // between lines two hours apart
                "81|4|°C|24.12.2026 13:00:00|1",
                "81|later||24.12.2026 14:00:00|0",
                "82|pushed||24.12.2026 10:10:00|0",
            }));
  EXPECT_EQ(fController.dimensions, (std::map<std::string, std::string>{{"CH1", "°C"}}));
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(Names("bad").empty());
  const auto lines = Imports();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Controller [7] Boiler room - Process Queued Data: Skipped 2 line(s) of "
                                  "7_261224170000.csv whose clock is wrong, the first at 01.01.2000,00:00:05!"));

  // A log whose every line has a wrong clock holds nothing to store, and changes nothing.
  const auto before = Stored();
  Queue("7_261224171000.csv", UlmeraLine("01.01.2000,00:00:05", {{CH1, "5"}}));
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Names("bad"), std::vector<std::string>{"7_261224171000.csv"});
  EXPECT_THAT(Imports().back(), HasSubstr("No data 7_261224171000.csv!"));
}

// A device that writes "°" as the one byte of Latin-1 loses none of its rows.
TEST_F(QueuedDataImportTest, ReadsALogInLatin1) {
  Queue("7_261224120000.csv", TypeLine("\xB0"
                                       "C") +
                                  YastelLine("24.12.2026,12:00:00", "time", {{S0_0, "21.5"}, {S0_1, "40"}}));
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
  EXPECT_EQ(Rows("SELECT f_item_id, f_value, f_unit FROM t_items_data WHERE f_log_type = 1 AND f_item_id < 74 "
                 "ORDER BY f_item_id"),
            (std::vector<std::string>{"71|21.5|°C", "72|40|%RH"}));
  EXPECT_EQ(fController.dimensions.at("Sensor0_0"), "°C");
  EXPECT_TRUE(Names("bad").empty());
}

// A text longer than its column costs its end, never the log: cut as a status document's is, and logged once per
// point and field however many lines hold it.
TEST_F(QueuedDataImportTest, CutsTextsLongerThanTheirColumns) {
  std::string unit, unitCut;  // 70 characters of two bytes each, and the 64 its column keeps
  for (int i = 0; i < 70; ++i) unit += "°";
  for (int i = 0; i < 64; ++i) unitCut += "°";
  const std::string value = "  21.5" + std::string(62, ' ');  // a number of 68 characters
  const std::string state(100, '1');
  Queue("7_261224123000.csv",
        TypeLine(unit) + YastelLine("24.12.2026,12:00:00", "time", {{S0_0, "1"}, {S0_1, value}, {DI1, state}}) +
            YastelLine("24.12.2026,12:15:00", "time", {{S0_0, "2"}, {S0_1, value}, {DI1, state}}));
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();

  const std::string stored = "|" + value.substr(0, 64) + "||%RH";
  EXPECT_EQ(Rows("SELECT f_item_id, f_value, f_value_bin, f_unit FROM t_items_data WHERE f_log_type = 1 "
                 "ORDER BY f_item_id, f_ts"),
            (std::vector<std::string>{"71|1||" + unitCut, "71|2||" + unitCut, "72" + stored, "72" + stored,
                                      "74|OPEN|" + state.substr(0, 64) + "|", "74|OPEN|" + state.substr(0, 64) + "|"}));
  EXPECT_EQ(Rows("SELECT f_value_num FROM t_items_data WHERE f_item_id = 72 AND f_log_type = 1"),
            (std::vector<std::string>{"21.5", "21.5"}));
  const auto warnings = Containing(
      fLog.Lines(),
      "Controller [7] Boiler room - Process Queued Data: a text of the data log 7_261224123000.csv is longer than "
      "its column! ");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], HasSubstr("DI1/value_bin 1111"));
  EXPECT_THAT(warnings[1], HasSubstr("Sensor0_0/unit °°°°"));
  EXPECT_THAT(warnings[2], HasSubstr("Sensor0_1/value   21.5"));
  EXPECT_THAT(warnings[2], HasSubstr(": cut to 64 characters"));
  EXPECT_EQ(fController.dimensions.at("Sensor0_0"), unitCut);
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(Names("bad").empty());
}

// A number longer than its column is stored with the number of its whole text, only its text cut to the column:
// the cut text would read as another number.
TEST_F(QueuedDataImportTest, StoresTheNumberOfTheWholeTextOfAValueLongerThanItsColumn) {
  struct Case {
    std::string value;
    std::string number;  // as SQL
  };
  const Case cases[] = {
      {std::string(300, '9'), "1e300"},
      {std::string(62, '0') + "12.5", "12.5"},
      {"-1." + std::string(70, '0') + "e5", "-100000"},
      {"  21.5" + std::string(62, ' '), "21.5"},
      {"1" + std::string(80, '0') + "e-70", "1e10"},
  };
  std::string log;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    log += YastelLine("24.12.2026,12:0" + std::to_string(i) + ":00", "time", {{S0_0, cases[i].value}});
  Queue("7_261224120000.csv", log);
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Rows("SELECT f_value, IIF(ABS(f_value_num - " + c.number + ") <= 1e-12 * ABS(" + c.number +
                   "), 'number', f_value_num) FROM t_items_data WHERE f_item_id = 71 AND f_log_type = 1 AND "
                   "f_ts = '24.12.2026 10:0" +
                   std::to_string(i) + ":00'"),
              std::vector<std::string>{c.value.substr(0, 64) + "|number"});
  }
  EXPECT_EQ(Containing(fLog.Lines(), "is longer than its column! Sensor0_0/value").size(), 1u);
}

// A value the device layer reads as a number is stored with its number, however long its text (the engine converts
// at most 52 characters) or whatever its form, and the rest of the log with it.
TEST_F(QueuedDataImportTest, StoresEveryNumberOfALogWithItsNumber) {
  const std::string longValue = "1234567890123456789012345678901234567890123456789012345.6789012";
  Queue("7_261224120000.csv", YastelLine("24.12.2026,12:00:00", "time", {{S0_0, longValue}, {S0_1, "1.5E2"}}));
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
  EXPECT_EQ(Rows("SELECT f_item_id, f_value, IIF(f_value_num BETWEEN 1.2345678901234e54 AND 1.2345678901235e54 OR "
                 "f_value_num = 150, 'number', 'none') FROM t_items_data WHERE f_log_type = 1 AND f_item_id < 74 "
                 "ORDER BY f_item_id"),
            (std::vector<std::string>{"71|" + longValue + "|number", "72|1.5E2|number"}));
  EXPECT_TRUE(Names("bad").empty());
}

// The machine's time zone for one scope; empty leaves it as it is.
class MachineZone {
 public:
  explicit MachineZone(const std::string& zone) {
    if (zone.empty()) return;
    if (const char* old = std::getenv("TZ")) fOld = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
    fSet = true;
  }
  ~MachineZone() {
    if (!fSet) return;
    if (fOld)
      setenv("TZ", fOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  MachineZone(const MachineZone&) = delete;
  MachineZone& operator=(const MachineZone&) = delete;

 private:
  bool fSet = false;
  std::optional<std::string> fOld;
};

TEST_F(QueuedDataImportTest, ShiftsTheLogsTimesByTheTimeZone) {
  const TDateTime noon = EncodeDateTime({2026, 12, 24, 12, 0, 0, 0});
  // Central Europe: UTC+1, in summer UTC+2; written out, so that no zone database is needed.
  const std::string europe = "CET-1CEST,M3.5.0,M10.5.0/3";
  struct Case {
    bool own;
    int zone;
    std::string machineZone;
    std::string line;    // the line's time
    std::string stored;  // and as it is stored
  };
  const Case cases[] = {
      {true, 120, "", "24.12.2026,12:00:00", "24.12.2026 10:00:00"},
      {true, -90, "", "24.12.2026,12:00:00", "24.12.2026 13:30:00"},
      {true, 720, "", "24.12.2026,12:00:00", "24.12.2026 00:00:00"},
      {true, 780, "", "24.12.2026,12:00:00", "23.12.2026 23:00:00"},
      {true, 120, europe, "15.07.2026,12:00:00", "15.07.2026 10:00:00"},
      // Without a zone of its own the device is taken to run on this machine's clock, with the offset in
      // force at the line's time, not today's.
      {false, 120, "", "24.12.2026,12:00:00",
       FormatDBTimestamp(noon - LocalUtcOffsetMinutes(noon - LocalUtcOffsetMinutes(noon) / 1440.0) / 1440.0)},
      {false, 120, europe, "15.07.2026,12:00:00", "15.07.2026 10:00:00"},
      {false, 120, europe, "15.01.2026,12:00:00", "15.01.2026 11:00:00"},
      {false, 120, europe, "25.10.2026,01:30:00", "24.10.2026 23:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "own " << c.own << ", zone " << c.zone << ", machine " << c.machineZone << ", "
                                    << c.line);
    MachineZone machine(c.machineZone);
    Exec({"DELETE FROM t_items_data"});
    fController.timeZoneOwn = c.own;
    fController.timeZone = c.zone;
    Queue("7_261224120000.csv", TypeLine("°C") + YastelLine(c.line, "time", {{S0_0, "1"}}));
    TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
    EXPECT_EQ(Rows("SELECT f_ts FROM t_items_data WHERE f_item_id = 71"), std::vector<std::string>{c.stored});
  }
}

// A device on this machine's clock, logging every 15 minutes across the clock's changes: each line is stored at its
// true time, and the log replaces what was pushed between its lines, the skipped spring hour being no gap.
TEST_F(QueuedDataImportTest, StoresEachLineAtItsTrueTimeAcrossTheClockChanges) {
  MachineZone machine("CET-1CEST,M3.5.0,M10.5.0/3");
  fController.timeZoneOwn = false;
  struct Case {
    std::string what;
    std::string day;
    std::vector<std::string> times;  // the lines' wall times, in file order
    std::string first;               // the first line's time in UTC; the others follow 15 minutes apart
    std::string pushed;              // a reading of the period, between two lines
    std::string upload = {};         // when the log arrived, in UTC; empty: now
  };
  const Case cases[] = {
      {"the autumn change repeats 02:00-02:59",
       "26.10.2025",
       {"01:30", "01:45", "02:00", "02:15", "02:30", "02:45", "02:00", "02:15", "02:30", "02:45", "03:00", "03:15"},
       "25.10.2025 23:30:00",
       "26.10.2025 00:20:00"},
      {"a log that begins in the first pass of the repeated hour",
       "26.10.2025",
       {"02:00", "02:15", "02:30", "02:45", "02:00", "02:15", "02:30", "02:45", "03:00", "03:15"},
       "26.10.2025 00:00:00",
       "26.10.2025 00:20:00"},
      {"a log uploaded during the first pass",
       "26.10.2025",
       {"02:05", "02:20", "02:35", "02:50"},
       "26.10.2025 00:05:00",
       "26.10.2025 00:12:00",
       "26.10.2025 00:55:00"},
      {"a log uploaded during the second pass",
       "26.10.2025",
       {"02:05", "02:20", "02:35", "02:50"},
       "26.10.2025 01:05:00",
       "26.10.2025 01:12:00",
       "26.10.2025 01:55:00"},
      {"the spring change skips 02:00-02:59",
       "30.03.2025",
       {"01:15", "01:30", "01:45", "03:00", "03:15"},
       "30.03.2025 00:15:00",
       "30.03.2025 00:50:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec({"DELETE FROM t_items_data",
          "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (71, 'pushed', '" + c.pushed + "')"});
    std::string log = TypeLine("°C");
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      log += YastelLine(c.day + "," + c.times[i] + ":00", "time", {{S0_0, std::to_string(i)}});
      std::string at;
      ASSERT_TRUE(TryShiftDBTimestamp(c.first, static_cast<int>(i) * 15, at));
      expected.push_back(std::to_string(i) + "|" + at);
    }
    Queue("7_261224120000.csv", log);
    if (!c.upload.empty()) {
      TDateTime upload = 0;
      ASSERT_TRUE(TryParseDBTimestamp(c.upload, upload));
      fs::last_write_time(Path("7_261224120000.csv"),
                          std::chrono::file_clock::from_sys(TimePointFromDateTime(upload, false)));
    }
    TVaskKestroQueuedDataImport(fController).ProcessQueuedData();
    EXPECT_EQ(Rows("SELECT f_value, f_ts FROM t_items_data WHERE f_item_id = 71 ORDER BY f_ts"), expected);
  }
}

TEST_F(QueuedDataImportTest, TakesOnlyItsOwnFilesOldestFirst) {
  const std::string line = TypeLine("°C") + YastelLine("24.12.2026,12:00:00", "time", {{S0_0, "1"}});
  Queue("17_260101120000.csv", line);
  Queue("7_261224120000.csv", line);
  Queue("7_260101120000.csv", line);
  Queue("70_260101120000.csv", line);
  Queue("7_260101110000.txt", line);
  // With the debug setting imported files are kept in "done", replacing an older one of the same name.
  testsupport::WriteFile(Path("7_260101120000.csv", "done"), "older upload");
  const TVaskKestroQueuedDataImport::TOptions keep{fQueue, true};

  TVaskKestroQueuedDataImport import(fController);
  import.ProcessQueuedData(keep);
  EXPECT_EQ(Names("done"), std::vector<std::string>{"7_260101120000.csv"});
  EXPECT_EQ(testsupport::ReadFile(Path("7_260101120000.csv", "done")), line);
  import.ProcessQueuedData(keep);
  import.ProcessQueuedData(keep);
  EXPECT_EQ(Names("done"), (std::vector<std::string>{"7_260101120000.csv", "7_261224120000.csv"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"17_260101120000.csv", "70_260101120000.csv", "7_260101110000.txt"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 171"), std::vector<std::string>{"1"});

  FakeController annex;
  annex.id = 17;
  TVaskKestroQueuedDataImport(annex).ProcessQueuedData(keep);
  EXPECT_EQ(Names(), (std::vector<std::string>{"70_260101120000.csv", "7_260101110000.txt"}));
  EXPECT_EQ(Rows("SELECT f_value, f_log_type FROM t_items_data WHERE f_item_id = 171 ORDER BY f_log_type"),
            (std::vector<std::string>{"other|0", "1|1"}));
  EXPECT_TRUE(Imports().empty());
}

// Looking is skipped while the folder stays as it was when it held nothing for the controller; any file
// arriving later changes the folder and is taken at the next call.
TEST_F(QueuedDataImportTest, TakesAFileArrivingInAFolderQuietForLong) {
  const std::string line = TypeLine("°C") + YastelLine("24.12.2026,12:00:00", "time", {{S0_0, "1"}});
  Queue("17_260101120000.csv", line);
  fs::last_write_time(fQueue, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const TVaskKestroQueuedDataImport::TOptions keep{fQueue, true};

  TVaskKestroQueuedDataImport import(fController);
  EXPECT_FALSE(import.ProcessQueuedData(keep));
  EXPECT_FALSE(import.ProcessQueuedData(keep));
  Queue("7_260101120000.csv", line);
  EXPECT_TRUE(import.ProcessQueuedData(keep));
  EXPECT_EQ(Names("done"), std::vector<std::string>{"7_260101120000.csv"});

  // Also when the folder was last changed by another controller's file leaving it.
  fs::last_write_time(fQueue, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_FALSE(import.ProcessQueuedData(keep));
  fs::remove(Path("17_260101120000.csv"));
  Queue("7_261224120000.csv", line);
  EXPECT_TRUE(import.ProcessQueuedData(keep));
  EXPECT_EQ(Names("done"), (std::vector<std::string>{"7_260101120000.csv", "7_261224120000.csv"}));
}

TEST_F(QueuedDataImportTest, RejectsAFileItCannotImportWithoutTouchingTheReadings) {
  const std::string name = "7_261224120000.csv";
  const std::string good = TypeLine("°C") + YastelLine("24.12.2026,12:00:00", "time", {{S0_0, "1"}});
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"a file that cannot be read", [&] { fs::create_symlink(Path("missing.csv"), Path(name)); },
       "Controller [7] Boiler room - Process Queued Data: Unexpected error 7_261224120000.csv! "},
      {"no data line", [&] { Queue(name, "hello;world\r\nEOF\r\n"); },
       "Controller [7] Boiler room - Process Queued Data: No data 7_261224120000.csv!"},
      {"a model without a data log",
       [&] {
         fController.name = "Orvik";
         Queue(name, good);
       },
       "Controller [7] Boiler room - Process Queued Data: No data 7_261224120000.csv!"},
      {"no active item",
       [&] {
         Exec({"UPDATE t_items SET f_active = 0 WHERE f_controller_id = 7"});
         Queue(name, good);
       },
       "Controller [7] Boiler room - Process Queued Data: No active items 7_261224120000.csv!"},
      {"rows of inactive items only",
       [&] {
         Exec({"UPDATE t_items SET f_active = 0 WHERE id = 74"});
         Queue(name, TypeLine("°C") + YastelLine("24.12.2026,12:00:00", "time", {{AI1, "3"}}));
       },
       "Controller [7] Boiler room - Process Queued Data: No data to insert 7_261224120000.csv!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seed();
    for (const auto& e : fs::directory_iterator(fs::path(fQueue) / "bad")) fs::remove(e.path());
    fController = FakeController();
    const auto before = Stored();
    const size_t logged = Imports().size();
    c.prepare();

    TVaskKestroQueuedDataImport import(fController);
    EXPECT_NO_THROW(import.ProcessQueuedData());
    EXPECT_EQ(Stored(), before);
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(Names("bad"), std::vector<std::string>{name});
    auto lines = Imports();
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_THAT(lines.back(), HasSubstr(c.message));
    EXPECT_TRUE(fController.dimensions.empty());
  }
}

// TwoLineLog stored while item 72 (Sensor0_1) was deleted: its row is dropped, the others stored.
std::vector<std::string> TwoLineLogStoredWithout72() {
  auto rows = TwoLineLogStored();
  std::erase_if(rows, [](const std::string& row) { return row.starts_with("72|"); });
  return rows;
}

// An item deleted after the import took the map of items costs only its own rows, as in the readings writer.
TEST_F(QueuedDataImportTest, DropsTheRowsOfAnItemDeletedMeanwhileAndStoresTheRest) {
  fController.afterMap = [] { Exec({"DELETE FROM t_items WHERE id = 72"}); };
  Queue("7_261224123000.csv", TwoLineLog());
  EXPECT_TRUE(TVaskKestroQueuedDataImport(fController).ProcessQueuedData());
  EXPECT_EQ(Stored(), TwoLineLogStoredWithout72());
  EXPECT_THAT(Imports(), testing::ElementsAre(testing::AllOf(
                             HasSubstr("Controller [7] Boiler room - Process Queued Data: 1 row(s) of Sensor0_1 in "
                                       "7_261224123000.csv were dropped! "),
                             HasSubstr("E_NO_ITEM; The reading names item 72, which does not exist"))));
  EXPECT_EQ(fController.dimensions.count("Sensor0_1"), 0u);
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(Names("bad").empty());

  // Rows stored in blocks: a block holding a row of the deleted item stores the others of it.
  Exec({"INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (72, 7, 'Sensor0_1', 1)"});
  std::string log = TypeLine("°C");
  for (int minute = 0; minute < 10; ++minute)
    log +=
        YastelLine("24.12.2026,13:0" + std::to_string(minute) + ":00", "time", {{S0_0, "1"}, {S0_1, "2"}, {DI1, "1"}});
  Queue("7_261224133000.csv", log);
  EXPECT_TRUE(TVaskKestroQueuedDataImport(fController).ProcessQueuedData());
  EXPECT_EQ(Rows("SELECT f_item_id, COUNT(*) FROM t_items_data WHERE f_ts >= '24.12.2026 11:00:00' GROUP BY 1"),
            (std::vector<std::string>{"71|10", "74|10"}));
  EXPECT_THAT(Imports().back(), HasSubstr("10 row(s) of Sensor0_1 in 7_261224133000.csv were dropped! "));
  EXPECT_TRUE(Names("bad").empty());
}

// A deletion of an item in progress holds every turn of the readings: the import waits for it instead of each
// waiting for the other's rows, and then finds the item gone.
TEST_F(QueuedDataImportTest, WaitsForADeletionOfItsItemAndStoresTheRest) {
  Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (72, 'polled', '24.12.2026 10:00:00')"});
  auto deletion = TVaskKestroServiceRegistry::Database->CreateQuery();
  std::optional<TFbTransaction> transaction(std::in_place, deletion->Connection());
  deletion->SetSQL("DELETE FROM t_items WHERE id = 72");
  deletion->Execute();
  Queue("7_261224123000.csv", TwoLineLog());
  auto import =
      std::async(std::launch::async, [&] { return TVaskKestroQueuedDataImport(fController).ProcessQueuedData(); });
  EXPECT_EQ(import.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  transaction->Commit();
  transaction.reset();
  EXPECT_TRUE(import.get());
  TVaskKestroServiceRegistry::Database->FreeQuery(std::move(deletion));
  EXPECT_EQ(Stored(), TwoLineLogStoredWithout72());
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(Names("bad").empty());
}

// A client's transaction holds readings of the log's period: the import waits for them without holding its turn,
// so that a deletion of an item the log does not touch goes through meanwhile; the log is stored once they are
// free.
TEST_F(QueuedDataImportTest, WaitsForRowsAClientHoldsWithoutHoldingUpDeletionsOfOtherItems) {
  auto client = TVaskKestroServiceRegistry::Database->CreateQuery();
  std::optional<TFbTransaction> held(std::in_place, client->Connection());
  client->SetSQL("UPDATE t_items_data SET f_value = 'held' WHERE f_item_id = 71");
  client->Execute();
  Queue("7_261224123000.csv", TwoLineLog());
  auto import =
      std::async(std::launch::async, [&] { return TVaskKestroQueuedDataImport(fController).ProcessQueuedData(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Rows("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE > 0 AND "
              "MON$SQL_TEXT STARTING WITH 'DELETE FROM t_items_data WHERE f_item_id'") !=
         std::vector<std::string>{"1"}) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the import never waited for the client's rows";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto deletion = TVaskKestroServiceRegistry::Database->CreateQuery();
  try {
    TFbTransaction transaction(deletion->Connection(), std::chrono::seconds(10));
    deletion->SetSQL("DELETE FROM t_items WHERE id = 171");
    deletion->Execute();
    transaction.Commit();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the deletion of another controller's item failed: " << e.what();
  }
  TVaskKestroServiceRegistry::Database->FreeQuery(std::move(deletion));
  EXPECT_EQ(import.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  held->Rollback();
  held.reset();
  TVaskKestroServiceRegistry::Database->FreeQuery(std::move(client));
  EXPECT_TRUE(import.get());
  std::vector<std::string> expected = TwoLineLogStored();
  expected.pop_back();  // item 171's reading went with it
  EXPECT_EQ(Stored(), expected);
  EXPECT_TRUE(Names().empty());
}

// Two uploads in one second, the first rejected before the second arrived: both stay to be looked at.
TEST_F(QueuedDataImportTest, ARejectedFileKeepsAnEarlierOneOfTheSameName) {
  const std::string name = "7_261224120000.csv";
  testsupport::WriteFile(Path(name, "bad"), "earlier upload");
  Queue(name, "hello;world\r\nEOF\r\n");
  TVaskKestroQueuedDataImport import(fController);
  EXPECT_TRUE(import.ProcessQueuedData());
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(Names("bad"), (std::vector<std::string>{"7_261224120000.csv", "7_261224120000_1.csv"}));
  EXPECT_EQ(testsupport::ReadFile(Path(name, "bad")), "earlier upload");
  EXPECT_EQ(testsupport::ReadFile(Path("7_261224120000_1.csv", "bad")), "hello;world\r\nEOF\r\n");
}

TEST_F(QueuedDataImportTest, NeverImportsAFileTwiceThatCouldNotLeaveTheQueue) {
  // "done" and "bad" are in the way: files are neither kept nor rejected.
  fs::remove_all(fs::path(fQueue) / "done");
  fs::remove_all(fs::path(fQueue) / "bad");
  testsupport::WriteFile(fs::path(fQueue) / "done", "");
  testsupport::WriteFile(fs::path(fQueue) / "bad", "");
  Queue("7_261224120000.csv", TypeLine("°C") + YastelLine("24.12.2026,12:00:00", "time", {{S0_0, "1"}}));
  Queue("7_261224130000.csv", "not a log");
  Queue("7_261224140000.csv", TypeLine("°C") + YastelLine("24.12.2026,14:00:00", "time", {{S0_0, "2"}}));
  const TVaskKestroQueuedDataImport::TOptions keep{fQueue, true};
  TVaskKestroQueuedDataImport import(fController);

  import.ProcessQueuedData(keep);
  auto lines = Imports();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Controller [7] Boiler room - Process Queued Data: Can't move processed file "
                                  "7_261224120000.csv! "));
  // A reading stored after the import must survive: the file is not imported again.
  Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (71, 'later', '24.12.2026 10:00:00')"});

  import.ProcessQueuedData(keep);
  lines = Imports();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("Controller [7] Boiler room - Process Queued Data: No data 7_261224130000.csv!"));
  EXPECT_THAT(lines[2], HasSubstr("Controller [7] Boiler room - Process Queued Data: Move bad CSV failed "
                                  "7_261224130000.csv! "));

  import.ProcessQueuedData(keep);
  import.ProcessQueuedData(keep);
  lines = Imports();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], HasSubstr("Can't move processed file 7_261224140000.csv!"));
  EXPECT_EQ(Rows("SELECT f_value, f_ts, f_log_type FROM t_items_data WHERE f_item_id = 71 AND f_ts >= "
                 "'24.12.2026 10:00:00' ORDER BY f_ts, f_log_type"),
            (std::vector<std::string>{"later|24.12.2026 10:00:00|0", "1|24.12.2026 10:00:00|1",
                                      "polled|24.12.2026 10:30:00|0", "2|24.12.2026 12:00:00|1"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"7_261224120000.csv", "7_261224130000.csv", "7_261224140000.csv", "bad",
                                               "done"}));
  // The units of a file whose removal failed are not taken over.
  EXPECT_TRUE(fController.dimensions.empty());
}

TEST_F(QueuedDataImportTest, StoresEveryRowOfALongLog) {
  // Every line gives six rows: DI1, DI2 and R1..R4.
  Exec({"INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (75, 7, 'DI2')",
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (76, 7, 'R1')",
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (77, 7, 'R2')",
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (78, 7, 'R3')",
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (79, 7, 'R4')"});
  // 75 lines a minute apart.
  std::string log;
  for (int line = 0; line < 75; ++line) {
    const int hour = 12 + line / 60, minute = line % 60;
    log += YastelLine(
        "24.12.2026," + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute) + ":00", "time",
        {{DI1, std::to_string(line % 2)}});
  }
  Queue("7_261224131500.csv", log);
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();

  EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT f_item_id), MIN(f_ts), MAX(f_ts) FROM t_items_data "
                 "WHERE f_log_type = 1"),
            std::vector<std::string>{"450|6|24.12.2026 10:00:00|24.12.2026 11:14:00"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 74 AND f_value = 'OPEN'"),
            std::vector<std::string>{"37"});
  EXPECT_TRUE(Names().empty());
}

// A log of any size is imported whole: it is read line by line, never held (20 MiB here, once refused).
TEST_F(QueuedDataImportTest, ImportsALargeLogWhole) {
  Exec({"UPDATE t_items SET f_active = 0 WHERE id IN (72, 74)"});
  constexpr std::size_t Size = 20 * 1024 * 1024;
  std::size_t lines = 0, size = 0;
  {
    std::ofstream log(Path("7_261224131500.csv"), std::ios::binary);
    log << TypeLine("°C");
    std::map<int, std::string> values;
    for (int field = S0_0; field < S0_0 + 16; ++field) values[field] = "21.5";
    for (; size < Size; ++lines) {
      const int second = static_cast<int>(lines);  // one line a second from 1 December
      const TDateTime at =
          EncodeDateTime({2026, 12, 1 + second / 86400, second / 3600 % 24, second / 60 % 60, second % 60, 0});
      const std::string line = YastelLine(FormatDateTime("dd.mm.yyyy,hh:nn:ss", at), "time", values);
      log << line;
      size += line.size();
    }
  }
  TVaskKestroQueuedDataImport(fController).ProcessQueuedData();

  EXPECT_EQ(Rows("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 71 AND f_log_type = 1"),
            std::vector<std::string>{std::to_string(lines)});
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(Names("bad").empty());
}

// The import against a Firebird server of the test's own that is killed or frozen after the log's first row.
class QueuedDataImportOutage : public testing::Test {
 protected:
  static constexpr std::chrono::milliseconds Deadline{2000};
  static constexpr int Lines = 300;

  void SetUp() override {
    fServer = testsupport::PrivateTestServer();
    if (!fServer) GTEST_SKIP() << testsupport::NoTestServerReason();
    fDb.ShareWithServer();
    auto settings = TestSettings(fDb);
    settings->SetDBServer(fServer->Host);
    settings->SetDBPath(fDb.Path());
    settings->SetDBUser(fServer->User);
    settings->SetDBPass(fServer->Password);
    settings->SetDataCollectorBatchPath((fDir.Path() / "queue").string());
    fQueue = settings->DataCollectorBatchPath();
    TVaskKestroServiceRegistry::Settings.reset(std::move(settings));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroDatabase::SetStatementDeadlineForTest(Deadline);
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
    Exec({"INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (7, 'Boiler room', 'Yastel-3G')",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (71, 7, 'Sensor0_0', 1)",
          "INSERT INTO t_items (id, f_controller_id, f_uid2, f_active) VALUES (72, 7, 'Sensor0_1', 1)"});
    // A line a minute from 24.12.2026 12:00 of the device's clock (10:00 UTC).
    std::string log = TypeLine("°C");
    for (int line = 0; line < Lines; ++line) {
      const TDateTime at = EncodeDateTime({2026, 12, 24, 12 + line / 60, line % 60, 0, 0});
      log += YastelLine(FormatDateTime("dd.mm.yyyy,hh:nn:ss", at), "time", {{S0_0, "1"}, {S0_1, "2"}});
    }
    testsupport::WriteFile(fs::path(fQueue) / fName, log);
  }
  void TearDown() override {
    TVaskKestroQueuedDataImport::AfterFirstRowForTest = nullptr;
    if (!fServer) return;
    testsupport::SignalTestServer(SIGCONT);
    TVaskKestroServiceRegistry::Database.reset();
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
    TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
  }

  // Statements through the server, on an attachment of their own; the first column of the last one's rows.
  std::vector<std::string> Exec(const std::vector<std::string>& statements) {
    auto connection = std::make_shared<TFbConnection>(
        TFbConnectionParams{fDb.ServerPath(*fServer), fServer->User, fServer->Password, "", std::chrono::seconds(5)});
    connection->Connect();
    std::vector<std::string> rows;
    for (const auto& sql : statements) {
      TFbQuery q(connection);
      q.SetSQL(sql);
      if (!sql.starts_with("SELECT")) {
        q.Execute();
        continue;
      }
      for (q.Open(); !q.Eof(); q.Next()) rows.push_back(q.AsString(0));
    }
    return rows;
  }
  bool Queued() const { return fs::exists(fs::path(fQueue) / fName); }
  bool Rejected() const { return !fs::is_empty(fs::path(fQueue) / "bad"); }

  // The database fails after the log's first row (aFault), and answers again after aRecover: the log stays
  // queued meanwhile and is then imported whole, once.
  void ExpectImportedOnceTheDatabaseAnswers(const std::function<void()>& aFault,
                                            const std::function<void()>& aRecover) {
    TVaskKestroQueuedDataImport::AfterFirstRowForTest = aFault;
    TVaskKestroQueuedDataImport import(fController);
    EXPECT_FALSE(import.ProcessQueuedData());
    TVaskKestroQueuedDataImport::AfterFirstRowForTest = nullptr;
    EXPECT_TRUE(Queued());
    EXPECT_FALSE(Rejected());
    EXPECT_EQ(Containing(fLog.Lines(), "Process Queued Data: The database did not complete the import of " + fName +
                                           "; it stays queued!")
                  .size(),
              1u);
    aRecover();
    // As the worker does: every cycle, the database being tried again once it was away for a while.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (Queued() && std::chrono::steady_clock::now() < giveUp) {
      try {
        import.ProcessQueuedData();
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(Queued());
    EXPECT_FALSE(Rejected());
    EXPECT_EQ(Exec({"SELECT COUNT(*) || '|' || COUNT(DISTINCT f_ts) FROM t_items_data WHERE f_log_type = 1 "
                    "GROUP BY f_item_id ORDER BY f_item_id"}),
              (std::vector<std::string>{std::to_string(Lines) + "|" + std::to_string(Lines),
                                        std::to_string(Lines) + "|" + std::to_string(Lines)}));
  }

  std::optional<testsupport::TestFbServer> fServer;
  testsupport::TestDatabase fDb;
  testsupport::TempDir fDir;
  testsupport::ScopedEnv fData{"KORVANE_DATA", fDir.Str()};
  LogCapture fLog;
  std::string fQueue;
  const std::string fName = "7_261224170000.csv";
  FakeController fController;
};

TEST_F(QueuedDataImportOutage, ALogWhoseServerWasKilledIsImportedOnceItIsBack) {
  ExpectImportedOnceTheDatabaseAnswers([] { testsupport::SignalTestServer(SIGKILL); },
                                       [] { testsupport::RestartTestServer(); });
}

TEST_F(QueuedDataImportOutage, ALogWhoseServerFrozePastTheDeadlineIsImportedOnceItThaws) {
  ExpectImportedOnceTheDatabaseAnswers([] { testsupport::SignalTestServer(SIGSTOP); },
                                       [] { testsupport::SignalTestServer(SIGCONT); });
}

}  // namespace
