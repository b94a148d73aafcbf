/*
 * Checks the settings collection against the t_settings table: the version check, the UTC offset
 * written during construction, routed GET, PUT and DELETE requests, and a failing load. A test
 * first fills the table with Rows and then calls Load, since the collection takes its contents
 * from the table as it is built. Requests go through ProcessRouterRequest, and Column reads the
 * table directly to confirm what was really stored.
 */
#include "framework/Collections.Settings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "CollectionTestSupport.h"
#include "TestSupport.h"

namespace {

using Strings = std::vector<std::string>;

class SettingsCollectionTest : public CollectionTest {
 protected:
  // The table holds exactly these rows (key, value).
  static void Rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    // Empties the table first, so rows from setup or from an earlier pass of a loop cannot affect
    // the counts.
    Exec({"DELETE FROM t_settings"});
    for (const auto& [key, value] : rows) {
      auto q = TVaskKestroServiceRegistry::Database->CreateQuery();
      q->SetSQL("INSERT INTO t_settings (f_key, f_value) VALUES (:k, :v)");
      // Binding the values lets a key such as "it's" go in without quoting.
      q->SetParam("k", key);
      q->SetParam("v", value);
      q->Execute();
    }
  }
  static std::unique_ptr<TVaskKestroSettingsCollection> Load() {
    return TVaskKestroBaseCollection::New<TVaskKestroSettingsCollection>();
  }
};

// Table contents and the expected verdict on them; the message is empty when the version is
// proper.
struct VersionCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> rows;
  bool proper;
  std::string message;
};
// Makes GoogleTest print the case name in failures instead of the bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class DBVersion : public SettingsCollectionTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(DBVersion, IsChecked) {
  const VersionCase& c = GetParam();
  Rows(c.rows);
  auto settings = Load();
  EXPECT_EQ(settings->ProperDBVersion(), c.proper);
  EXPECT_EQ(settings->DBVersionErrorMsg(), c.message);
  // A wrong version does not stop loading: every row is still counted. The cases without
  // TIME_ZONE_INT also show that construction adds no row for it.
  EXPECT_EQ(settings->Count(), static_cast<int>(c.rows.size()));
}

// Without a row whose key is exactly DB_VERSION, the actual version is reported as 1.0, which is
// why the lower-case key and the empty table give the same message.
INSTANTIATE_TEST_SUITE_P(
    Settings, DBVersion,
    testing::Values(VersionCase{"Expected", {{"DB_VERSION", "1.9"}, {"TIME_ZONE_INT", "0"}}, true, ""},
                    VersionCase{"Older",
                                {{"DB_VERSION", "1.8"}},
                                false,
                                "Wrong database version! Expected version --1.9--, but the actual is --1.8--"},
                    VersionCase{"MissingRow",
                                {{"TIME_ZONE_INT", "0"}},
                                false,
                                "Wrong database version! Expected version --1.9--, but the actual is --1.0--"},
                    VersionCase{"KeyInLowerCaseIsNotTheVersion",
                                {{"db_version", "1.9"}},
                                false,
                                "Wrong database version! Expected version --1.9--, but the actual is --1.0--"},
                    VersionCase{"EmptyTable",
                                {},
                                false,
                                "Wrong database version! Expected version --1.9--, but the actual is --1.0--"}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST_F(SettingsCollectionTest, ConstructionWritesTheLocalUtcOffsetBeforeLoading) {
  // The sign in a POSIX TZ value is reversed: "-1:30" lies east of UTC and gives 90 minutes, while
  // "3:30" lies west and gives -(3*60+30) = -210.
  for (auto [zone, minutes] : {std::pair{"<+0130>-1:30", 90}, {"<-0330>3:30", -210}, {"UTC", 0}}) {
    testsupport::ScopedEnv tz("TZ", zone);
    // The C library takes up the changed TZ only when told to.
    tzset();
    // The 7 matches none of the three offsets, so a value left unwritten would show.
    Rows({{"DB_VERSION", "1.9"}, {"TIME_ZONE_INT", "7"}});
    auto settings = Load();
    EXPECT_EQ(settings->TimeZone(), minutes) << zone;
    EXPECT_EQ(Column("SELECT f_value FROM t_settings WHERE f_key = 'TIME_ZONE_INT'"), Strings{std::to_string(minutes)});
    // The loaded row must carry the new offset too, which holds only if the table was updated
    // before it was read.
    auto response = settings->ProcessRouterRequest(*Request(rrtGET, "/setting/key=TIME_ZONE_INT"));
    EXPECT_EQ(response->ResponseContent(), R"([{"key":"TIME_ZONE_INT","value":")" + std::to_string(minutes) + R"("}])");
  }
  // The last ScopedEnv has ended, so the C library must read TZ once more.
  tzset();
}

TEST_F(SettingsCollectionTest, ServesRowsRefusesPutAndDeletesByFilter) {
  Rows({{"DB_VERSION", "1.9"}, {"it's", "x"}, {"TIME_ZONE_INT", "0"}});
  auto settings = Load();
  auto one = settings->ProcessRouterRequest(*Request(rrtGET, "/setting/key=it's"));
  EXPECT_EQ(one->ResponseCode(), 200);
  EXPECT_EQ(one->ResponseContent(), R"([{"key":"it's","value":"x"}])");

  // An existing key, an empty body and a new key are all refused alike, before the content makes
  // any difference.
  for (const char* body : {R"({"key":"DB_VERSION","value":"2.0"})", "", R"({"key":"new","value":"1"})"}) {
    auto put = settings->ProcessRouterRequest(*Request(rrtPUT, "/setting", body));
    EXPECT_EQ(put->ResponseCode(), 405) << body;
    EXPECT_EQ(put->ResponseContent(), "");
  }
  EXPECT_EQ(Column("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'"), Strings{"1.9"});

  // The key text holds a quote; it is bound, not written into the statement.
  EXPECT_EQ(settings->ProcessRouterRequest(*Request(rrtDELETE, "/setting/key=it's"))->ResponseCode(), 200);
  EXPECT_EQ(Column("SELECT f_key FROM t_settings ORDER BY f_key"), (Strings{"DB_VERSION", "TIME_ZONE_INT"}));
  // The deletion reaches the loaded collection as well as the table, from three rows to two.
  EXPECT_EQ(settings->Count(), 2);
  const auto json = nlohmann::json::parse(settings->Serialize(0));
  // The serialized form is one object whose single member, "settings", holds the rows.
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json.at("settings").size(), 2u);
}

TEST_F(SettingsCollectionTest, ADatabaseWithoutTheTableFailsTheConstruction) {
  Settings().SetDBPath((db->Folder() / "missing.fdb").string());
  // Drops the shared database handle, so that Load cannot go on using the one opened for the
  // earlier path.
  TVaskKestroServiceRegistry::Database.reset();
  EXPECT_THROW(Load(), std::exception);
}

}  // namespace
