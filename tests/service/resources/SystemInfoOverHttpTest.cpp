// The system information as the front end reads it, and its thread's later collections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "LogCapture.h"
#include "ServiceOverHttp.h"
#include "resources/Classes.SystemInfo.h"
#include "vask/Tverinf.h"

namespace {

using Json = nlohmann::ordered_json;

class SystemInfoOverHttp : public ServiceOverHttp {
 protected:
  void Seed() override {
    Exec({"DELETE FROM t_settings WHERE f_key = 'DB_VERSION'",
          "INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.9')"});
  }
};

TEST_F(SystemInfoOverHttp, AnswersTheFourMembersAndRefusesChanges) {
  const auto reply = Get("/systeminfo");
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  const Json info = Json::parse(reply.Body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dbversion", "version", "dbsize", "dbrowcount"}));
  EXPECT_EQ(info.at("dbversion"), "1.9");
  EXPECT_EQ(info.at("version"), TVerInfo().ProductVersion());
  EXPECT_GT(info.at("dbsize").get<long long>(), 0);
  // Counted on the same database: at least the settings rows and the super user.
  EXPECT_GE(info.at("dbrowcount").get<long long>(), 3);
  EXPECT_EQ(Send("PUT", "/systeminfo", R"({"dbversion":"2"})").Status, 405);
  EXPECT_EQ(Send("DELETE", "/systeminfo/dbversion=1").Status, 405);
}

TEST_F(SystemInfoOverHttp, LaterCollectionsFollowTheDatabase) {
  TVaskKestroSystemInfoThread checker(std::chrono::milliseconds(10));
  EXPECT_EQ(Json::parse(checker.Data()).at("dbversion"), "1.9");
  Exec({"DELETE FROM t_settings WHERE f_key = 'DB_VERSION'"});
  EXPECT_TRUE(testsupport::WaitFor([&] { return Json::parse(checker.Data()).at("dbversion") == ""; }));
  EXPECT_GT(Json::parse(checker.Data()).at("dbsize").get<long long>(), 0);
  Exec({"INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.9')"});
}

// The count adds up in 64 bits, takes any table name, and one that fails only costs the count: the first
// collection still succeeds (so the service starts), its failure is logged once, the last count is served on.
TEST_F(SystemInfoOverHttp, RowCountPassesTwoToThe31AndNeverFailsTheCollection) {
  Exec({"CREATE TABLE \"Odd\"\"Name\" (x INTEGER)"});
  Exec({"INSERT INTO \"Odd\"\"Name\" (x) VALUES (1)"});
  const auto rows = [](const TVaskKestroSystemInfoThread& checker) {
    return Json::parse(checker.Data()).at("dbrowcount").get<long long>();
  };
  const long long tables =
      std::stoll(Column("SELECT COUNT(*) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                        "AND RDB$VIEW_BLR IS NULL")
                     .at(0));
  // Two thousand million more rows in every table. The running service may store a row of its own (a log row)
  // meanwhile: the counts are compared once none came between them.
  long long exact = 0, more = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    exact = rows(TVaskKestroSystemInfoThread(std::chrono::hours(1)));
    more = rows(TVaskKestroSystemInfoThread(std::chrono::hours(1), "SELECT 2000000000 + COUNT(*) FROM "));
    if (rows(TVaskKestroSystemInfoThread(std::chrono::hours(1))) == exact) break;
  }
  EXPECT_GE(exact, 4);
  EXPECT_EQ(more, exact + tables * 2000000000LL);
  {
    testsupport::LogCapture log;
    TVaskKestroSystemInfoThread failing(std::chrono::milliseconds(10), "SELECT COUNT(*) / 0 FROM ");
    EXPECT_EQ(rows(failing), -1);
    EXPECT_EQ(Json::parse(failing.Data()).at("dbversion"), "1.9");
    EXPECT_TRUE(testsupport::WaitFor([&] { return log.Containing("could not be counted").size() >= 1; }));
    EXPECT_EQ(log.Containing("could not be counted").size(), 1u);
  }
  Exec({"DROP TABLE \"Odd\"\"Name\""});
}

}  // namespace
