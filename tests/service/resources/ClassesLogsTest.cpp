/*
 * Sends requests to the action, system and user log collections over a test database and compares
 * the answers with the stored rows. The fixture also connects TVaskKestroShortcut to the action
 * and system logs, so a logging call there ends in InsertRow and a table row. Paging, sorting and
 * filtering are judged by the ids in the answer. A row that cannot be written raises nothing to
 * the caller, so those tests look for its trace in the captured log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ResourceTestSupport.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Classes.ActionLog.h"
#include "resources/Classes.SystemLog.h"
#include "resources/Classes.UserLog.h"
#include "vask/DateTimeUtils.h"
#include "vask/Logger.h"

namespace {

using Strings = std::vector<std::string>;

// The action-log seed, an empty system and user log.
class LogsTest : public AheadOfUtcResourceTest {
 protected:
  void SetUp() override {
    // The base comes first, as the statements below already need its database.
    AheadOfUtcResourceTest::SetUp();
    // The controller "North" is the source of the controller names expected in the answers. The
    // action-log seed then brings five rows with the ids 1 to 5, on which the counts and the "id >
    // 5" conditions below rely.
    Exec({"DELETE FROM t_system_log", "DELETE FROM t_user_log", "DELETE FROM t_items", "DELETE FROM t_controllers",
          "INSERT INTO t_controllers (id, f_display_name) VALUES (1, 'North')"});
    Exec(kActionLogSeed);
    // The inserts set below keep raw pointers to these collections, so the collections must exist
    // first and the inserts must be withdrawn before they are destroyed.
    fActionLog = TVaskKestroBaseCollection::New<TVaskKestroActionLog>();
    fSystemLog = TVaskKestroBaseCollection::New<TVaskKestroSystemLog>();
    fUserLog = TVaskKestroBaseCollection::New<TVaskKestroUserLog>();
    // As the container does once the logs exist.
    TVaskKestroShortcut::SetLogRowInserts(
        [log = fSystemLog.get()](const nlohmann::ordered_json& row) { log->InsertRow(row); },
        [log = fActionLog.get()](const nlohmann::ordered_json& row) { log->InsertRow(row); });
  }
  void TearDown() override {
    // Pending lines are written out before the inserts and the readiness flag are reset.
    TLogObject::Instance().Flush();
    TVaskKestroShortcut::SetLogRowInserts(nullptr, nullptr);
    TVaskKestroServiceRegistry::ServiceReady = false;
    ResourceTest::TearDown();
  }

  // The log lines written so far that contain text.
  Strings Logged(const std::string& text) { return fLog.Containing(text); }

  std::unique_ptr<TVaskKestroActionLog> fActionLog;
  std::unique_ptr<TVaskKestroSystemLog> fSystemLog;
  std::unique_ptr<TVaskKestroUserLog> fUserLog;
  testsupport::LogCapture fLog;
};

// One request and its expected answer. With any code but 200, ids stays empty and the body is
// expected to be empty too.
struct PageCase {
  std::string path;
  int code;
  Strings ids;  // in answer order
};
std::ostream& operator<<(std::ostream& os, const PageCase& c) { return os << c.path; }

TEST_F(LogsTest, GetPagesSortsAndFiltersInTheDatabase) {
  // In "+type,-id" rows 5 and 1 share type 1, row 2 has type 2, and rows 4 and 3 share type 3;
  // within a type the higher id comes first. A negative offset or limit counts as none. An offset
  // of 5 skips all five rows and gives 204, just as a filter without a match does. A doubled quote
  // stands for one quote inside a literal.
  const std::vector<PageCase> cases = {
      {"/actionlog/sort=+id", 200, {"1", "2", "3", "4", "5"}},
      {"/actionlog/sort=-ts", 200, {"4", "2", "1", "3", "5"}},
      {"/actionlog/sort=+type,-id", 200, {"5", "1", "2", "4", "3"}},
      {"/actionlog/sort=-nosuch,+id", 200, {"1", "2", "3", "4", "5"}},  // a property the log lacks is skipped
      {"/actionlog/sort=+id&limit=2", 200, {"1", "2"}},                 // FIRST 2
      {"/actionlog/sort=+id&offset=1&limit=2", 200, {"2", "3"}},        // FIRST 2 SKIP 1
      {"/actionlog/sort=+id&offset=4", 200, {"5"}},
      {"/actionlog/sort=+id&offset=-3&limit=-1", 200, {"1", "2", "3", "4", "5"}},
      {"/actionlog/sort=+id&offset=5", 204, {}},
      {"/actionlog/type=3&sort=+id", 200, {"3", "4"}},
      {"/actionlog/type=1,controller_id=2", 200, {"5"}},
      {"/actionlog/type<>3&sort=-id", 200, {"5", "2", "1"}},
      {"/actionlog/id>=4&sort=+id", 200, {"4", "5"}},
      {"/actionlog/id<=-1", 204, {}},
      {"/actionlog/operation='it''s'", 200, {"4"}},
      {"/actionlog/operation='online'&sort=+id", 200, {"1", "3"}},
      {"/actionlog/ts>='01.03.2024 10:00:00'&sort=+id", 200, {"1", "2", "4"}},  // stored UTC, compared unshifted
      {"/actionlog/nosuch=1&sort=+id", 200, {"1", "2", "3", "4", "5"}},         // a filter the log lacks is dropped
      {"/actionlog/type=9", 204, {}},
      {"/actionlog/operation='x'' OR ''1'", 204, {}},  // one literal, compared as a whole
  };
  for (const auto& c : cases) {
    auto response = Send(*fActionLog, rrtGET, c.path);
    EXPECT_EQ(response->ResponseCode(), c.code) << c;
    if (c.code == 200)
      EXPECT_EQ(Member(response->ResponseContent(), "id"), c.ids) << c;
    else
      EXPECT_EQ(response->ResponseContent(), "") << c;
  }
  // Without parameters: every row, in the database's order.
  auto all = Member(Send(*fActionLog, rrtGET, "/actionlog")->ResponseContent(), "id");
  // SQL promises no order without ORDER BY, so the ids are sorted before they are compared.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Strings{"1", "2", "3", "4", "5"}));
}

TEST_F(LogsTest, AFilterValueThatIsNoLiteralNorNumberIsRefusedBeforeAnythingRuns) {
  // A value passes only as a number or as one complete quoted literal. A column name, a subquery
  // and an empty value are neither, so they get 400 as well.
  const Strings refused = {
      "/actionlog/operation=online",  // text without quotes
      "/actionlog/id<0 or id>0",      // would select every row
      "/actionlog/type=3;DELETE FROM t_action_log",
      "/actionlog/type=(SELECT MAX(f_type) FROM t_action_log)",
      "/actionlog/operation='x' OR '1'",  // a literal that ends early
      "/actionlog/type=f_controller_id",
      "/actionlog/type=",
      "/actionlog/type=>3",
  };
  for (const auto& path : refused) {
    auto response = Send(*fActionLog, rrtGET, path);
    EXPECT_EQ(response->ResponseCode(), 400) << path;
  }
  // Still the five seeded rows: the DELETE inside one of the paths was never executed.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_action_log"), Strings{"5"});

  // A literal of the wrong type reaches the database, which refuses it with its own message.
  auto response = Send(*fActionLog, rrtGET, "/actionlog/type='three'");
  // 'three' is a complete literal and passes the check of the value's form; the comparison with
  // the numeric type column is what fails.
  EXPECT_EQ(response->ResponseCode(), 400);
  EXPECT_NE(response->ResponseContent(), "");
}

TEST_F(LogsTest, RowsAreServedInTheViewersTimeZone) {
  // Without the header the stored UTC time is shown as it is. Item and command members that have
  // no value appear as empty strings instead of being left out.
  EXPECT_EQ(Send(*fActionLog, rrtGET, "/actionlog/id=1")->ResponseContent(),
            R"([{"id":"1","type":"1","operation":"online","controller_id":"1","controller_name":"North",)"
            R"("item_id":"","item_name":"","command_id":"","ts":"01.03.2024 10:00:00"}])");
  // The header gives minutes to add to UTC. Row 4 is stored as 02.03.2024 00:00:00, so 120 gives
  // 02:00 and -60 gives 23:00 of the day before. A header that is no number leaves the time
  // unshifted.
  struct Case {
    std::string header, ts;
  } cases[] = {{"X-User-Timezone: 120", "02.03.2024 02:00:00"},
               {"X-User-Timezone: -60", "01.03.2024 23:00:00"},
               {"X-User-Timezone: abc", "02.03.2024 00:00:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(Member(Send(*fActionLog, rrtGET, "/actionlog/id=4", {}, {c.header})->ResponseContent(), "ts"),
              Strings{c.ts})
        << c.header;
  // A row without a time stamp has none to show.
  Exec({"UPDATE t_action_log SET f_ts = NULL WHERE id = 5"});
  EXPECT_EQ(Member(Send(*fActionLog, rrtGET, "/actionlog/id=5", {}, {"X-User-Timezone: 120"})->ResponseContent(), "ts"),
            Strings{""});
}

TEST_F(LogsTest, OnlyTheUserLogTakesPutsAndNoLogDeletes) {
  struct Case {
    // Borrowed from the fixture, which owns the logs for the length of the test.
    TVaskKestroBaseCollection* log;
    TVaskKestroRouterRequestType type;
    std::string path, body;
  } cases[] = {{fActionLog.get(), rrtPUT, "/actionlog", R"({"type":"1","operation":"x"})"},
               {fSystemLog.get(), rrtPUT, "/systemlog", R"({"text":"x"})"},
               {fActionLog.get(), rrtDELETE, "/actionlog/id=1", ""},
               {fSystemLog.get(), rrtDELETE, "/systemlog/id=1", ""},
               {fUserLog.get(), rrtDELETE, "/userlog/id=1", ""}};
  for (const auto& c : cases) {
    auto response = Send(*c.log, c.type, c.path, c.body);
    EXPECT_EQ(response->ResponseCode(), 405) << c.path;
    EXPECT_EQ(response->ResponseContent(), "") << c.path;
  }
  // The refusal comes before any change: the seed is complete and the system log is still empty.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_action_log"), Strings{"5"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_system_log"), Strings{"0"});
}

TEST_F(LogsTest, AUserLogPutStoresTheWritableMembersAndAnswersTheRowUnshifted) {
  // The operation is required, so a body with only a user and a controller is refused.
  EXPECT_EQ(Send(*fUserLog, rrtPUT, "/userlog", R"({"user_id":"0","controller_id":"1"})")->ResponseCode(), 400);
  // A put takes its data from the body; parameters in the path are refused even when the body is
  // complete.
  EXPECT_EQ(Send(*fUserLog, rrtPUT, "/userlog/limit=1", R"({"operation":"login"})")->ResponseCode(), 400);

  // Mixes writable members with a read-only one (username), a time of its own and an unknown
  // member, to show which of them are taken.
  auto response = Send(*fUserLog, rrtPUT, "/userlog",
                       R"({"user_id":"0","operation":"login","controller_id":"1","username":"mallory",)"
                       R"("ts":"01.01.2000 00:00:00","other":"x"})",
                       {"X-User-Timezone: 120"});
  // Stops here on failure, since the error text would not parse as the row read below.
  ASSERT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
  const auto row = nlohmann::json::parse(response->ResponseContent());
  const std::string id = row.at("id");
  EXPECT_EQ(row.at("operation"), "login");
  EXPECT_EQ(row.at("controller_name"), "North");
  EXPECT_NE(row.at("username"), "mallory");  // read-only: the database fills it in
  // The answer repeats the stored UTC time although the request named a time zone of 120 minutes.
  // A client that expects a shifted time has to read the row with a GET.
  EXPECT_EQ(row.at("ts"), Column("SELECT f_ts FROM t_user_log WHERE id = " + id)[0]);
  // The year 2000 from the body was ignored and the current time stored.
  ExpectNearUtcNow(row.at("ts"));
  EXPECT_FALSE(row.contains("other"));

  // A body with the id of an existing row is a conflict, not an update: log rows are written once.
  EXPECT_EQ(Send(*fUserLog, rrtPUT, "/userlog", R"({"id":")" + id + R"(","operation":"again"})")->ResponseCode(), 409);
  // One row in all, so the two puts with 400 and the one with 409 stored nothing.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_user_log"), Strings{"1"});
  // The collection holds no rows in memory, not even the one it has just created.
  EXPECT_EQ(fUserLog->Count(), 0);
}

TEST_F(LogsTest, ACachedPageGivesWayToRowsWrittenSince) {
  // The cache is switched on for this test only and off again at its end.
  Settings().SetCacheActive(true);
  auto first = Send(*fActionLog, rrtGET, "/actionlog/sort=-id&limit=1");
  auto again = Send(*fActionLog, rrtGET, "/actionlog/sort=-id&limit=1");
  EXPECT_TRUE(again->Cached());
  // Compares the pointers: the second request got the very same response object, not an equal one
  // built anew.
  EXPECT_EQ(again, first);

  // Goes through the registered insert into the same collection. The identical path must then be
  // read from the database again, or the new highest id would stay hidden behind the cached page.
  TVaskKestroShortcut::ActionLog(2, "offline", 1);
  auto after = Send(*fActionLog, rrtGET, "/actionlog/sort=-id&limit=1");
  EXPECT_NE(after->ResponseContent(), first->ResponseContent());
  EXPECT_EQ(Member(after->ResponseContent(), "operation"), Strings{"offline"});
  Settings().SetCacheActive(false);
}

TEST_F(LogsTest, ShortcutsWriteRowsWithUtcTimes) {
  // Only the type, the operation and the controller id are passed. "North" in the row below is
  // filled in during the insertion.
  TVaskKestroShortcut::ActionLog(2, "Controller went offline", 1);
  const auto rows = Column(
      "SELECT f_type || '/' || f_operation || '/' || f_controller_id || '/' || f_controller_name FROM t_action_log "
      "WHERE id > 5");
  EXPECT_EQ(rows, Strings{"2/Controller went offline/1/North"});
  // The fixture's local time is ahead of UTC, so a stamp in local time would miss the expected
  // range.
  ExpectNearUtcNow(Column("SELECT f_ts FROM t_action_log WHERE id > 5")[0]);

  // The system log only while the service is ready; the file line either way.
  TVaskKestroShortcut::SystemLog("not ready yet", true, llWarning);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_system_log"), Strings{"0"});
  EXPECT_EQ(Logged("not ready yet").size(), 1u);
  TVaskKestroServiceRegistry::ServiceReady = true;
  TVaskKestroShortcut::SystemLog("row only", false, llWarning);
  EXPECT_EQ(Column("SELECT f_text FROM t_system_log"), Strings{"row only"});
  ExpectNearUtcNow(Column("SELECT f_ts FROM t_system_log")[0]);
  EXPECT_TRUE(Logged("row only").empty());
  // A failed insert would show only as an error line, so its absence confirms that the rows above
  // were written without trouble.
  EXPECT_TRUE(Logged("[Error]").empty());
}

TEST_F(LogsTest, AFailedInsertIsLoggedNotLost) {
  TVaskKestroServiceRegistry::ServiceReady = true;
  // The insertion answers 400 instead of raising: that too is a row not written.
  TVaskKestroServiceRegistry::Database.reset();
  // Returns normally although there is no database; the caller learns nothing of the failure.
  TVaskKestroShortcut::ActionLog(1, "online", 5);
  const auto lines = Logged("Error while trying to save action log message -- ");
  // Stops the test unless there is exactly one line, as lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  // A result of 0 from rfind with start 0 means that the line begins with "[Error]".
  EXPECT_EQ(lines[0].rfind("[Error]", 0), 0u) << lines[0];
  // The line carries the complete row as JSON, so its content survives even though the table never
  // got it.
  EXPECT_NE(lines[0].find(R"(-- {"type":"1","operation":"online","controller_id":"5"} --. )"), std::string::npos)
      << lines[0];

  // As the file was not asked for, this row vanishes without a line; the next call leaves its
  // error line.
  TVaskKestroShortcut::SystemLog("quiet", false, llWarning);
  TVaskKestroShortcut::SystemLog("loud", true, llWarning);
  EXPECT_TRUE(Logged("-- quiet --").empty());
  EXPECT_EQ(Logged("Error while trying to save log message -- loud --. ").size(), 1u);
}

}  // namespace
