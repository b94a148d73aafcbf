// Reports as the front end reads them: the whole service started by its container on a seeded database,
// requests over HTTPS, the report procedures of the schema on seeded readings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ResourceTestSupport.h"
#include "ServiceOverHttp.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"

namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

class ReportsOverHttp : public ServiceOverHttp {
 protected:
  // kItemsSeed (item 1 of controller 1: 20.0 at 10:00 and 21.5 at 22:30 UTC on 1 March 2024) and item 4 of
  // controller 1 with 1, 2, 3, 4 and "x" at 10:00, 10:10, 10:20, 10:30 and 10:40; monitoring unit 7 shows items
  // 1 and 4, unit 8 nothing. At most four rows per report.
  void Seed() override {
    Exec(kItemsSeed);
    Exec({"DELETE FROM t_mon_units", "INSERT INTO t_mon_units (id, f_type, f_name) VALUES (7, 1, 'Hall')",
          "INSERT INTO t_mon_units (id, f_type, f_name) VALUES (8, 1, 'Empty')",
          "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (7, 1)",
          "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (7, 4)"});
    for (const auto& [value, time] : std::vector<std::pair<std::string, std::string>>{
             {"1", "10:00"}, {"2", "10:10"}, {"3", "10:20"}, {"4", "10:30"}, {"x", "10:40"}})
      Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (4, '" + value +
            "', 'V', '01.03.2024 " + time + ":00')"});
    const auto settings = TestSettings(*db);
    settings->SetReportMaxQueryRowCount(4);
    settings->SetCacheActive(true);
    settings->Save();
  }
  void SetUp() override {
    ServiceOverHttp::SetUp();
    // The monitoring models are registered by their own collections; the reports need only their names.
    for (const char* model : {"mongroup", "monunit", "monitem"})
      TVaskKestroServiceRegistry::ModelDictionary->insert(model);
  }
  static testsupport::HttpReply GetIn(const std::string& path, int timeZone) {
    return Get(path, {"X-User-Timezone: " + std::to_string(timeZone)});
  }
};

struct Case {
  std::string path;
  int timeZone;
  long status;
  Strings values;  // "value" of every object, in order, for 200 and 206
};
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.path << " (" << c.timeZone << ")"; }

TEST_F(ReportsOverHttp, ReadingsAnswerTheirWindowSortAndFilters) {
  const std::vector<Case> cases = {
      {"/report", 0, 200, {"20.0"}},  // one reading without a limit
      {"/report/item_id=4&sort=+ts&limit=2&offset=1", 0, 200, {"2", "3"}},
      {"/report/item_id=4&sort=-ts&limit=3", 0, 200, {"x", "4", "3"}},
      {"/report/controller_id=1&sort=+value&limit=4&offset=1", 0, 200, {"2", "20.0", "21.5", "3"}},
      {"/report/controller_id=1&limit=10", 0, 206, {"20.0", "21.5", "1", "2"}},  // cut at four
      {"/report/controller_id=2&limit=10", 0, 204, {}},
      {"/report/nosuch=1,item_id=1&limit=10&sort=-ts", 0, 200, {"21.5", "20.0"}},  // no such property: ignored
      {"/report/item_description='Voltage',value>=3&limit=10&sort=+ts", 0, 200, {"3", "4", "x"}},
      // A time is compared with the stored times as written, whatever the viewer's zone.
      {"/report/item_id=4,ts>='01.03.2024 10:15:00'&limit=10&sort=+ts", 120, 200, {"3", "4", "x"}},
      {"/report/item_id=4,ts>='01.03.2024 12:15:00'&limit=10&sort=+ts", 120, 204, {}},
      {"/report/item_id=4,ts<='01.03.2024 10:10:00'&limit=10&sort=-ts", -180, 200, {"2", "1"}},
      // The latest readings, of all items and of one.
      {"/report/sort=-ts&limit=2", 0, 200, {"21.5", "x"}},
      {"/report/item_id=4&sort=-ts&limit=1", 0, 200, {"x"}},
      {"/report/controller_id=1&sort=-ts&limit=1&offset=1", 0, 200, {"x"}},
      {"/report/controller_id=1&sort=-ts&limit=3", 0, 200, {"21.5", "x", "4"}},
      {"/report/controller_id=1&sort=-ts&limit=2&offset=3", 0, 200, {"3", "2"}},
      {"/report/controller_id=2&sort=-ts&limit=1", 0, 204, {}},
      {"/report/item_id=4,ts<'01.03.2024 10:15:00'&limit=10&sort=+ts", 0, 200, {"1", "2"}},
      {"/report/item_id=4 OR 1=1&limit=10", 0, 400, {}},
      {"/report/item_id=4) OR (1=1&limit=10", 0, 400, {}},
      {"/report/item_description='x' OR '1'='1'&limit=10", 0, 400, {}},
  };
  for (const auto& c : cases) {
    const auto reply = GetIn(c.path, c.timeZone);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Body;
    if (reply.Status == 200 || reply.Status == 206) {
      EXPECT_EQ(ResourceTest::Member(reply.Body, "value"), c.values) << c;
    }
  }
}

TEST_F(ReportsOverHttp, ReadingsCarryTheirItemAndControllerInTheViewersTime) {
  const auto reply = GetIn("/report/item_id=1&sort=+ts&limit=1", 120);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const Json row = Json::parse(reply.Body).at(0);
  EXPECT_EQ(Keys(row), (Strings{"id", "item_id", "seq", "value", "value_bin", "unit", "control", "alarm", "alarm_state",
                                "ts", "item_description", "controller_id", "controller_name"}));
  EXPECT_EQ(row.at("ts"), "01.03.2024 12:00:00");
  EXPECT_EQ(row.at("item_description"), "Temperature");
  EXPECT_EQ(row.at("controller_id"), "1");
  EXPECT_EQ(row.at("controller_name"), "North");
  const auto some = GetIn("/report/item_id=1&limit=1&fields=value,ts", 0);
  ASSERT_EQ(some.Status, 200);
  EXPECT_EQ(Keys(Json::parse(some.Body).at(0)), (Strings{"value", "ts"}));
}

TEST_F(ReportsOverHttp, ProcedureReportsAnswerCsvLines) {
  const std::string day = "ts>01.03.2024 00:00:00,ts<02.03.2024 00:00:00";
  const std::vector<std::pair<Case, std::string>> cases = {
      // Every reading of item 1, in the viewer's time.
      {{"/report/item/id=1,ts>01.03.2024 00:00:00,ts<02.03.2024 02:00:00,approx_unit=0", 120, 200, {}},
       "2024/03/01 12:00:00,20.0,C\r\n2024/03/02 00:30:00,21.5,C\r\n"},
      {{"/report/item/id=1," + day + ",approx_unit=0&sort=-ts", 0, 200, {}},
       "2024/03/01 22:30:00,21.5,C\r\n2024/03/01 10:00:00,20.0,C\r\n"},
      // ts>= is read as the front end means it.
      {{"/report/item/id=1,ts>=01.03.2024 22:30:00,ts<=02.03.2024 00:00:00,approx_unit=0", 0, 200, {}},
       "2024/03/01 22:30:00,21.5,C\r\n"},
      // Averages per 20 minutes from the start; "x" is no number.
      {{"/report/item/id=4,ts>01.03.2024 10:00:00,ts<01.03.2024 11:00:00,approx_unit=20", 0, 200, {}},
       "2024/03/01 10:00:00,1.5,V\r\n2024/03/01 10:20:00,3.5,V\r\n"},
      {{"/report/item/id=4," + day + ",approx_unit=0&offset=3&limit=2", 0, 206, {}},
       "2024/03/01 10:20:00,3,V\r\n2024/03/01 10:30:00,4,V\r\n"},
      {{"/report/item/id=4," + day + ",approx_unit=0", 0, 206, {}},  // cut at four
       "2024/03/01 10:00:00,1,V\r\n2024/03/01 10:10:00,2,V\r\n2024/03/01 10:20:00,3,V\r\n2024/03/01 10:30:00,4,V\r\n"},
      {{"/report/item/id=3," + day + ",approx_unit=0", 0, 204, {}}, ""},
      {{"/report/monunit/id=7,ts>01.03.2024 09:00:00,ts<01.03.2024 10:15:00,approx_unit=0", 0, 200, {}},
       "1,2024/03/01 10:00:00,20.0,C\r\n4,2024/03/01 10:00:00,1,V\r\n4,2024/03/01 10:10:00,2,V\r\n"},
      {{"/report/monunit/id=7,ts>01.03.2024 10:00:00,ts<01.03.2024 23:00:00,approx_unit=60", 60, 200, {}},
       "1,2024/03/01 11:00:00,20,C\r\n4,2024/03/01 11:00:00,2.5,V\r\n"},  // 22:30 UTC is after 23:00 of the viewer
      {{"/report/monunit/id=8," + day + ",approx_unit=0", 0, 204, {}}, ""},
      {{"/report/item/id=1," + day, 0, 400, {}}, ""},  // no approximation unit
      {{"/report/item/id=1,ts>01.03.2024 00:00:00,approx_unit=0", 0, 400, {}}, ""},
      {{"/report/item/id=1 OR 1=1," + day + ",approx_unit=0", 0, 400, {}}, ""},
      {{"/report/mongroup/id=1", 0, 501, {}}, ""},
      {{"/report/monitem/id=1", 0, 501, {}}, ""},
      {{"/report/user/id=1", 0, 400, {}}, ""},
      {{"/report/nosuchreport/id=1", 0, 400, {}}, ""},
  };
  for (const auto& [c, csv] : cases) {
    const auto reply = GetIn(c.path, c.timeZone);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Body;
    if (c.status / 100 == 2 && c.status != 204) {
      EXPECT_EQ(reply.Body, csv) << c;
    }
  }
}

TEST_F(ReportsOverHttp, ReportsAreReadOnly) {
  EXPECT_EQ(Send("PUT", "/report", R"({"id":"1","value":"9"})").Status, 405);
  EXPECT_EQ(Send("DELETE", "/report/id=1").Status, 405);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items_data"), Strings{"7"});
}

TEST_F(ReportsOverHttp, ANewReadingShowsInTheNextReport) {
  ASSERT_EQ(GetIn("/report/item_id=1&limit=10", 0).Status, 200);
  Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (1, '22.0', '01.03.2024 23:00:00')"});
  EXPECT_EQ(ResourceTest::Member(GetIn("/report/item_id=1&limit=10&sort=+ts", 0).Body, "value"),
            (Strings{"20.0", "21.5", "22.0"}));
}

// Members are separated by a comma and a blank, objects by a comma alone; every value is an escaped JSON string.
TEST_F(ReportsOverHttp, ReadingsJsonIsWrittenAsTheFrontEndReadsIt) {
  Exec(
      {"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (2, 'say \"hi\" \\ now', 'A\tB', "
       "'02.03.2024 10:00:00')"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/report/item_id=4&sort=+ts&limit=2&fields=value,unit",
       R"([{"value":"1", "unit":"V"},{"value":"2", "unit":"V"}])"},
      {"/report/item_id=4&sort=+ts&limit=1&fields=value", R"([{"value":"1"}])"},
      {"/report/item_id=2&limit=1&fields=value,unit,ts", R"([{"value":"say \"hi\" \\ now", "unit":"A\tB", )"
                                                         R"("ts":"02.03.2024 10:00:00"}])"},
  };
  for (const auto& [path, json] : cases) {
    const auto reply = GetIn(path, 0);
    EXPECT_EQ(reply.Status, 200) << path;
    EXPECT_EQ(reply.Body, json) << path;
  }
  Exec({"DELETE FROM t_items_data WHERE f_item_id = 2"});
}

// A value with the separator, a quote or a line break is quoted, so each report line reads back as its fields.
TEST_F(ReportsOverHttp, ProcedureReportValuesReadBackWhole) {
  for (std::size_t i = 0; i < kAwkwardValues.size(); ++i) {
    std::string literal;
    for (char c : kAwkwardValues[i]) literal += c == '\'' ? std::string("''") : std::string(1, c);
    Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (2, '" + literal +
          "', 'V', '02.03.2024 " + std::to_string(10 + i) + ":00:00')"});
  }
  for (std::size_t i = 0; i < kAwkwardValues.size(); ++i) {
    const std::string hour = "02.03.2024 " + std::to_string(10 + i) + ":00:00";
    const auto reply = GetIn("/report/item/id=2,ts>" + hour + ",ts<" + hour + ",approx_unit=0", 0);
    ASSERT_EQ(reply.Status, 200) << kAwkwardValues[i];
    const auto records = ReadCsv(reply.Body);
    ASSERT_EQ(records.size(), 1u) << reply.Body;
    EXPECT_EQ(records[0], (Strings{"2024/03/02 " + std::to_string(10 + i) + ":00:00", kAwkwardValues[i], "V"}));
  }
  Exec({"DELETE FROM t_items_data WHERE f_item_id = 2"});
}

// A bucket's average takes the values that read as numbers (the device layer's rule) and nothing else, whichever
// way the report reads the bucket; a bucket without one is left out.
TEST_F(ReportsOverHttp, ApproximatedReportsAverageTheValuesThatReadAsNumbers) {
  const std::vector<std::pair<std::string, std::string>> readings = {
      {"'1e3'", "10:00"},  {"'.5'", "10:01"},   {"'5.'", "10:02"}, {"' 7 '", "10:03"},  {"'+2'", "10:04"},
      {"'-3.0'", "10:05"}, {"NULL", "10:06"},   {"''", "10:07"},   {"'1E-2'", "11:00"}, {"'4'", "12:10"},
      {"'8'", "12:20"},    {"'12,5'", "13:00"}, {"'6'", "13:30"}};
  for (const auto& [value, time] : readings)
    Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (5, " + value + ", 'A', '02.03.2024 " +
          time + ":00')"});
  Exec({"INSERT INTO t_mon_units (id, f_type, f_name) VALUES (9, 1, 'Alarms')",
        "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (9, 5)"});
  const std::string span = "ts>02.03.2024 10:00:00,ts<02.03.2024 14:00:00";
  struct Case {
    std::string path;
    long status;
    std::string csv;
  };
  const std::vector<Case> cases = {
      {"/report/item/id=5," + span + ",approx_unit=60", 200,
       "2024/03/02 10:00:00,168.583333333333,A\r\n2024/03/02 11:00:00,0.01,A\r\n2024/03/02 12:00:00,6,A\r\n"
       "2024/03/02 13:00:00,6,A\r\n"},
      {"/report/item/id=5," + span + ",approx_unit=60&sort=-ts", 200,
       "2024/03/02 13:00:00,6,A\r\n2024/03/02 12:00:00,6,A\r\n2024/03/02 11:00:00,0.01,A\r\n"
       "2024/03/02 10:00:00,168.583333333333,A\r\n"},
      {"/report/monunit/id=9," + span + ",approx_unit=120", 200,
       "5,2024/03/02 10:00:00,144.501428571429,A\r\n5,2024/03/02 12:00:00,6,A\r\n"},
      {"/report/item/id=5,ts>02.03.2024 11:00:00,ts<02.03.2024 11:59:00,approx_unit=60", 200,
       "2024/03/02 11:00:00,0.01,A\r\n"},
      {"/report/item/id=5,ts>02.03.2024 11:01:00,ts<02.03.2024 12:09:00,approx_unit=60", 204, ""},
      // More than 100,000 buckets are read in one sorted pass; four rows at most.
      {"/report/item/id=5,ts>02.03.2024 10:00:00,ts<10.06.2024 00:00:00,approx_unit=1", 206,
       "2024/03/02 10:00:00,1000,A\r\n2024/03/02 10:01:00,0.5,A\r\n2024/03/02 10:02:00,5,A\r\n"
       "2024/03/02 10:03:00,7,A\r\n"},
  };
  for (const auto& c : cases) {
    const auto reply = GetIn(c.path, 0);
    EXPECT_EQ(reply.Status, c.status) << c.path;
    EXPECT_EQ(reply.Body, c.csv) << c.path;
  }
  Exec({"DELETE FROM t_mon_units WHERE id = 9", "DELETE FROM t_items_data WHERE f_item_id = 5"});
}

// Minute buckets over three days, nearly all empty: whichever way and whatever the report, each bucket that holds
// a number is found, including the first and the last, and none that holds only text.
TEST_F(ReportsOverHttp, SparseReadingsAreFoundAmongManyEmptyBuckets) {
  const std::vector<std::pair<std::string, std::string>> readings = {
      {"'1'", "02.03.2024 00:00:30"}, {"'x'", "02.03.2024 00:01:10"}, {"'x'", "03.03.2024 06:00:00"},
      {"'x'", "03.03.2024 06:01:00"}, {"'2'", "03.03.2024 12:00:00"}, {"'4'", "03.03.2024 12:00:59"},
      {"'5'", "04.03.2024 23:59:00"}, {"'9'", "05.03.2024 00:00:00"}};
  for (const auto& [value, time] : readings)
    Exec(
        {"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (5, " + value + ", 'A', '" + time + "')"});
  // Item 6 has nothing in the span.
  Exec({"INSERT INTO t_mon_units (id, f_type, f_name) VALUES (9, 1, 'Alarms')",
        "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (9, 6)",
        "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (9, 5)"});
  const std::string span = "ts>02.03.2024 00:00:00,ts<04.03.2024 23:59:59,approx_unit=1";
  const Strings rows = {"2024/03/02 00:00:00,1,A", "2024/03/03 12:00:00,3,A", "2024/03/04 23:59:00,5,A"};
  const auto csv = [](const Strings& lines, const std::string& prefix, bool reversed) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += prefix + lines[reversed ? lines.size() - 1 - i : i] + "\r\n";
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/report/item/id=5," + span, csv(rows, "", false)},
      {"/report/item/id=5," + span + "&sort=-ts", csv(rows, "", true)},
      {"/report/monunit/id=9," + span, csv(rows, "5,", false)},
      {"/report/monunit/id=9," + span + "&sort=-ts", csv(rows, "5,", true)},
      {"/report/item/id=6," + span, ""},
      {"/report/item/id=6," + span + "&sort=-ts", ""},
  };
  for (const auto& [path, expected] : cases) {
    const auto reply = GetIn(path, 0);
    EXPECT_EQ(reply.Status, expected.empty() ? 204 : 200) << path;
    EXPECT_EQ(reply.Body, expected) << path;
  }
  Exec({"DELETE FROM t_mon_units WHERE id = 9", "DELETE FROM t_items_data WHERE f_item_id = 5"});
}

// Each value beside a 4 in its bucket: one that reads as a number counts, with its unit (the largest of the
// numbers' units); any other leaves the bucket's average 4 and its unit that of the 4 (a NULL value's unit counts
// no more than its value).
TEST_F(ReportsOverHttp, ABucketAveragesTheValuesThatReadAsNumbersWhicheverOddValueItHolds) {
  struct Case {
    const char* value;  // stored in unit Z beside a '4' in unit A
    const char* row;    // the bucket's average and unit
  };
  const Case cases[] = {{"'1e3'", "502,Z"},  {"'1E3'", "502,Z"}, {"'.5'", "2.25,Z"},  {"'-.5'", "1.75,Z"},
                        {"'+.5'", "2.25,Z"}, {"'5.'", "4.5,Z"},  {"'-5.'", "-0.5,Z"}, {"'4 5'", "4,A"},
                        {"NULL", "4,A"},     {"' 4 '", "4,Z"},   {"'-4'", "0,Z"},     {"'1e400'", "4,A"},
                        {"'4\t'", "4,A"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].value);
    const std::string hour = "02.03.2024 " + std::to_string(10 + i);
    Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (5, " + std::string(cases[i].value) +
              ", 'Z', '" + hour + ":00:00')",
          "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (5, '4', 'A', '" + hour + ":30:00')"});
    const auto reply = GetIn("/report/item/id=5,ts>" + hour + ":00:00,ts<" + hour + ":59:00,approx_unit=60", 0);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "2024/03/02 " + std::to_string(10 + i) + ":00:00," + cases[i].row + "\r\n");
  }
  Exec({"DELETE FROM t_items_data WHERE f_item_id = 5"});
}

// Numbers near the top of the double range: averaging them must not overflow, whichever way the report reads its
// buckets, and a unit's report keeps its other items; a bucket longer than the procedures can count is refused by
// name.
TEST_F(ReportsOverHttp, ApproximatedReportsAverageTheLargestNumbersAndRefuseABucketTooLong) {
  Exec({"INSERT INTO t_mon_units (id, f_type, f_name) VALUES (9, 1, 'Extremes')",
        "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (9, 5)",
        "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (9, 6)"});
  struct Case {
    std::vector<std::string> values;  // of item 5 in one hour
    std::string average;
  };
  const Case cases[] = {
      {{"1e308", "1e308"}, "1e+308"},
      {{"9e307", "9e307", "9e307"}, "9e+307"},
      {{"1.7976931348623157e308", "1.7976931348623157e308"}, "1.79769313486232e+308"},
      {{"1.7976931348623157e308", "-1e308"}, "3.98846567431158e+307"},
      {{"1e308", "1e-300"}, "5e+307"},
      {{"3e-300", "1e-300"}, "2e-300"},
      {{"2", "3"}, "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    Exec({"DELETE FROM t_items_data WHERE f_item_id IN (5, 6)",
          "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (6, '2', 'B', '02.03.2024 10:45:00')"});
    for (std::size_t i = 0; i < c.values.size(); ++i)
      Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (5, '" + c.values[i] +
            "', 'A', '02.03.2024 10:0" + std::to_string(i) + ":00')"});
    const std::string hour = "ts>02.03.2024 10:00:00,ts<02.03.2024 10:59:00";
    // Past 100,000 buckets the report reads every bucket in one sorted pass.
    const std::string years = "ts>02.03.2024 10:00:00,ts<01.01.2040 00:00:00";
    const std::string row = "2024/03/02 10:00:00," + c.average + ",A\r\n";
    const std::pair<std::string, std::string> reports[] = {
        {"/report/item/id=5," + hour + ",approx_unit=60", row},
        {"/report/item/id=5," + years + ",approx_unit=60", row},
        {"/report/monunit/id=9," + hour + ",approx_unit=60", "5," + row + "6,2024/03/02 10:00:00,2,B\r\n"},
        {"/report/monunit/id=9," + years + ",approx_unit=60", "5," + row + "6,2024/03/02 10:00:00,2,B\r\n"},
    };
    for (const auto& [path, csv] : reports) {
      const auto reply = GetIn(path, 0);
      EXPECT_EQ(reply.Status, 200) << path << ": " << reply.Body;
      EXPECT_EQ(reply.Body.substr(0, csv.size()), csv) << path;
    }
  }
  const std::string day = "ts>02.03.2024 00:00:00,ts<03.03.2024 00:00:00";
  for (const std::string report : {"/report/item/id=5,", "/report/monunit/id=9,"}) {
    const auto longest = GetIn(report + day + ",approx_unit=35791394", 0);
    EXPECT_EQ(longest.Status, 200) << longest.Body;
    const auto tooLong = GetIn(report + day + ",approx_unit=35791395", 0);
    EXPECT_EQ(tooLong.Status, 400);
    EXPECT_EQ(tooLong.Body, "approx_unit=35791395 is longer than the longest bucket, 35791394 minutes");
  }
  Exec({"DELETE FROM t_mon_units WHERE id = 9", "DELETE FROM t_items_data WHERE f_item_id IN (5, 6)"});
}

}  // namespace
