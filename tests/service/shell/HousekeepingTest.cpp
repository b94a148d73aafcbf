// The scheduled database backup on the suite's database, driven by a clock of the test's own, and on a server of
// the test's own that freezes in the middle of it.
#include "shell/Classes.Housekeeping.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "firebird/Firebird.h"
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

// The scheduled backup through a server of the test's own, which each case freezes the moment the server has
// created the backup's partial file: the backup is then well under way and cannot end.
class FrozenServerBackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto server = testsupport::PrivateTestServer();
    if (!server) return;
    shared = new testsupport::TestDatabase();
    shared->ShareWithServer();
    // About 100 MB of rows, which the server takes most of a second to write (an idle machine), so that it is
    // still writing the file long after it created it.
    auto connection = std::make_shared<TFbConnection>(
        TFbConnectionParams{shared->ServerPath(*server), server->User, server->Password, ""});
    connection->Connect();
    for (const char* sql :
         {"CREATE TABLE t_backup_bulk (f_text VARCHAR(400))",
          "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 250000) DO BEGIN "
          "INSERT INTO t_backup_bulk VALUES (RPAD(:i, 400, UUID_TO_CHAR(GEN_UUID()))); i = i + 1; END END"}) {
      TFbQuery q(connection);
      q.SetSQL(sql);
      q.Execute();
    }
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    server = testsupport::PrivateTestServer();
    if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
    ASSERT_NE(shared, nullptr);
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(*shared));
    Settings().SetDBServer(server->Host);
    Settings().SetDBUser(server->User);
    Settings().SetDBPass(server->Password);
    Settings().SetDBBackupDirectory(shared->Folder().string());  // a folder the server may write in
    Settings().SetDBBackupDays(4);                               // Wednesday only
    Settings().SetDBBackupTime(EncodeTime(0, 5, 0, 0));
    Settings().SetDBBackupLatest(0);
    std::filesystem::remove(fPartial);
    { std::ofstream(fFile) << "last week"; }
    fWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fWatch, 0);
    ASSERT_GE(inotify_add_watch(fWatch, shared->Folder().c_str(), IN_CREATE), 0);
  }
  void TearDown() override {
    if (!server) return;
    testsupport::SignalTestServer(SIGCONT);
    if (fWatch >= 0) close(fWatch);
    TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
    TVaskKestroServiceRegistry::Settings.reset();
  }

  static TVaskKestroSettings& Settings() { return *TVaskKestroServiceRegistry::Settings; }

  // Due at once; checks once only in a case's time, so that no second backup follows the one frozen.
  std::unique_ptr<TVaskKestroDatabaseBackup> Start(TVaskKestroDatabase& database) {
    return std::make_unique<TVaskKestroDatabaseBackup>(
        database, Settings(), [] { return EncodeDate(2024, 3, 6) + EncodeTime(0, 5, 0, 0); }, std::chrono::hours(1));
  }

  // Freezes the server as soon as it has created the partial file; false when it did not within a minute.
  bool FreezeOnceThePartialFileIsCreated() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd watch{fWatch, POLLIN, 0};
      if (poll(&watch, 1, 1000) <= 0) continue;
      const ssize_t read = ::read(fWatch, buffer, sizeof buffer);
      for (ssize_t at = 0; read > 0 && at < read;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && fPartial.filename() == event->name) {
          testsupport::SignalTestServer(SIGSTOP);
          return true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

  // Last week's file is still there, whole, and no partial file is left.
  void ExpectLastWeeksFileOnly() {
    EXPECT_TRUE(testsupport::WaitFor([&] { return !std::filesystem::exists(fPartial); })) << "the partial file is left";
    std::ifstream in(fFile);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "last week");
    EXPECT_EQ(Settings().DBBackupLatest(), 0);
  }

  static inline testsupport::TestDatabase* shared = nullptr;
  std::optional<testsupport::TestFbServer> server;
  const std::filesystem::path fFile = shared != nullptr ? shared->Folder() / "WED_kestro.fbk" : "";
  const std::filesystem::path fPartial = shared != nullptr ? shared->Folder() / "WED_kestro.fbk.part" : "";
  int fWatch = -1;
};

// A server that stops answering amid the backup fails it the statement deadline after its last answer, as it does
// any other call of the service, instead of holding the backup thread until it answers again.
TEST_F(FrozenServerBackupTest, AServerFrozenAmidTheBackupFailsItAtTheDeadlineAndKeepsLastWeeksFile) {
  using namespace std::chrono;
  constexpr milliseconds deadline{2000};
  TVaskKestroDatabase::SetStatementDeadlineForTest(deadline);
  TVaskKestroDatabase database;
  testsupport::LogCapture log;
  auto backup = Start(database);
  ASSERT_TRUE(FreezeOnceThePartialFileIsCreated());
  const auto frozen = steady_clock::now();
  // The server stays frozen far longer than the deadline: a failure at all shows that the wait ended.
  const bool failed =
      testsupport::WaitFor([&] { return !log.Containing("DBBackup: The database server").empty(); }, deadline + 30s);
  const auto took = steady_clock::now() - frozen;
  if (!failed) testsupport::SignalTestServer(SIGCONT);  // the backup ends, and the case fails
  ASSERT_TRUE(failed) << "no failure while the server was frozen";
  EXPECT_LT(took, deadline + seconds(TFbServices::PollSeconds) + FbCancelGrace + 10s)
      << duration_cast<milliseconds>(took).count() << " ms";
  const auto failures = log.Containing("DBBackup: ");
  EXPECT_FALSE(log.Containing("stopped answering").empty()) << ::testing::PrintToString(failures);
  ExpectLastWeeksFileOnly();
  backup.reset();
  testsupport::SignalTestServer(SIGCONT);  // before the database detaches
}

// A stop while the backup waits on a frozen server, at the service's own statement deadline: the stop ends the
// backup at once rather than wait for the deadline (or for a working server's whole backup), and removes its
// partial file.
TEST_F(FrozenServerBackupTest, AStopAmidTheBackupEndsItAtOnceAndKeepsLastWeeksFile) {
  using namespace std::chrono;
  TVaskKestroDatabase database;
  testsupport::LogCapture log;
  auto backup = Start(database);
  ASSERT_TRUE(FreezeOnceThePartialFileIsCreated());
  const auto start = steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { backup.reset(); });
  const bool ended = stop.wait_for(30s) == std::future_status::ready;
  const auto took = steady_clock::now() - start;
  testsupport::SignalTestServer(SIGCONT);
  stop.wait();
  ASSERT_TRUE(ended) << "the stop waited for the frozen server";
  // Far less than the deadline, which the stop must not wait out.
  EXPECT_LT(took, TVaskKestroDatabase::StatementDeadline / 3) << duration_cast<milliseconds>(took).count() << " ms";
  EXPECT_FALSE(log.Containing("DBBackup: The service action was cancelled").empty());
  ExpectLastWeeksFileOnly();
}

}  // namespace
