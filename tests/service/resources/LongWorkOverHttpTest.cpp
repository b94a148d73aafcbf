// Work that takes the database longer than the statement deadline while it answers: with the deadline made short,
// a few hundred thousand readings stand for the millions of a controller that has run for years.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ResourceTestSupport.h"
#include "ServiceOverHttp.h"
#include "framework/Classes.Database.h"
#include "vask/Classes.Settings.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int Readings = 300000;  // of item 1, one a minute from 1 January 2024

class LongWorkOverHttp : public ServiceOverHttp {
 protected:
  static void SetUpTestSuite() {
    ServiceOverHttp::SetUpTestSuite();
    // Each test changes it: the readings are stored once for the suite.
    Exec(kItemsSeed);
    Exec({"EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(Readings) +
              ") DO BEGIN INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (1, :i, 'C', "
              "DATEADD(:i MINUTE TO TIMESTAMP '2024-01-01 00:00:00')); i = i + 1; END END",
          "INSERT INTO t_mon_units (id, f_type, f_name) VALUES (7, 1, 'Hall')",
          "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (7, 1)"});
  }

  void SetUp() override {
    TVaskKestroDatabase::SetStatementDeadlineForTest(Deadline);
    ServiceOverHttp::SetUp();
  }
  void TearDown() override {
    ServiceOverHttp::TearDown();
    TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
  }

  void Seed() override {
    const auto settings = TestSettings(*db);
    settings->SetFileExportPath((fDataDir.Path() / "exports").string());
    settings->Save();
  }

  // Short enough for each piece of work below to outlast it many times, long enough for the rest of the service.
  static constexpr std::chrono::milliseconds Deadline{500};
};

// Reports and an export read every reading of the period, past the deadline: each is served whole.
TEST_F(LongWorkOverHttp, ReportsAndAnExportOfEveryReadingAreServedWhole) {
  for (const char* path : {"/report/item/id=1,ts>01.01.2024 00:00:00,ts<01.01.2025 00:00:00,approx_unit=1440",
                           "/report/monunit/id=7,ts>01.01.2024 00:00:00,ts<01.01.2025 00:00:00,approx_unit=1440"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = Get(path);
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    std::printf(
        "%s: %lld ms\n", path,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  }

  const auto created = Send("PUT", "/fileexport",
                            R"({"item_id":"1","start_dt":"01.01.2024 00:00:00","end_dt":"01.01.2025 00:00:00",)"
                            R"("user_id":"0"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  const std::string id = Json::parse(created.Body).at("id");
  Json done;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        done = Json::parse(Get("/fileexport/id=" + id).Body).at(0);
        return done.at("status") != "1" && done.at("status") != "-1";
      },
      120s));
  ASSERT_EQ(done.at("status"), "2") << done.dump();
  std::ifstream file(done.at("filename").get<std::string>(), std::ios::binary);
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  EXPECT_EQ(std::to_string(lines), Column("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 1").at(0));
}

// A controller whose item holds every reading is deleted with them.
TEST_F(LongWorkOverHttp, AControllerIsDeletedWithAllItsReadings) {
  const auto reply = Send("DELETE", "/controller/id=1");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items_data"), Strings{"0"});
}

}  // namespace
