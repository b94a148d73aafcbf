// The items, readings and logs as the front end and the device layer meet them: the whole service started by
// its container on a seeded database, requests over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "ResourceTestSupport.h"
#include "ServiceOverHttp.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Classes.ActionLog.h"
#include "resources/Classes.SystemLog.h"
#include "resources/Collections.Items.h"
#include "resources/Collections.ItemsData.h"
#include "resources/Models.ItemData.h"
#include "shell/Classes.DIContainer.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"

namespace {

using Strings = std::vector<std::string>;

// ServiceOverHttp::SetUp calls Seed before it initializes the container, so each test starts from
// these rows whatever the test before it created or deleted.
class ResourcesOverHttp : public ServiceOverHttp {
 protected:
  // Controllers 1 and 2; items 1, 2, 4, 5 of controller 1 and 3, 6 of controller 2; item 1 with two readings;
  // five action-log rows with known UTC times.
  void Seed() override {
    // Neither seed list touches these two logs, so they are emptied here; a later check expects
    // /userlog to hold exactly the one row its test wrote.
    Exec({"DELETE FROM t_system_log", "DELETE FROM t_user_log"});
    Exec(kItemsSeed);
    Exec(kActionLogSeed);
  }
};

// The ids tell which rows a filter, sort or page picked and in what order; for other statuses the
// list stays empty and is not compared.
struct Case {
  std::string method, path, body;
  long status;
  Strings ids;  // "id" of every answered object, in order, when the status is 200
};
// Lets a failed expectation inside a loop name the request that caused it.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.method << " " << c.path << " " << c.body; }

TEST_F(ResourcesOverHttp, ServesTheItemsWithTheirLatestReadings) {
  const auto reply = Get("/item", {"X-User-Timezone: 120"});
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  // ordered_json keeps the members as they were sent, where plain json would sort them by name and
  // the comparison of Keys with the registered order would mean nothing.
  const auto items = nlohmann::ordered_json::parse(reply.Body);
  EXPECT_EQ(ResourceTest::Member(reply.Body, "id"), (Strings{"1", "2", "3", "4", "5", "6"}));
  for (const auto& item : items) {
    EXPECT_EQ(Keys(item), ItemPropNames());
  }
  // Item 1 has 20.0 from 10:00 and 21.5 from 22:30 on 1 March, so the later reading wins. The
  // header asks for 120 minutes ahead of UTC, which carries 22:30 past midnight to 00:30 on 2
  // March; the date has to move along with the hour.
  EXPECT_EQ(items[0].at("latest_value"), "21.5");
  EXPECT_EQ(items[0].at("latest_ts"), "02.03.2024 00:30:00");
  EXPECT_EQ(items[0].at("last_seen"), "02.03.2024 00:30:00");
  EXPECT_EQ(items[0].at("controller_name"), "North");
  // The seed gives item 2 type 4 and no dimension, so this value is not one the seed wrote.
  EXPECT_EQ(items[1].at("dimension"), "discrete");
}

TEST_F(ResourcesOverHttp, AnswersItemRequestsWithTheirStatus) {
  // The cases share one database and run in order: the DELETE on controller 2 takes item 3, which
  // is why the GET after it finds only item 6. An unknown id gives 404, while another filter that
  // matches nothing gives 204. In the paged case limit does not count matches after the offset:
  // item 5 also belongs to controller 1, yet the answer ends at 4.
  const std::vector<Case> cases = {
      {"GET", "/item/controller_id=2", "", 200, {"3", "6"}},
      {"GET", "/item/limit=2", "", 200, {"1", "2"}},
      {"GET", "/item/controller_id=1&offset=1&limit=4", "", 200, {"2", "4"}},
      {"GET", "/item/id=50", "", 404, {}},
      {"GET", "/item/controller_id=9", "", 204, {}},
      {"GET", "/itemsdata", "", 404, {}},  // readings have no route
      {"PUT", "/item", R"({"id":"2","description":"Pump"})", 200, {"2"}},
      {"PUT", "/item", R"({"id":"2"})", 400, {}},
      {"PUT", "/item", R"({"controller_id":"1","type":"1","uid2":"T9"})", 405, {}},
      {"PUT", "/item/limit=5", R"({"id":"2","description":"x"})", 400, {}},
      {"PUT", "/item", "{\"id\":", 400, {}},
      {"DELETE", "/item", "", 400, {}},
      {"DELETE", "/item/id=50", "", 404, {}},
      {"DELETE", "/item/controller_id=2", "", 200, {}},  // the first of them
      {"GET", "/item/controller_id=2", "", 200, {"6"}},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Error;
    // Only GET answers are compared by id; what the PUT and DELETE requests did is read from the
    // table after the loop.
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(ResourceTest::Member(reply.Body, "id"), c.ids) << c;
    }
  }
  // "Pump" also shows that the later PUT with limit=5, refused with 400, did not write its "x".
  EXPECT_EQ(Column("SELECT f_description FROM t_items WHERE id = 2"), Strings{"Pump"});
  // Only item 3 is gone, so the refused creation of T9 left no row and the refused deletions took
  // none.
  EXPECT_EQ(Column("SELECT id FROM t_items ORDER BY id"), (Strings{"1", "2", "4", "5", "6"}));
}

TEST_F(ResourcesOverHttp, TheDeviceLayerCreatesItemsAndStoresReadings) {
  // The internal request of the device layer: forced, with the service's model names.
  const std::vector<std::string> models(TVaskKestroDIContainer::ModelDictionary->begin(),
                                        TVaskKestroDIContainer::ModelDictionary->end());
  // The final true marks the request as forced. A PUT that would create an item gets 405 over
  // HTTPS in the test above, but 201 here.
  auto request = TVaskKestroRouterRequest::Deserialize(
      "/item", rrtPUT, R"({"controller_id":"2","type":"4","uid2":"R7","description":"Relay 7"})", models, true);
  ASSERT_TRUE(request);
  auto created = TVaskKestroDIContainer::ItemsCollection->ProcessRouterRequest(*request);
  ASSERT_EQ(created->ResponseCode(), 201) << created->ResponseContent();
  // The body names no id, so the one the service assigned is taken from the answer and used in all
  // the checks below.
  const std::string id = nlohmann::json::parse(created->ResponseContent()).at("id");
  // Reading it back over HTTPS shows that the running service already serves the new item, without
  // a restart.
  EXPECT_EQ(ResourceTest::Member(Get("/item/uid2=R7").Body, "id"), Strings{id});

  auto reading = TVaskKestroModel::New<TVaskKestroItemData>(*TVaskKestroDIContainer::ModelPropsDirectory);
  reading->SetItemID(id);
  reading->SetPropValue("value", "1");
  reading->SetPropValue("ts", "05.03.2024 08:15:00");
  reading->SetPropValue("uid2", "R7");
  // Readings have no route, so the collection is called directly; it takes JSON, hence the model
  // is serialized and parsed again.
  const auto stored = TVaskKestroDIContainer::ItemsDataCollection->ProcessNEWRequest(
      nlohmann::ordered_json::parse(reading->Serialize(0)));
  EXPECT_EQ(stored->ResponseCode(), 201) << stored->ResponseContent();
  EXPECT_EQ(Column("SELECT f_value FROM t_items_data WHERE f_item_id = " + id), Strings{"1"});
  // The time is stored as given: with the process three hours ahead of UTC, a conversion to or
  // from local time would have moved 08:15.
  EXPECT_EQ(Column("SELECT f_ts FROM t_items_data WHERE f_item_id = " + id), Strings{"05.03.2024 08:15:00"});
}

TEST_F(ResourcesOverHttp, PagesTheLogsInTheViewersTimeZone) {
  // By time the rows run 5, 3, 1, 2, 4, so sort=-ts with limit=3 gives 4, 2, 1. The ts>= case
  // includes row 1, which lies exactly on the bound. Text must be quoted in a filter: 'offline' is
  // answered, bare offline gets 400. Url sends the "+" of a sort as %2B, so it cannot be read as a
  // space.
  const std::vector<Case> cases = {
      {"GET", "/actionlog/sort=+id&offset=1&limit=2", "", 200, {"2", "3"}},
      {"GET", "/actionlog/sort=-ts&limit=3", "", 200, {"4", "2", "1"}},
      {"GET", "/actionlog/type=3&sort=+id", "", 200, {"3", "4"}},
      {"GET", "/actionlog/operation='offline'&sort=-id", "", 200, {"5", "2"}},
      {"GET", "/actionlog/ts>='01.03.2024 10:00:00'&sort=+id", "", 200, {"1", "2", "4"}},
      {"GET", "/actionlog/type=9", "", 204, {}},
      {"GET", "/actionlog/operation=offline", "", 400, {}},
      {"PUT", "/actionlog", R"({"type":"1","operation":"x"})", 405, {}},
      {"PUT", "/systemlog", R"({"text":"x"})", 405, {}},
      {"DELETE", "/actionlog/id=1", "", 405, {}},
      {"DELETE", "/systemlog/id=1", "", 405, {}},
      {"DELETE", "/userlog/id=1", "", 405, {}},
      {"PUT", "/userlog", R"({"user_id":"0"})", 400, {}},
  };
  for (const auto& c : cases) {
    const auto reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.Status, c.status) << c << " " << reply.Error;
    if (c.status == 200) {
      EXPECT_EQ(ResourceTest::Member(reply.Body, "id"), c.ids) << c;
    }
  }
  // Row 4 is stored at 00:00 UTC, so 120 minutes ahead it reads 02:00; a header that is no number
  // leaves the time in UTC instead of failing the request.
  EXPECT_EQ(ResourceTest::Member(Get("/actionlog/id=4", {"X-User-Timezone: 120"}).Body, "ts"),
            Strings{"02.03.2024 02:00:00"});
  EXPECT_EQ(ResourceTest::Member(Get("/actionlog/id=4", {"X-User-Timezone: x"}).Body, "ts"),
            Strings{"02.03.2024 00:00:00"});

  // Unlike the other two logs, the user log accepts a PUT. The body has no ts and only the
  // controller's id, so the service adds the time and the name "North".
  const auto put = Send("PUT", "/userlog", R"({"user_id":"0","operation":"login","controller_id":"1"})");
  ASSERT_EQ(put.Status, 201) << put.Body;
  const auto row = nlohmann::json::parse(put.Body);
  EXPECT_EQ(row.at("controller_name"), "North");
  ExpectNearUtcNow(row.at("ts"));
  EXPECT_EQ(ResourceTest::Member(Get("/userlog").Body, "operation"), Strings{"login"});
}

TEST_F(ResourcesOverHttp, TheShortcutsWriteTheirRowsInUtc) {
  // The rows are read straight afterwards with no wait, so they must be readable once these calls
  // return.
  TVaskKestroShortcut::ActionLog(2, "Controller went offline", 1);
  TVaskKestroShortcut::SystemLog("Backup done", false, llInfo);
  // The new row is expected to have the highest id, above the seeded 1 to 5, so descending order
  // with limit=1 picks it.
  auto action = nlohmann::json::parse(Get("/actionlog/sort=-id&limit=1").Body).at(0);
  EXPECT_EQ(action.at("type"), "2");
  EXPECT_EQ(action.at("operation"), "Controller went offline");
  EXPECT_EQ(action.at("controller_name"), "North");
  ExpectNearUtcNow(action.at("ts"));
  // Looked up by its text rather than as the newest row, so the check holds even if the service
  // logs a row of its own meanwhile.
  auto system = nlohmann::json::parse(Get("/systemlog/text='Backup done'").Body).at(0);
  EXPECT_EQ(system.at("text"), "Backup done");
  ExpectNearUtcNow(system.at("ts"));
}

// Each path appends SQL to a filter that would otherwise be valid: an extra condition, a second
// statement or a UNION.
TEST_F(ResourcesOverHttp, AnInjectionInALogFilterIsRefusedWithoutRunning) {
  for (const std::string path :
       {"/actionlog/id<0 or id>0", "/actionlog/type=3;DELETE FROM t_action_log",
        "/actionlog/type=1 UNION SELECT 1,2,3,4,5,6,7,8,9 FROM RDB$DATABASE", "/systemlog/text<'a' or text>'a'"}) {
    const auto reply = Get(path);
    EXPECT_EQ(reply.Status, 400) << path << " " << reply.Error;
    // An answer carrying rows would contain an "id" member, so its absence shows that none came
    // back with the error.
    EXPECT_EQ(reply.Body.find("\"id\""), std::string::npos) << path;
  }
  // All five seeded rows remain, so the appended DELETE never ran.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_action_log"), Strings{"5"});
}

}  // namespace
