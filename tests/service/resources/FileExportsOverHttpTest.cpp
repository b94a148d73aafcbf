// File exports as the front end meets them: the whole service started by its container on a seeded database,
// requests over HTTPS, files written into the export folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ResourceTestSupport.h"
#include "ServiceOverHttp.h"
#include "resources/Collections.FileExports.h"
#include "shell/Classes.DIContainer.h"
#include "vask/Classes.Settings.h"

namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

class FileExportsOverHttp : public ServiceOverHttp {
 protected:
  // The items of kItemsSeed (item 1 with readings at 10:00 and 22:30 UTC on 1 March 2024); the export folder
  // does not exist yet.
  void Seed() override {
    Exec({"DELETE FROM t_file_exports", "DELETE FROM t_system_log"});
    Exec(kItemsSeed);
    const auto settings = TestSettings(*db);
    settings->SetFileExportPath(ExportFolder().string());
    settings->Save();
  }

  std::filesystem::path ExportFolder() const { return fDataDir.Path() / "exports" / "csv"; }

  // PUT /fileexport as the front end sends it, with the viewer's time zone.
  static testsupport::HttpReply Create(const std::string& body, int timeZone = 0) {
    return testsupport::Http(
        "PUT", Url("/fileexport"), PercentEncode(body, ""),
        {"Content-Type: application/x-www-form-urlencoded", "X-User-Timezone: " + std::to_string(timeZone)});
  }
  // The export as served, once its status is no longer 1 (running).
  static Json Finished(const std::string& id, int timeZone = 0) {
    Json exportJson;
    const bool ended = testsupport::WaitFor([&] {
      const auto reply = Get("/fileexport/id=" + id, {"X-User-Timezone: " + std::to_string(timeZone)});
      if (reply.Status != 200) return false;
      exportJson = Json::parse(reply.Body).at(0);
      return exportJson.at("status") != "1" && exportJson.at("status") != "-1";
    });
    EXPECT_TRUE(ended) << exportJson.dump();
    return exportJson;
  }
  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(FileExportsOverHttp, WritesTheReadingsOfItsItemsIntoACsvFileNamedByAGuid) {
  // 11:00 and 01:00 two hours ahead of UTC: 09:00 and 23:00 UTC, around both readings of item 1.
  const auto reply =
      Create(R"({"item_id":"1,3,99","start_dt":"01.03.2024 11:00:00","end_dt":"02.03.2024 01:00:00","user_id":"0",)"
             R"("display_name":"March"})",
             120);
  ASSERT_EQ(reply.Status, 201) << reply.Body;
  const std::string id = Json::parse(reply.Body).at("id");
  EXPECT_EQ(Column("SELECT f_start_dt || ' ' || f_end_dt FROM t_file_exports WHERE id = " + id),
            Strings{"2024-03-01 09:00:00.0000 2024-03-01 23:00:00.0000"});

  const Json done = Finished(id, 120);
  EXPECT_EQ(done.at("status"), "2");
  EXPECT_EQ(done.at("item_desc"), "Temperature,Door");  // item 99 does not exist
  EXPECT_EQ(done.at("start_dt"), "01.03.2024 11:00:00");
  EXPECT_EQ(done.at("end_dt"), "02.03.2024 01:00:00");
  const std::filesystem::path file = done.at("filename").get<std::string>();
  EXPECT_EQ(file.parent_path(), ExportFolder());
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("[0-9a-f]{32}\\.csv"))) << file;
  EXPECT_EQ(Column("SELECT f_status || ' ' || f_file_name FROM t_file_exports WHERE id = " + id),
            Strings{"2 " + file.string()});

  const std::string text = ReadFile(file);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without CR LF";
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  for (const std::string& line : lines) {
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 16) << line;  // the 17 columns of t_items_data
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-9]+,1,,20.0,,C,,,,,,,,,,2024/03/01 10:00:00,0"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]+,1,,21.5,,C,1,,,,,,,,,2024/03/01 22:30:00,0"))) << lines[1];
}

// A value with the separator, a quote or a line break is quoted, so every line reads back as its 17 fields.
TEST_F(FileExportsOverHttp, EveryValueReadsBackWholeFromTheFile) {
  for (std::size_t i = 0; i < kAwkwardValues.size(); ++i) {
    std::string literal;
    for (char c : kAwkwardValues[i]) literal += c == '\'' ? std::string("''") : std::string(1, c);
    Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (2, '" + literal +
          "', 'V', '02.03.2024 " + std::to_string(10 + i) + ":00:00')"});
  }
  const auto reply =
      Create(R"({"item_id":"2","start_dt":"02.03.2024 00:00:00","end_dt":"03.03.2024 00:00:00","user_id":"0"})");
  ASSERT_EQ(reply.Status, 201) << reply.Body;
  const Json done = Finished(Json::parse(reply.Body).at("id"));
  ASSERT_EQ(done.at("status"), "2");
  const std::string text = ReadFile(done.at("filename").get<std::string>());
  const auto records = ReadCsv(text);
  ASSERT_EQ(records.size(), kAwkwardValues.size()) << text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), 17u) << kAwkwardValues[i];
    EXPECT_EQ(records[i][3], kAwkwardValues[i]);
    EXPECT_EQ(records[i][15], "2024/03/02 " + std::to_string(10 + i) + ":00:00");
  }
  // A value without anything to quote is written as it is.
  EXPECT_NE(text.find(",2,,21.5,,V,"), std::string::npos);
  EXPECT_NE(text.find(",2,,semi;colon,,V,"), std::string::npos);
}

// The viewer's start and end move to UTC when they have six parts or more (a fraction is dropped); the row
// records status -1 and the time it was asked for until the outcome.
TEST_F(FileExportsOverHttp, CreationConvertsTimesOfSixPartsAndRecordsItsRequest) {
  struct TCase {
    std::string start;
    int timeZone;
    std::string stored;
  };
  const std::vector<TCase> cases = {
      {"02.03.2024 00:30:00", 120, "01.03.2024 22:30:00"},     {"02.03.2024 00:30:00.000", 120, "01.03.2024 22:30:00"},
      {"02.03.2024 00:30:00.250", -60, "02.03.2024 01:30:00"}, {"02.03.2024 00:30:00", 0, "02.03.2024 00:30:00"},
      {"02.03.2024 00:30", 120, "02.03.2024 00:30:00"},  // five parts: as it is
  };
  // Every export finds a reading and waits before writing it, so the row shows its state before the outcome.
  Exec({"INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (1, '19.0', '02.03.2024 12:00:00')"});
  std::atomic<bool> release{false};
  Strings ids;
  TVaskKestroFileExportsCollection::BeforeExportRowForTest = [&](std::stop_token stop) {
    while (!release && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  for (const auto& c : cases) {
    const auto reply = Create(
        R"({"item_id":"1","start_dt":")" + c.start + R"(","end_dt":"03.03.2024 00:00:00","user_id":"0"})", c.timeZone);
    ASSERT_EQ(reply.Status, 201) << c.start << " " << reply.Body;
    const std::string id = ids.emplace_back(Json::parse(reply.Body).at("id"));
    EXPECT_EQ(Column("SELECT f_start_dt FROM t_file_exports WHERE id = " + id), Strings{c.stored}) << c.start;
    const auto row = testsupport::Rows(*db, "SELECT f_status, f_ts FROM t_file_exports WHERE id = " + id);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "-1") << c.start;
    ExpectNearUtcNow(row[0][1]);
  }
  release = true;
  for (const std::string& id : ids) EXPECT_EQ(Finished(id).at("status"), "2");
  TVaskKestroFileExportsCollection::BeforeExportRowForTest = nullptr;
}

TEST_F(FileExportsOverHttp, AnExportWithoutReadingsEndsWithStatusFourAndNoFile) {
  const auto reply =
      Create(R"({"item_id":"6","start_dt":"01.03.2024 00:00:00","end_dt":"02.03.2024 00:00:00","user_id":"0"})");
  ASSERT_EQ(reply.Status, 201) << reply.Body;
  const std::string id = Json::parse(reply.Body).at("id");
  const Json done = Finished(id);
  EXPECT_EQ(done.at("status"), "4");
  EXPECT_EQ(done.at("filename"), "");
  EXPECT_EQ(Column("SELECT f_status FROM t_file_exports WHERE id = " + id), Strings{"4"});
  EXPECT_FALSE(std::filesystem::exists(ExportFolder()) && !std::filesystem::is_empty(ExportFolder()));
}

TEST_F(FileExportsOverHttp, RefusesItemListsThatAreNoIntegersAndDeletions) {
  const std::string period = R"("start_dt":"01.03.2024 00:00:00","end_dt":"02.03.2024 00:00:00","user_id":"0")";
  for (const std::string itemID : {"1) OR (1=1", "1,2;DELETE FROM t_items", "1,", "", "1,x", "1 2"}) {
    const auto reply = Create(R"({"item_id":")" + itemID + R"(",)" + period + "}");
    EXPECT_EQ(reply.Status, 400) << itemID;
  }
  EXPECT_EQ(Create(R"({"item_id":"1","start_dt":"01.03.2024 00:00:00","user_id":"0"})").Status, 400);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_file_exports"), Strings{"0"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items"), Strings{"6"});

  const auto created = Create(R"({"item_id":"6",)" + period + "}");
  ASSERT_EQ(created.Status, 201);
  const std::string id = Json::parse(created.Body).at("id");
  Finished(id);
  EXPECT_EQ(Send("PUT", "/fileexport", R"({"id":")" + id + R"(","item_id":"6 OR 1=1"})").Status, 400);
  EXPECT_EQ(Send("DELETE", "/fileexport/id=" + id).Status, 405);
  EXPECT_EQ(Column("SELECT f_item_id FROM t_file_exports"), Strings{"6"});
}

// The collection owns its export threads: stopping the service stops a running export and waits for it (no
// thread left writing into a freed collection), leaves no part of a file, and the export runs again at the
// next start.
TEST_F(FileExportsOverHttp, StoppingTheServiceEndsARunningExportWhichRunsAgainAtTheNextStart) {
  std::atomic<bool> writing{false};
  TVaskKestroFileExportsCollection::BeforeExportRowForTest = [&](std::stop_token stop) {
    writing = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const auto reply =
      Create(R"({"item_id":"1","start_dt":"01.03.2024 00:00:00","end_dt":"02.03.2024 00:00:00","user_id":"0"})");
  ASSERT_EQ(reply.Status, 201) << reply.Body;
  const std::string id = Json::parse(reply.Body).at("id");
  ASSERT_TRUE(testsupport::WaitFor([&] { return writing.load(); }));
  ASSERT_TRUE(std::filesystem::exists(ExportFolder()));
  ASSERT_FALSE(std::filesystem::is_empty(ExportFolder()));  // the file being written
  const Strings status = Column("SELECT f_status FROM t_file_exports WHERE id = " + id);

  TVaskKestroDIContainer::Uninitialize();  // returns once the export's thread has ended
  TVaskKestroFileExportsCollection::BeforeExportRowForTest = nullptr;
  EXPECT_TRUE(std::filesystem::is_empty(ExportFolder()));
  EXPECT_EQ(Column("SELECT f_status FROM t_file_exports WHERE id = " + id), status);  // neither done nor failed

  TVaskKestroDIContainer::Initialize();
  ASSERT_TRUE(TVaskKestroDIContainer::ServiceReady);
  const Json done = Finished(id);
  EXPECT_EQ(done.at("status"), "2");
  EXPECT_TRUE(std::filesystem::exists(done.at("filename").get<std::string>()));
}

TEST_F(FileExportsOverHttp, UnfinishedExportsRunAgainAtTheNextStartEachIntoANewFile) {
  TVaskKestroDIContainer::Uninitialize();
  Exec(
      {"INSERT INTO t_file_exports (id, f_item_id, f_start_dt, f_end_dt, f_status, f_user_id, f_file_name) "
       "VALUES (1, '1', '01.03.2024 00:00:00', '02.03.2024 00:00:00', 2, 0, '/kept.csv')",
       "INSERT INTO t_file_exports (id, f_item_id, f_start_dt, f_end_dt, f_status, f_user_id) "
       "VALUES (2, '1', '01.03.2024 00:00:00', '02.03.2024 00:00:00', 3, 0)",
       "INSERT INTO t_file_exports (id, f_item_id, f_start_dt, f_end_dt, f_status, f_user_id) "
       "VALUES (3, '1,3', '01.03.2024 00:00:00', '02.03.2024 00:00:00', 1, 0)",
       "INSERT INTO t_file_exports (id, f_item_id, f_start_dt, f_end_dt, f_user_id) "
       "VALUES (4, '6', '01.03.2024 00:00:00', '02.03.2024 00:00:00', 0)"});
  TVaskKestroDIContainer::Initialize();
  ASSERT_TRUE(TVaskKestroDIContainer::ServiceReady);

  EXPECT_EQ(Finished("1").at("filename"), "/kept.csv");
  const Json second = Finished("2"), third = Finished("3");
  EXPECT_EQ(second.at("status"), "2");
  EXPECT_EQ(third.at("status"), "2");
  EXPECT_EQ(third.at("item_desc"), "Temperature,Door");
  EXPECT_NE(second.at("filename"), third.at("filename"));
  EXPECT_EQ(Finished("4").at("status"), "4");
  EXPECT_EQ(Column("SELECT f_status FROM t_file_exports ORDER BY id"), (Strings{"2", "2", "2", "4"}));
}

}  // namespace
