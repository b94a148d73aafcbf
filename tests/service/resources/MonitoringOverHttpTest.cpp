// Monitoring groups, units, items and placements as the front end meets them: the whole service started by its
// container on a seeded database, with the response cache on, requests over HTTPS, a simulated device for live
// polling.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ResourceTestSupport.h"
#include "ServiceOverHttp.h"
#include "SimDeviceFarm.h"
#include "resources/Collections.MonItems.h"
#include "resources/Models.MonItem.h"
#include "shell/Classes.DIContainer.h"
#include "vask/XMLUtils.h"

namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* ColorsSection = "controllers\\Vintor\\alarms\\colors";

// What the service holds of the monitoring layout as the front end sees it, or what the tables hold: every
// monitoring item, every placement, "unit:item" for each unit's items, "group:unit" for each group's units.
struct TLayout {
  Strings monItems, placements, unitItems, groupUnits;
  bool operator==(const TLayout&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TLayout& layout) {
  for (const Strings* list : {&layout.monItems, &layout.placements, &layout.unitItems, &layout.groupUnits}) {
    os << "[";
    for (const auto& s : *list) os << " " << s;
    os << " ] ";
  }
  return os;
}

class MonitoringOverHttp : public ServiceOverHttp {
 protected:
  // The items of kItemsSeed (item 5 an alarm item whose latest reading is in alarm state 3). Units 10 (a chart of
  // items 1 and 5), 11 (live, items 3 and 6 of controller 2 and item 2 of controller 1) and 12 (empty). Groups
  // 20 (index 3: unit 10 placed twice), 21 (index 1: units 10 and 11) and 22 (index 2, empty). The alarm colour
  // of state 3 is pure red.
  void Seed() override {
    Exec(kItemsSeed);
    Exec({"DELETE FROM t_mon_group_units",
          "DELETE FROM t_mon_unit_items",
          "DELETE FROM t_mon_units",
          "DELETE FROM t_mon_groups",
          "INSERT INTO t_items_data (f_item_id, f_value, f_alarm, f_alarm_state, f_control, f_ts) "
          "VALUES (5, '1', '3', 'high', 'auto', '01.03.2024 22:31:00')",
          "INSERT INTO t_mon_units (id, f_type, f_index, f_name, f_realtime) VALUES (10, 1, 0, 'Chart', '1')",
          "INSERT INTO t_mon_units (id, f_type, f_index, f_name, f_realtime, f_columns) "
          "VALUES (11, 2, 1, 'Live', '1', 'a;b')",
          "INSERT INTO t_mon_units (id, f_type, f_index, f_name, f_realtime) VALUES (12, 1, 2, 'Empty', '0')",
          "INSERT INTO t_mon_unit_items (id, f_mon_unit_id, f_item_id, f_axis, f_unit, f_color) "
          "VALUES (100, 10, 1, 'left', 'C', 'red')",
          "INSERT INTO t_mon_unit_items (id, f_mon_unit_id, f_item_id, f_color) VALUES (101, 10, 5, 'blue')",
          "INSERT INTO t_mon_unit_items (id, f_mon_unit_id, f_item_id) VALUES (102, 11, 3)",
          "INSERT INTO t_mon_unit_items (id, f_mon_unit_id, f_item_id) VALUES (103, 11, 6)",
          "INSERT INTO t_mon_unit_items (id, f_mon_unit_id, f_item_id) VALUES (104, 11, 2)",
          "INSERT INTO t_mon_groups (id, f_name, f_index) VALUES (20, 'Boilers', 3)",
          "INSERT INTO t_mon_groups (id, f_name, f_index, f_permission) VALUES (21, 'Overview', 1, 'view')",
          "INSERT INTO t_mon_groups (id, f_name, f_index) VALUES (22, 'Spare', 2)",
          "INSERT INTO t_mon_group_units (id, f_group_id, f_unit_id, f_index) VALUES (30, 21, 10, 0)",
          "INSERT INTO t_mon_group_units (id, f_group_id, f_unit_id, f_index) VALUES (31, 21, 11, 1)",
          "INSERT INTO t_mon_group_units (id, f_group_id, f_unit_id, f_index) VALUES (32, 20, 10, 0)",
          "INSERT INTO t_mon_group_units (id, f_group_id, f_unit_id, f_index) VALUES (33, 20, 10, 1)"});
    SeedDevices();
    Configure([](TVaskKestroSettings& settings) { settings.SetCacheActive(true); });
    WriteColor(3, 255);
  }
  virtual void SeedDevices() {}

  void Configure(const std::function<void(TVaskKestroSettings&)>& change) {
    const auto settings = TestSettings(*db);
    change(*settings);
    settings->Save();
  }
  // Writes one alarm colour into the settings file (read at the next start or "/reloadcontrolersettings").
  void WriteColor(int state, int color) {
    const auto settings = TestSettings(*db);
    TIniXMLFile ini(settings->SettingsFilePath());
    ini.WriteInteger(ColorsSection, "state" + std::to_string(state), color);
    ini.SaveToFile(settings->SettingsFilePath());
  }
  static void ReloadColors() { ASSERT_EQ(testsupport::Http("TRACE", Url("/reloadcontrolersettings")).Status, 200); }
  // TRACE "/reboot", then waits until the restart has ended.
  static void Reboot() {
    ASSERT_EQ(testsupport::Http("TRACE", Url("/reboot")).Status, 200);
    ASSERT_TRUE(testsupport::WaitFor(
        [] { return !TVaskKestroDIContainer::RebootInProgress && TVaskKestroDIContainer::Communicator; }));
    ASSERT_TRUE(TVaskKestroDIContainer::ServiceReady);
  }

  // The answer's JSON array; empty for a 204.
  static Json Array(const std::string& path) {
    const auto reply = Get(path);
    if (reply.Status == 204) return Json::array();
    EXPECT_EQ(reply.Status, 200) << path << " " << reply.Error;
    return reply.Status == 200 ? Json::parse(reply.Body) : Json::array();
  }
  static Json Object(const std::string& path) {
    const Json array = Array(path);
    EXPECT_EQ(array.size(), 1u) << path;
    return array.empty() ? Json::object() : array[0];
  }
  // The "id" of every object of an array (an absent array: none).
  static Strings Ids(const Json& array) {
    Strings ids;
    if (!array.is_array()) return ids;
    for (const auto& object : array) ids.push_back(object.at("id").get<std::string>());
    return ids;
  }
  static std::string Sent(const std::string& method, const std::string& path, const std::string& body = {}) {
    const auto reply = Send(method, path, body);
    return std::to_string(reply.Status);
  }

  static TLayout Served() {
    TLayout layout;
    layout.monItems = Ids(Array("/monitem"));
    layout.placements = Ids(Array("/mongroupunit"));
    for (const auto& unit : Array("/monunit"))
      for (const std::string& item : Ids(unit.value("monitems", Json())))
        layout.unitItems.push_back(unit.at("id").get<std::string>() + ":" + item);
    for (const auto& group : Array("/mongroup"))
      for (const std::string& unit : Ids(group.value("monunits", Json())))
        layout.groupUnits.push_back(group.at("id").get<std::string>() + ":" + unit);
    for (Strings* list : {&layout.monItems, &layout.placements, &layout.unitItems, &layout.groupUnits})
      std::sort(list->begin(), list->end());
    return layout;
  }
  static TLayout Stored() {
    return {Column("SELECT id FROM t_mon_unit_items ORDER BY 1"), Column("SELECT id FROM t_mon_group_units ORDER BY 1"),
            Column("SELECT mi.f_mon_unit_id || ':' || mi.id FROM t_mon_unit_items mi ORDER BY 1"),
            Column("SELECT gu.f_group_id || ':' || gu.f_unit_id FROM t_mon_group_units gu "
                   "JOIN t_mon_units u ON u.id = gu.f_unit_id ORDER BY 1")};
  }
};

TEST_F(MonitoringOverHttp, ServesUnitsWithTheirItemsAndTheItemsLatestValues) {
  EXPECT_EQ(Get("/monitem/id=100").Body,
            R"([{"id":"100","mon_unit_id":"10","item_id":"1","axis":"left","unit":"C","color":"red","type":"1",)"
            R"("description":"Temperature","latest_value":"21.5","latest_ts":"01.03.2024 22:30:00","alarm":"",)"
            R"("alarm_state":"","control":""}])");

  const Json units = Array("/monunit");
  ASSERT_EQ(Ids(units), (Strings{"10", "11", "12"}));
  const Json& chart = units[0];
  EXPECT_EQ(Keys(chart), (Strings{"id", "type", "index", "name", "realtime", "max_record", "date_period", "time_period",
                                  "axis_range", "units", "approx_unit", "columns", "approx_type", "monitems"}));
  EXPECT_EQ(Ids(chart.at("monitems")), (Strings{"100", "101"}));
  const Json& alarm = chart.at("monitems")[1];
  EXPECT_EQ(alarm.at("description"), "Alarm");
  EXPECT_EQ(alarm.at("alarm"), "3");
  EXPECT_EQ(alarm.at("alarm_state"), "high");
  EXPECT_EQ(alarm.at("control"), "auto");
  EXPECT_EQ(alarm.at("color"), "rgb(255,0,0)");
  EXPECT_EQ(Ids(units[1].at("monitems")), (Strings{"102", "103", "104"}));
  EXPECT_EQ(units[1].at("monitems")[0].at("description"), "Door");
  EXPECT_EQ(units[1].at("columns"), "a;b");
  EXPECT_FALSE(units[2].contains("monitems"));
  // The colour is computed, never stored.
  EXPECT_EQ(Column("SELECT f_color FROM t_mon_unit_items WHERE id = 101"), Strings{"blue"});

  struct Case {
    std::string method, path, body, status;
  };
  const std::vector<Case> cases = {
      {"GET", "/monitem/id=999", "", "404"},
      {"GET", "/monunit/type=3", "", "204"},
      {"PUT", "/monitem", R"({"item_id":"2"})", "400"},                       // no "mon_unit_id"
      {"PUT", "/monitem", R"({"mon_unit_id":"12","item_id":"999"})", "400"},  // no such item
      {"PUT", "/monunit", R"({"id":"10"})", "400"},
      {"PUT", "/monunit/id=10", R"({"id":"10","name":"x"})", "400"},
      {"PUT", "/monunit", R"({"id":"10","name":"Renamed"})", "200"},
      {"PUT", "/monitem", R"({"mon_unit_id":"12","item_id":"4","axis":"right"})", "201"},
      {"PUT", "/mongroup", R"({"name":"No index"})", "400"},
      {"PUT", "/mongroupunit", R"({"group_id":"22","unit_id":"12"})", "400"},  // no "index"
  };
  for (const auto& c : cases) EXPECT_EQ(Sent(c.method, c.path, c.body), c.status) << c.method << " " << c.path;
  EXPECT_EQ(Object("/monunit/id=10").at("name"), "Renamed");
  const Json empty = Object("/monunit/id=12");
  ASSERT_TRUE(empty.contains("monitems"));
  EXPECT_EQ(empty.at("monitems")[0].at("description"), "Voltage");
  EXPECT_EQ(empty.at("monitems")[0].at("axis"), "right");
}

TEST_F(MonitoringOverHttp, AlarmItemsTakeTheColourOfTheirStateFromTheSettings) {
  // Item 5's alarm state changes in memory the way a reading changes it; the monitoring item 101 shows it.
  const auto colorWith = [](const std::string& alarm) {
    EXPECT_EQ(Sent("PUT", "/item", R"({"id":"5","description":"Alarm","alarm":")" + alarm + R"("})"), "200");
    return Object("/monitem/id=101").at("color").get<std::string>();
  };
  struct Case {
    std::string alarm, color;
  };
  // State 2 has no colour; states outside 0 to 6 or no number leave the colour as it was.
  const std::vector<Case> cases = {{"2", "blue"},
                                   {"3", "rgb(255,0,0)"},
                                   {"7", "rgb(255,0,0)"},
                                   {"4", "rgb(247,197,47)"},
                                   {"-1", "rgb(247,197,47)"},
                                   {"x", "rgb(247,197,47)"},
                                   {"0", "rgb(60,121,120)"}};
  for (const auto& c : cases) EXPECT_EQ(colorWith(c.alarm), c.color) << "alarm " << c.alarm;

  // A sensor item in alarm gets no colour: its own stays.
  EXPECT_EQ(Sent("PUT", "/item", R"({"id":"1","description":"Temperature","alarm":"3"})"), "200");
  EXPECT_EQ(Object("/monitem/id=100").at("color"), "red");

  // The control panel changes a colour and asks the service to reload them: units and groups show it at once.
  WriteColor(0, 0x00FF00);
  EXPECT_EQ(Object("/monunit/id=10").at("monitems")[1].at("color"), "rgb(60,121,120)");
  ReloadColors();
  EXPECT_EQ(Object("/monunit/id=10").at("monitems")[1].at("color"), "rgb(0,255,0)");
  EXPECT_EQ(Object("/mongroup/id=21").at("monunits")[0].at("monitems")[1].at("color"), "rgb(0,255,0)");
  WriteColor(0, static_cast<int>(TVaskKestroSettings::NoColor));
  ReloadColors();
  EXPECT_EQ(Object("/monitem/id=101").at("color"), "rgb(0,255,0)");
}

TEST_F(MonitoringOverHttp, FindsTheUnitsThatShowAController) {
  struct Case {
    std::string path;
    long status;
    std::string body;  // of a 200
  };
  const std::vector<Case> cases = {
      {"/monunit/controller/id=1", 200, R"([{"monunit_id": 10}, {"monunit_id": 11}])"},
      {"/monunit/controller/id=2", 200, R"([{"monunit_id": 11}])"},
      {"/monunit/controller/id=02", 200, R"([{"monunit_id": 11}])"},
      {"/monunit/controller/id=5", 200, "[]"},
      {"/monunit/controller/id=0", 400, ""},
      {"/monunit/controller/id=-1", 400, ""},
      {"/monunit/controller/id=abc", 400, ""},
      {"/monunit/controller/id=5,type=1", 400, ""},
      {"/monunit/controller/name=5", 400, ""},
      {"/monunit/controller/id<5", 400, ""},
      {"/monunit/controller", 400, ""},
      {"/monunit/user/id=5", 400, ""},
  };
  for (const auto& c : cases) {
    const auto reply = Get(c.path);
    EXPECT_EQ(reply.Status, c.status) << c.path << " " << reply.Error;
    if (c.status == 200) {
      EXPECT_EQ(reply.Body, c.body) << c.path;
    }
  }
}

TEST_F(MonitoringOverHttp, AFailingUnitLookupAnswers500AndIsLogged) {
  testsupport::LogCapture log;
  const std::string original =
      "BEGIN FOR SELECT DISTINCT mi.f_mon_unit_id FROM t_mon_unit_items mi "
      "JOIN t_items i ON i.id = mi.f_item_id WHERE i.f_controller_id = :controller_id "
      "ORDER BY 1 INTO :monunit_id DO SUSPEND; END";
  const auto alter = [](const std::string& body) {
    Exec({"ALTER PROCEDURE GET_MONUNITS_FROM_CID (controller_id INTEGER) RETURNS (monunit_id INTEGER) AS " + body});
  };
  alter("BEGIN monunit_id = 1 / 0; SUSPEND; END");
  const auto reply = Get("/monunit/controller/id=1");
  alter(original);
  EXPECT_EQ(reply.Status, 500);
  EXPECT_FALSE(log.Containing("GET_MONUNITS_FROM_CID(1)").empty());
  EXPECT_EQ(Get("/monunit/controller/id=2").Body, R"([{"monunit_id": 11}])");
}

TEST_F(MonitoringOverHttp, GroupsAreServedInIndexOrderWithTheirUnits) {
  const Json groups = Array("/mongroup");
  ASSERT_EQ(Ids(groups), (Strings{"21", "22", "20"}));
  EXPECT_EQ(Keys(groups[0]), (Strings{"id", "name", "permission", "index", "monunits"}));
  EXPECT_EQ(Ids(groups[0].at("monunits")), (Strings{"10", "11"}));
  EXPECT_EQ(Ids(groups[0].at("monunits")[0].at("monitems")), (Strings{"100", "101"}));
  EXPECT_FALSE(groups[1].contains("monunits"));
  EXPECT_EQ(Ids(groups[2].at("monunits")), (Strings{"10", "10"}));  // placed twice

  struct Step {
    std::string method, body, status;
    Strings order;
  };
  // A group created or moved goes after the groups of its index and before the first of a greater one.
  const std::vector<Step> steps = {
      {"PUT", R"({"name":"New","index":"2"})", "201", {"21", "22", "new", "20"}},
      {"PUT", R"({"id":"21","index":"5"})", "200", {"22", "new", "20", "21"}},
      {"PUT", R"({"id":"20","index":"0"})", "200", {"20", "22", "new", "21"}},
      {"PUT", R"({"id":"22","name":"Renamed","index":"2"})", "200", {"20", "new", "22", "21"}},
      {"PUT", R"({"name":"Last","index":"9"})", "201", {"20", "new", "22", "21", "last"}},
  };
  std::string created, last;
  for (const auto& step : steps) {
    const auto reply = Send(step.method, "/mongroup", step.body);
    ASSERT_EQ(std::to_string(reply.Status), step.status) << step.body << " " << reply.Error;
    if (reply.Status == 201) {
      const std::string id = Json::parse(reply.Body).at("id");
      if (created.empty())
        created = id;
      else
        last = id;
    }
    Strings expected = step.order;
    std::replace(expected.begin(), expected.end(), std::string("new"), created);
    std::replace(expected.begin(), expected.end(), std::string("last"), last);
    EXPECT_EQ(Ids(Array("/mongroup")), expected) << step.body;
  }
  // The order memory keeps is the one the table gives at the next start.
  const Strings before = Ids(Array("/mongroup"));
  ASSERT_NO_FATAL_FAILURE(Reboot());
  EXPECT_EQ(Ids(Array("/mongroup")), before);

  // A new placement brings its unit into the group; one that names no unit brings nothing.
  EXPECT_EQ(Sent("PUT", "/mongroupunit", R"({"group_id":")" + created + R"(","unit_id":"12","index":"0"})"), "201");
  EXPECT_EQ(Ids(Object("/mongroup/id=" + created).at("monunits")), Strings{"12"});
}

TEST_F(MonitoringOverHttp, DeletionsReachWhatTheDatabaseDeletesWithThem) {
  ASSERT_EQ(Served(), Stored());
  const std::vector<std::string> deletions = {
      "/item/id=1",        // monitoring item 100
      "/monitem/id=102",   // leaves unit 11
      "/monunit/id=10",    // monitoring item 101 and the placements 30, 32 and 33
      "/mongroup/id=21",   // placement 31
      "/controller/id=2",  // items 3 and 6 and so monitoring item 103
      "/monunit/id=11",    // monitoring item 104
  };
  for (const auto& path : deletions) {
    ASSERT_EQ(Sent("DELETE", path), "200") << path;
    // A controller's row goes on a statement thread of its own.
    EXPECT_TRUE(testsupport::WaitFor([] { return Served() == Stored(); })) << "after DELETE " << path;
  }
  EXPECT_TRUE(Served().monItems.empty());
  EXPECT_TRUE(Served().placements.empty());
  EXPECT_EQ(Ids(Array("/monunit")), Strings{"12"});
  EXPECT_EQ(Ids(Array("/mongroup")), (Strings{"22", "20"}));
}

TEST_F(MonitoringOverHttp, UnitsAndGroupsFollowUpdatesOfWhatTheyShow) {
  struct Step {
    std::string path, body;
  };
  const std::vector<Step> steps = {
      {"/monitem", R"({"id":"104","mon_unit_id":"12"})"},   // moves to unit 12
      {"/monitem", R"({"id":"100","item_id":"4"})"},        // shows item 4 instead of 1
      {"/mongroupunit", R"({"id":"30","unit_id":"12"})"},   // group 21 shows unit 12 where it showed 10
      {"/mongroupunit", R"({"id":"31","group_id":"22"})"},  // unit 11 moves to group 22
  };
  for (const auto& step : steps) {
    ASSERT_EQ(Sent("PUT", step.path, step.body), "200") << step.body;
    EXPECT_EQ(Served(), Stored()) << "after " << step.body;
  }
  EXPECT_EQ(Object("/monitem/id=100").at("description"), "Voltage");
  EXPECT_EQ(Ids(Object("/mongroup/id=21").at("monunits")), Strings{"12"});
  EXPECT_EQ(Ids(Object("/mongroup/id=21").at("monunits")[0].at("monitems")), Strings{"104"});

  // Deleting what they showed before the updates leaves them as they are.
  ASSERT_EQ(Sent("DELETE", "/item/id=1"), "200");
  EXPECT_EQ(Object("/monitem/id=100").at("description"), "Voltage");
  ASSERT_EQ(Sent("DELETE", "/monunit/id=11"), "200");
  EXPECT_EQ(Ids(Object("/monunit/id=12").at("monitems")), Strings{"104"});
  ASSERT_EQ(Sent("DELETE", "/monunit/id=10"), "200");
  EXPECT_EQ(Ids(Object("/mongroup/id=21").at("monunits")), Strings{"12"});
  EXPECT_EQ(Served(), Stored());

  // Memory holds what the tables give at the next start, in the same order.
  const std::string units = Get("/monunit").Body, groups = Get("/mongroup").Body;
  ASSERT_NO_FATAL_FAILURE(Reboot());
  EXPECT_EQ(Get("/monunit").Body, units);
  EXPECT_EQ(Get("/mongroup").Body, groups);
}

TEST_F(MonitoringOverHttp, AMonitoringItemWhoseItemIdIsNoLongerAnIdLetsGoOfItsItem) {
  // Through the model, since the table's foreign key refuses such an id from the interface.
  auto& items = *TVaskKestroDIContainer::MonItemsCollection;
  TVaskKestroMonItem* monItem = nullptr;
  {
    const auto lock = items.CollectionReadLock();
    for (int i = 0; i < items.Count(); ++i)
      if (items.Items(i)->GetPropValue("id") == "103") monItem = dynamic_cast<TVaskKestroMonItem*>(items.Items(i));
  }
  ASSERT_NE(monItem, nullptr);
  for (const std::string itemId : {"0", "x", "2"}) {
    SCOPED_TRACE("item_id " + itemId);
    ASSERT_TRUE(monItem->HasItemRef());
    monItem->SetPropValue("item_id", itemId);
    EXPECT_FALSE(monItem->HasItemRef());
    monItem->SetPropValue("item_id", "6");
    monItem->ResolveItem();
    EXPECT_TRUE(monItem->HasItemRef());
  }
  // Item 6, still shown, goes: nothing refers to it afterwards, and its monitoring item with it.
  ASSERT_EQ(Sent("DELETE", "/item/id=6"), "200");
  EXPECT_EQ(Served(), Stored());
  EXPECT_EQ(Ids(Object("/monunit/id=11").at("monitems")), (Strings{"102", "104"}));
}

// Creations and deletions of units, placements and monitoring items race with each other and with the answers
// that show them; each nests the collections' locks in one order, so none waits on another for good.
TEST_F(MonitoringOverHttp, ConcurrentChangesOfTheLayoutNeverWaitOnEachOther) {
  const auto idOf = [](const testsupport::HttpReply& reply) {
    return reply.Status == 201 ? Json::parse(reply.Body).at("id").get<std::string>() : std::string("0");
  };
  std::atomic<int> failures{0};
  const auto expect = [&](const testsupport::HttpReply& reply, long status) {
    if (reply.Status != status) ++failures;
    return reply;
  };
  const auto until = std::chrono::steady_clock::now() + 4s;
  std::atomic<int> running{3};
  std::vector<std::thread> threads;
  // Units come and go, placed into a group and showing an item.
  threads.emplace_back([&] {
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const std::string unit =
          idOf(expect(Send("PUT", "/monunit", R"({"type":"1","index":"9","name":"U","realtime":"1"})"), 201));
      expect(Send("PUT", "/mongroupunit", R"({"group_id":"21","unit_id":")" + unit + R"(","index":"2"})"), 201);
      expect(Send("PUT", "/monitem", R"({"mon_unit_id":")" + unit + R"(","item_id":"4"})"), 201);
      expect(Send("DELETE", "/monunit/id=" + unit), 200);
    }
    --running;
  });
  // Placements of a unit that stays come and go.
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      const std::string placement =
          idOf(expect(Send("PUT", "/mongroupunit", R"({"group_id":"22","unit_id":"12","index":"0"})"), 201));
      expect(Send("PUT", "/monitem", R"({"mon_unit_id":"12","item_id":"2"})"), 201);
      expect(Send("DELETE", "/mongroupunit/id=" + placement), 200);
      expect(Send("DELETE", "/monitem/mon_unit_id=12"), 200);
    }
    --running;
  });
  // The front end shows it all meanwhile.
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < until) {
      expect(Get("/mongroup"), 200);
      expect(Get("/monunit"), 200);
    }
    --running;
  });
  if (!testsupport::WaitFor([&] { return running == 0; }, 30s)) {
    ADD_FAILURE() << "requests still waiting: the service is deadlocked and could not stop either";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Served(), Stored());
}

// A live unit switches the controllers of its items to live polling: a poll about every second for about ten
// seconds, the readings not stored. Nothing else does.
class LiveMonitoringOverHttp : public MonitoringOverHttp {
 protected:
  void SeedDevices() override {
    fFarm = std::make_unique<TSimDeviceFarm>();
    fDevice = &fFarm->Add(TSimDeviceConfig{.model = TSimModel("Tavrel")});
    // Polled once an hour: after the first poll, any other comes from live polling.
    Exec(
        {"INSERT INTO t_controllers (id, f_display_name, f_server, f_address, f_port, f_refresh_interval, "
         "f_update_data, f_state) VALUES (3, 'Live', 1, '" +
         fDevice->Address() + "', " + std::to_string(fDevice->Port()) + ", 3600, 1, 0)"});
  }
  void TearDown() override {
    MonitoringOverHttp::TearDown();
    fFarm.reset();
  }

  std::uint64_t Polls() const { return fDevice->Counters().polls; }

  std::unique_ptr<TSimDeviceFarm> fFarm;
  TSimDevice* fDevice = nullptr;
};

TEST_F(LiveMonitoringOverHttp, ALiveUnitPollsItsControllersAboutOnceASecondForTenSeconds) {
  // The first poll creates the device's items.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Array("/item/controller_id=3").size() > 1; }, 20s));
  const Strings items = Ids(Array("/item/controller_id=3"));
  const auto created = [](const std::string& path, const std::string& body) {
    const auto reply = Send("PUT", path, body);
    EXPECT_EQ(reply.Status, 201) << body << " " << reply.Error;
    return reply.Status == 201 ? Json::parse(reply.Body).at("id").get<std::string>() : std::string();
  };
  const std::string live = created("/monunit", R"({"type":"2","index":"5","name":"Now","realtime":"1"})");
  const std::string chart = created("/monunit", R"({"type":"1","index":"6","name":"Chart","realtime":"1"})");
  const std::string twenty = created("/monunit", R"({"type":"20","index":"7","name":"Other","realtime":"1"})");
  // The front end shows the new unit before its items are added: that answer must not be served again.
  EXPECT_FALSE(Object("/monunit/id=" + live).contains("monitems"));
  for (const std::string& unit : {live, chart, twenty})
    for (const std::string& item : {items[0], items[1]})
      created("/monitem", R"({"mon_unit_id":")" + unit + R"(","item_id":")" + item + R"("})");
  const std::string group = created("/mongroup", R"({"name":"All","index":"0"})");
  created("/mongroupunit", R"({"group_id":")" + group + R"(","unit_id":")" + live + R"(","index":"0"})");

  // Units of other types, and groups even of a live unit, switch nothing.
  const auto before = Polls();
  for (const std::string& path : Strings{"/monunit/id=" + chart, "/monunit/id=" + twenty, "/mongroup"})
    ASSERT_EQ(Get(path).Status, 200) << path;
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Polls(), before);

  ASSERT_EQ(Object("/monunit/id=" + live).at("monitems").size(), 2u);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> perSecond;
  for (int second = 1; second <= 13; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    perSecond.push_back(Polls());
  }
  const auto at = [&](int second) { return perSecond[second - 1] - before; };
  // One poll for the two items of the one controller, then about one a second until ten seconds have passed.
  EXPECT_GE(at(1), 1u);
  EXPECT_LE(at(1), 2u);
  EXPECT_GE(at(10), 8u);
  EXPECT_LE(at(10), 11u);
  EXPECT_EQ(at(13), at(11)) << "still polling after ten seconds";
}

}  // namespace
