// The scheduled database backup on the suite's database, driven by a clock of the test's own.
#include "shell/Classes.Housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "TestSupport.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"

namespace {

class DatabaseBackupTest : public testsupport::TestDatabaseSuite {
 protected:
  void SetUp() override {
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(*db));
    Settings().SetDBBackupDirectory(fFolder.Str());
    Settings().SetDBBackupDays(4);  // Wednesday only
    Settings().SetDBBackupTime(EncodeTime(0, 5, 0, 0));
    Settings().SetDBBackupLatest(0);
  }
  void TearDown() override { TVaskKestroServiceRegistry::Settings.reset(); }

  static TVaskKestroSettings& Settings() { return *TVaskKestroServiceRegistry::Settings; }

  // The backup thread checks every 10 ms on the clock fNow; each check reads the clock once first.
  std::unique_ptr<TVaskKestroDatabaseBackup> Start(TVaskKestroDatabase& database) {
    return std::make_unique<TVaskKestroDatabaseBackup>(
        database, Settings(),
        [this] {
          ++fChecks;
          return fNow.load();
        },
        std::chrono::milliseconds(10));
  }
  // Waits until the thread has begun two more checks, so that one whole check ran on the current clock.
  void WaitForChecks() {
    const int until = fChecks + 2;
    ASSERT_TRUE(testsupport::WaitFor([&] { return fChecks >= until; }));
  }

  testsupport::TempDir fFolder;
  std::atomic<TDateTime> fNow{0};
  std::atomic<int> fChecks{0};
};

TEST_F(DatabaseBackupTest, TakesOneBackupAtTheScheduledMinuteThatGbakRestores) {
  const TDateTime wednesday = EncodeDate(2024, 3, 6);
  const std::filesystem::path file = fFolder.Path() / "WED_kestro.fbk";
  fNow = wednesday + EncodeTime(0, 4, 59, 0);
  TVaskKestroDatabase database;
  auto backup = Start(database);
  WaitForChecks();
  EXPECT_FALSE(std::filesystem::exists(file));

  fNow = wednesday + EncodeTime(0, 5, 0, 0);
  // Done once the file is in place and the schedule's latest backup is its own clock's time.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return std::filesystem::exists(file) && Settings().DBBackupLatest() == wednesday + EncodeTime(0, 5, 0, 0);
  }));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fFolder.Path()), {}), 1);  // no partial file left
  const auto written = std::filesystem::last_write_time(file);

  // The rest of the day: nothing more.
  fNow = wednesday + EncodeTime(13, 0, 0, 0);
  WaitForChecks();
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  // Thursday is not in the mask.
  fNow = wednesday + 1 + EncodeTime(0, 6, 0, 0);
  WaitForChecks();
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  backup.reset();

  const std::string restored = (fFolder.Path() / "restored.fdb").string();
  const std::string command = "gbak -c -user SYSDBA '" + file.string() + "' '" + restored + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  Settings().SetDBPath(restored);
  TVaskKestroDatabase restoredDb;
  auto query = restoredDb.CreateQuery();
  query->SetSQL("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'");
  query->Open();
  EXPECT_EQ(query->AsString(0), "1.9");
}

TEST_F(DatabaseBackupTest, AFailedBackupKeepsLastWeeksFileAndIsTriedAgain) {
  const TDateTime wednesday = EncodeDate(2024, 3, 6);
  const std::filesystem::path file = fFolder.Path() / "WED_kestro.fbk";
  { std::ofstream(file) << "last week"; }
  TVaskKestroDatabase database;
  Settings().SetDBPath((fFolder.Path() / "missing.fdb").string());  // what the services manager backs up
  fNow = wednesday + EncodeTime(0, 5, 0, 0);
  auto backup = Start(database);
  WaitForChecks();
  WaitForChecks();
  EXPECT_EQ(Settings().DBBackupLatest(), 0);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "last week");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fFolder.Path()), {}), 1);
}

TEST(WeekdayAbbreviation, NamesEveryDayOfAWeekMondayFirst) {
  const TDateTime monday = EncodeDate(2024, 3, 4);
  const char* const expected[] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(TVaskKestroDatabaseBackup::WeekdayAbbreviation(monday + i + 0.99), expected[i]);
}

// A backup whose file cannot be put in place is not taken: the day's checks try again.
TEST_F(DatabaseBackupTest, ABackupThatCannotReplaceTheWeekdayFileDoesNotCount) {
  const TDateTime wednesday = EncodeDate(2024, 3, 6);
  const std::filesystem::path file = fFolder.Path() / "WED_kestro.fbk";
  std::filesystem::create_directories(file / "in-the-way");
  TVaskKestroDatabase database;
  fNow = wednesday + EncodeTime(0, 5, 0, 0);
  auto backup = Start(database);
  WaitForChecks();
  WaitForChecks();
  EXPECT_EQ(Settings().DBBackupLatest(), 0);
  // Stopped first: a running check tries again and writes a new partial file meanwhile.
  backup.reset();
  EXPECT_FALSE(std::filesystem::exists(fFolder.Path() / "WED_kestro.fbk.part"));

  std::filesystem::remove_all(file);
  backup = Start(database);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return std::filesystem::is_regular_file(file) && Settings().DBBackupLatest() == wednesday + EncodeTime(0, 5, 0, 0);
  }));
}

}  // namespace
