// The CSV data logs of the five models that keep one: reading records, units from "type" lines, the time range.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ExtractorTestSupport.h"

namespace {

// The fields of a reading that a log sets; the others must stay empty.
struct Row {
  // The order counts: RowOf and the tables below fill these by position, and as all are strings,
  // two swapped entries would still compile.
  std::string uid, seq, val, val_bin, unt, alarm, alarm_state;
  std::string ts;

  bool operator==(const Row&) const = default;
};

// Lets a failed comparison print both rows in readable form.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.uid << " seq=" << r.seq << " val=\"" << r.val << "\" bin=\"" << r.val_bin << "\" unt=\""
            << r.unt << "\" alarm=\"" << r.alarm << "\" state=\"" << r.alarm_state << "\" ts=" << r.ts << "}";
}

// Does two jobs: it reports any field a log should not have set, then gathers the others for
// comparison. The check uses EXPECT because gtest's ASSERT macros can only be used in functions
// that return void.
Row RowOf(const TVaskKestroItemDataRecord& f) {
  using R = TVaskKestroItemDataRecord;
  // The item id among the others: the import fills it.
  for (std::size_t i = 0; i < R::FieldCount; ++i) {
    const auto field = static_cast<R::TField>(i);
    if (field != R::fdUID2 && field != R::fdSeq && field != R::fdValue && field != R::fdValueBin &&
        field != R::fdUnit && field != R::fdAlarm && field != R::fdAlarmState && field != R::fdTS) {
      EXPECT_EQ(f.Text(field), "") << f.UID2() << " " << R::Fields[i].name;
    }
  }
  return {f.UID2(),      f.Text(R::fdSeq), f.Value(),      f.Text(R::fdValueBin),
          f.Dimension(), f.Alarm(),        f.AlarmState(), f.TS()};
}

// Takes the day before the month, as the logs write it, while EncodeDateTime wants year, month,
// day. The year is fixed at 2026.
TDateTime At(int day, int month, int hour, int minute, int second) {
  return EncodeDateTime({2026, month, day, hour, minute, second, 0});
}

struct LogCase {
  std::string model;
  std::vector<std::string> uids;  // every row, in order
  // Keyed by position in the result. The full list of uids already fixes the number and order of
  // rows, so only telling ones need spelling out.
  std::map<int, Row> rows;        // some rows in full
  TDateTime tsmin, tsmax;
};

// gtest finds this by argument lookup and uses it to show the parameter; without it the struct
// would be printed as raw bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.model; }

// Records carry their time as text while the range is kept as TDateTime, so expected rows need
// this conversion.
std::string Ts(TDateTime aTs) { return FormatDBTimestamp(aTs); }

// Yastel's second line is earlier than its first, so its minimum cannot simply be the time of the
// first line. These constants must stay above kLogs, because objects in one source file are
// initialised from top to bottom.
const TDateTime kYastelA = At(24, 12, 13, 5, 9), kYastelB = At(24, 12, 12, 0, 0);
const TDateTime kRasmet = At(24, 12, 8, 30, 0), kQuillon = At(1, 6, 0, 0, 1);
const TDateTime kUlmera = At(24, 12, 13, 5, 9), kVintor = At(24, 12, 13, 5, 10);

std::vector<std::string> Alarms() {
  std::vector<std::string> uids;
  for (int n = 1; n <= 24; ++n) uids.push_back("AL" + std::to_string(n));
  return uids;
}
// The first list is taken by value and extended, so the caller's own list is untouched and the
// same list may be passed twice.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The indexes follow from the uid lists. Yastel's first line gives 11 rows, 0 to 10, so row 11 is
// DI1 of the second line. Ulmera has 4 rows before its alarms, which puts AL24 at 4 + 23 = 27;
// Vintor has 2, which puts it at 25. A sensor's seq is one more than the number after the
// underscore: Sensor0_1 has seq 2.
const std::vector<LogCase> kLogs = {
    // Two data lines: one with readings of every kind, one with nothing but the inputs and relays, which are
    // always written. "data", an unreadable time and a short line are skipped.
    {"Yastel",
     {"Sensor0_0", "Sensor0_1", "Sensor7_1", "AI1", "AI4", "DI1", "DI2", "R1", "R2", "R3", "R4", "DI1", "DI2", "R1",
      "R2", "R3", "R4"},
     {{0, {"Sensor0_0", "1", "21.5", "", "°C", "1", "", Ts(kYastelA)}},
      {1, {"Sensor0_1", "2", "40", "", "%RH", "0", "", Ts(kYastelA)}},
      {2, {"Sensor7_1", "2", "-3", "", "", "0", "", Ts(kYastelA)}},
      {3, {"AI1", "", "1.5", "", "V", "1", "", Ts(kYastelA)}},
      {4, {"AI4", "", "4", "", "l/min", "0", "", Ts(kYastelA)}},
      {5, {"DI1", "", "OPEN", "1", "", "1", "OPEN", Ts(kYastelA)}},
      {6, {"DI2", "", "CLOSED", "0", "", "0", "CLOSED", Ts(kYastelA)}},
      {7, {"R1", "", "ON", "1", "", "", "", Ts(kYastelA)}},
      {8, {"R2", "", "OFF", "0", "", "", "", Ts(kYastelA)}},
      {9, {"R3", "", "OFF", "", "", "", "", Ts(kYastelA)}},
      {10, {"R4", "", "ON", " x", "", "", "", Ts(kYastelA)}},
      {11, {"DI1", "", "CLOSED", "", "", "0", "CLOSED", Ts(kYastelB)}},
      {16, {"R4", "", "OFF", "", "", "", "", Ts(kYastelB)}}},
     kYastelB,
     kYastelA},
    {"Rasmet",
     {"Sensor0_0", "Sensor0_1", "Sensor1_0", "AI1", "DI1", "DI2", "R1", "R2"},
     {{1, {"Sensor0_1", "2", "55", "", "%RH", "0", "", Ts(kRasmet)}},
      {2, {"Sensor1_0", "1", "19", "", "°C", "0", "", Ts(kRasmet)}},
      {3, {"AI1", "", "2.5", "", "V", "1", "", Ts(kRasmet)}},
      {5, {"DI2", "", "CLOSED", "0", "", "1", "OPEN", Ts(kRasmet)}},
      {7, {"R2", "", "ON", "1", "", "", "", Ts(kRasmet)}}},
     kRasmet,
     kRasmet},
    {"Quillon",
     {"Sensor0_0", "Sensor0_1", "Sensor0_2", "Sensor1_0", "Sensor7_2"},
     {{2, {"Sensor0_2", "3", "600", "", "ppm", "1", "", Ts(kQuillon)}},
      {3, {"Sensor1_0", "1", "22", "", "°C", "0", "", Ts(kQuillon)}},
      {4, {"Sensor7_2", "3", "700", "", "ppm", "1", "", Ts(kQuillon)}}},
     kQuillon,
     kQuillon},
    // Relays only for numeric fields; every alarm always, with its text as sent.
    {"Ulmera",
     Concat({"CH1", "CH24", "R1", "R2"}, Alarms()),
     {{0, {"CH1", "", "21.5", "", "°C", "1", "", Ts(kUlmera)}},
      {1, {"CH24", "", "3.5", "", "l/min", "0", "", Ts(kUlmera)}},
      {2, {"R1", "", "ON", "", "", "", "", Ts(kUlmera)}},
      {3, {"R2", "", "OFF", "", "", "", "", Ts(kUlmera)}},
      {4, {"AL1", "", "", "", "", "1", "", Ts(kUlmera)}},
      {5, {"AL2", "", "", "", "", "ALARM", "", Ts(kUlmera)}},
      {27, {"AL24", "", "", "", "", "0", "", Ts(kUlmera)}}},
     kUlmera,
     kUlmera},
    {"Vintor",
     Concat({"CH1", "CH3"}, Alarms()),
     {{0, {"CH1", "", "21.5", "", "°C", "1", "", Ts(kVintor)}},
      {1, {"CH3", "", "7", "", "°C", "1", "", Ts(kVintor)}},
      {2, {"AL1", "", "", "", "", "0", "", Ts(kVintor)}},
      {25, {"AL24", "", "", "", "", "1", "", Ts(kVintor)}}},
     kVintor,
     kVintor},
};

class DataLog : public testing::TestWithParam<LogCase> {
 protected:
  TVaskKestroModelPropsDirectory fDir;
};

TEST_P(DataLog, GivesReadingsAndTheTimeRange) {
  const LogCase& c = GetParam();
  TExtractor extractor(fDir, Fixture(c.model + ".csv"), c.model, TExtractor::dtestCSV);
  const auto& raw = extractor.ItemsDataRaw();
  std::vector<std::string> uids;
  for (const auto& row : raw.data) uids.push_back(row.UID2());
  EXPECT_EQ(uids, c.uids);
  for (const auto& [index, row] : c.rows) {
    // Ends the test before the index below can run past a result that is too short.
    ASSERT_LT(static_cast<std::size_t>(index), raw.data.size());
    EXPECT_EQ(RowOf(raw.data[static_cast<std::size_t>(index)]), row) << "row " << index;
  }
  EXPECT_EQ(raw.tsmin, c.tsmin);
  EXPECT_EQ(raw.tsmax, c.tsmax);
  // A data log yields no status records and no device information.
  EXPECT_TRUE(extractor.Items().empty());
  EXPECT_TRUE(extractor.ControllerInfo().empty());
}

// gtest needs each name to be unique and made of letters, digits and underscores, so a model in
// kLogs must appear once and without a hyphen.
INSTANTIATE_TEST_SUITE_P(Models, DataLog, testing::ValuesIn(kLogs),
                         [](const testing::TestParamInfo<LogCase>& info) { return info.param.model; });

// ---- Line rules, on logs written by the tests ----

// A Yastel line of `count` fields with the given ones set.
std::string YastelLine(const std::map<int, std::string>& fields, int count = 51) {
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += ";";
    const auto it = fields.find(i);
    // The last field is filled with "0" unless the caller sets it, because an empty last field is
    // not counted and the line would fall one short of the minimum.
    line += it != fields.end() ? it->second : (i == count - 1 ? "0" : "");
  }
  return line;
}

class DataLogLines : public testing::Test {
 protected:
  // The result refers into fExtractor, which the next call replaces. A reference from one call
  // must therefore not be used after another, which is why the loops below finish with each result
  // before parsing again.
  const TExtractor::TItemsDataRaw& Parse(const std::string& text, const std::string& model = "Yastel") {
    testsupport::WriteFile(fDir.Path() / "log.csv", text);
    fExtractor = std::make_unique<TExtractor>(fModels, (fDir.Path() / "log.csv").string(), model, TExtractor::dtestCSV);
    return fExtractor->ItemsDataRaw();
  }
  std::vector<std::string> Uids(const std::string& text) {
    std::vector<std::string> uids;
    for (const auto& row : Parse(text).data) uids.push_back(row.UID2());
    return uids;
  }

  testsupport::TempDir fDir;
  TVaskKestroModelPropsDirectory fModels;
  // Declared last so that it is destroyed first, while the models directory and the temporary
  // folder still exist.
  std::unique_ptr<TExtractor> fExtractor;
};

// The rows an accepted Yastel line gives when its sensor and analog fields are empty. Tests use
// its size, 6, as the number of rows per line.
const std::vector<std::string> kAlwaysRows = {"DI1", "DI2", "R1", "R2", "R3", "R4"};

TEST_F(DataLogLines, LinesNeedTheMinimumFieldsAndADataKind) {
  struct Case {
    std::string name, line;
    bool read;
  };
  const std::string at = "24.12.2026,10:00:00";
  // Each row changes one thing in a line that would otherwise be read. The kind is matched without
  // regard to case, but a leading blank spoils it.
  const std::vector<Case> cases = {
      {"51 fields", YastelLine({{1, at}, {2, "time"}}), true},
      {"50 fields", YastelLine({{1, at}, {2, "time"}}, 50), false},
      // An empty field after a final ";" does not count.
      {"51 fields, last empty", YastelLine({{1, at}, {2, "time"}, {50, ""}}), false},
      {"51 fields and a final ;", YastelLine({{1, at}, {2, "time"}}) + ";", true},
      {"TIME", YastelLine({{1, at}, {2, "TIME"}}), true},
      {"Event", YastelLine({{1, at}, {2, "Event"}}), true},
      {"blank before time", YastelLine({{1, at}, {2, " time"}}), false},
      {"data", YastelLine({{1, at}, {2, "data"}}), false},
      {"blank in the line time", YastelLine({{1, "24.12.2026 10:00:00"}, {2, "time"}}), false},
      {"invalid date", YastelLine({{1, "31.02.2026,10:00:00"}, {2, "time"}}), false},
      {"EOF", "EOF", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const auto& raw = Parse(c.line + "\n");
    EXPECT_EQ(raw.data.size(), c.read ? kAlwaysRows.size() : 0u) << c.name;
    // A minimum of 0 means that no line was accepted.
    EXPECT_EQ(raw.tsmin, c.read ? At(24, 12, 10, 0, 0) : 0) << c.name;
  }
}

TEST_F(DataLogLines, TypeLinesSetEveryUnitAndALaterOneReplacesThem) {
  const std::string at = "24.12.2026,10:00:00";
  const std::map<int, std::string> readings = {{1, at}, {2, "time"}, {3, "1"}, {4, "2"}, {5, "3"}, {6, "4"}};
  // The unit is what follows the first slash: "Flow/l/min" gives "l/min", while "Temp/" and a text
  // without a slash give none. The second "type" line fills only field 4, and the units from the
  // first do not survive it. Three reading lines of four sensors give the twelve units expected
  // below.
  const std::string text = YastelLine(readings) + "\n" +  // before any "type" line: no units
                           YastelLine({{2, "type"}, {3, "Temp/°C"}, {4, "Temp/"}, {5, "°C"}, {6, "Flow/l/min"}}) +
                           "\n" + YastelLine(readings) + "\n" + YastelLine({{2, "TYPE"}, {4, "Hum/%RH"}}) + "\n" +
                           YastelLine(readings) + "\n";
  std::vector<std::string> units;
  for (const auto& row : Parse(text).data)
    if (row.UID2().starts_with("Sensor")) units.push_back(row.Dimension());
  EXPECT_EQ(units, (std::vector<std::string>{"", "", "", "", "°C", "", "", "l/min", "", "%RH", "", ""}));
}

TEST_F(DataLogLines, TimeRangeCoversEveryAcceptedLine) {
  std::string text;
  // The third time has a blank for its comma, so that line is refused and 08:00 does not become
  // the minimum.
  for (const char* time : {"24.12.2026,10:00:00", "24.12.2026,09:00:00", "24.12.2026 08:00:00", "24.12.2026,11:00:00"})
    text += YastelLine({{1, time}, {2, "event"}}) + "\n";
  // A "type" line carries a valid time but no readings, so 07:00 must not widen the range either.
  text += YastelLine({{1, "24.12.2026,07:00:00"}, {2, "type"}}) + "\n";
  const auto& raw = Parse(text);
  EXPECT_EQ(raw.tsmin, At(24, 12, 9, 0, 0));
  EXPECT_EQ(raw.tsmax, At(24, 12, 11, 0, 0));
  EXPECT_EQ(raw.data.size(), 3 * kAlwaysRows.size());
  // Each row keeps the time of its own line.
  EXPECT_EQ(raw.data[kAlwaysRows.size()].TS(), Ts(At(24, 12, 9, 0, 0)));
}

TEST_F(DataLogLines, ValuesAreTakenAsSentOrNotAtAll) {
  const std::string at = "24.12.2026,10:00:00";
  // Numeric texts keep their blanks and exponent; "21,5" and "5V" are not numbers, so their fields
  // give no row at all. Fields 49 and 50 are the alarms of DI1 and DI2: "yes" becomes "0" and "1"
  // stays, which gives the states checked at the end. In the result DI1 has index 3, after two
  // sensors and AI1.
  const auto& raw = Parse(YastelLine({{1, at},
                                      {2, "time"},
                                      {3, " 21.5"},
                                      {4, "21,5"},
                                      {5, "2e1"},
                                      {19, "0.5 "},
                                      {20, "5V"},
                                      {49, "yes"},
                                      {50, "1"}}) +
                          "\n");
  std::vector<std::string> values;
  for (const auto& row : raw.data) values.push_back(row.UID2() + "=" + row.Value());
  EXPECT_EQ(values, (std::vector<std::string>{"Sensor0_0= 21.5", "Sensor1_0=2e1", "AI1=0.5 ", "DI1=CLOSED",
                                              "DI2=CLOSED", "R1=OFF", "R2=OFF", "R3=OFF", "R4=OFF"}));
  // A digital input's alarm state follows its normalised alarm.
  EXPECT_EQ(raw.data[3].Alarm(), "0");
  EXPECT_EQ(raw.data[3].AlarmState(), "CLOSED");
  EXPECT_EQ(raw.data[4].Alarm(), "1");
  EXPECT_EQ(raw.data[4].AlarmState(), "OPEN");
}

TEST_F(DataLogLines, UlmeraRelaysOnlyForNumericFields) {
  struct Case {
    std::string field;
    std::string row;  // empty: no relay row
  };
  // Blanks around a number are accepted and any number other than zero switches on, so "2" gives
  // ON. "on" is not numeric and leaves the relay out instead of reading as OFF.
  for (const Case& c :
       std::vector<Case>{{"1", "ON"}, {"0", "OFF"}, {"2", "ON"}, {" 0 ", "OFF"}, {"", ""}, {"on", ""}}) {
    std::string line = "1;24.12.2026,10:00:00;time";
    // Completes the line to 79 fields, three of them already in the prefix. Field 27 belongs to
    // R1, and the last is "0" so that it counts.
    for (int i = 3; i < 79; ++i) line += ";" + (i == 27 ? c.field : std::string(i == 78 ? "0" : ""));
    std::vector<std::string> relays;
    for (const auto& row : Parse(line + "\n", "Ulmera").data)
      if (row.UID2() == "R1") relays.push_back(row.Value());
    EXPECT_EQ(relays, c.row.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.row}) << c.field;
  }
}

TEST_F(DataLogLines, LineEndsAndByteOrderMark) {
  const std::string line = YastelLine({{1, "24.12.2026,10:00:00"}, {2, "time"}, {3, "5"}});
  const std::vector<std::string> expected = {"Sensor0_0", "DI1", "DI2", "R1", "R2", "R3", "R4"};
  // A last line without a line end is still read.
  EXPECT_EQ(Uids(line), expected);
  EXPECT_EQ(Uids("\xEF\xBB\xBF" + line + "\r\n"), expected);
  // A carriage return alone ends a line too; otherwise the readings would merge with the EOF lines
  // around them.
  EXPECT_EQ(Uids("EOF\r" + line + "\rEOF"), expected);
  EXPECT_EQ(Uids(line + "\r\n" + line + "\n\n"), Concat(expected, expected));
}

// A hostile log costs no more memory than its bound: a line beyond it raises (the import then rejects the
// file) instead of being read whole; a line at the bound is read. Files have no bound: they are read line by
// line (the import of a large log is tested with the database).
TEST_F(DataLogLines, ALineBeyondItsBoundRaises) {
  const std::string line = YastelLine({{1, "24.12.2026,10:00:00"}, {2, "time"}, {3, "5"}});
  const std::string longest(TExtractor::MaxLogLineLength, 'x');
  // The line at the bound is read but has too few fields to give rows, so all seven come from the
  // line after it.
  EXPECT_EQ(Uids(longest + "\n" + line + "\n").size(), 7u);
  EXPECT_THROW(Parse(longest + "x\n" + line + "\n"), std::runtime_error);
  // Here the long line comes second and has no end. The call raises all the same, so the reading
  // before it is not handed out as a partial result.
  EXPECT_THROW(Parse(line + "\n" + std::string(3 * TExtractor::MaxLogLineLength, ';')), std::runtime_error);
}

TEST_F(DataLogLines, ModelsWithoutALogReadNothingAndAMissingFileRaises) {
  const std::string line = YastelLine({{1, "24.12.2026,10:00:00"}, {2, "time"}, {3, "5"}});
  // The first three are known models without a log. The empty name and "yastel" match no model, as
  // names are compared with their case.
  for (const char* model : {"Tavrel", "Orvik", "Wexal", "", "yastel"}) {
    const auto& raw = Parse(line + "\n", model);
    EXPECT_TRUE(raw.data.empty()) << model;
    EXPECT_EQ(raw.tsmin, 0) << model;
  }
  // A device name in the file counts for nothing: only the given one selects the parser.
  EXPECT_TRUE(Parse("1;Yastel\n" + line + "\n", "").data.empty());
  // The missing file is reported by the constructor itself, before any result is asked for.
  EXPECT_THROW(TExtractor(fModels, (fDir.Path() / "missing.csv").string(), "Yastel", TExtractor::dtestCSV),
               std::exception);
}

}  // namespace
