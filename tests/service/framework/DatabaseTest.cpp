#include "framework/Classes.Database.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CollectionTestSupport.h"
#include "DatabaseFixture.h"
#include "LogCapture.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"
#include "vask/Logger.h"

namespace {

using testsupport::TestDatabase;

// The container's settings pointing at the suite's database; the log lines written meanwhile.
class DatabaseTest : public testsupport::TestDatabaseSuite {
 protected:
  void SetUp() override {
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(*db));
    fOldLevel = TLogObject::Instance().GetLogLevel();
    TLogObject::Instance().SetLogLevel(llDebug);  // as the container sets it
  }
  void TearDown() override {
    TLogObject::Instance().Flush();
    TLogObject::Instance().SetLogLevel(fOldLevel);
    TVaskKestroServiceRegistry::Settings.reset();
  }

  static TVaskKestroSettings& Settings() { return *TVaskKestroServiceRegistry::Settings; }
  // The settings name the database on the test server, which is given the file.
  static void UseOnServer(TestDatabase& database, const testsupport::TestFbServer& server) {
    database.ShareWithServer();
    Settings().SetDBServer(server.Host);
    Settings().SetDBPath(database.Path());
    Settings().SetDBUser(server.User);
    Settings().SetDBPass(server.Password);
  }

  // The lines logged so far that contain text.
  std::vector<std::string> Logged(const std::string& text) { return fLog.Containing(text); }

  static std::string Scalar(TVaskKestroDatabase& database, const std::string& sql) {
    auto q = database.CreateQuery();
    q->SetSQL(sql);
    q->Open();
    return q->Eof() ? std::string() : q->AsString(0);
  }

  static std::string AttachmentId(TFbQuery& q) {
    q.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    q.Open();
    std::string id = q.AsString(0);
    q.Close();
    return id;
  }

  testsupport::TempDir fDataDir;
  testsupport::ScopedEnv fData{"KORVANE_DATA", fDataDir.Str()};
  TLogLevel fOldLevel = llWarning;
  testsupport::LogCapture fLog;
};

TEST_F(DatabaseTest, ConstructorWithoutDatabaseRaisesTheConnectMessage) {
  Settings().SetDBPath((db->Folder() / "missing.fdb").string());
  try {
    TVaskKestroDatabase database;
    FAIL() << "connected";
  } catch (const std::exception& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Could not connect to database! ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Could not connect to database! ").size());
  }
}

TEST_F(DatabaseTest, QueriesRunningTogetherHaveAttachmentsOfTheirOwn) {
  TVaskKestroDatabase database;
  auto first = database.CreateQuery();
  auto second = database.CreateQuery();
  const std::string firstId = AttachmentId(*first);
  EXPECT_NE(firstId, AttachmentId(*second));

  // Freeing one query leaves the other's open cursor untouched.
  first->SetSQL("SELECT id FROM SPLIT_STRING('1,2,3')");
  first->Open();
  database.FreeQuery(std::move(second));
  std::vector<std::string> ids;
  for (; !first->Eof(); first->Next()) ids.push_back(first->AsString(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));

  // A freed query's attachment serves the next query instead of a new one.
  database.FreeQuery(std::move(first));
  auto third = database.CreateQuery();
  EXPECT_EQ(AttachmentId(*third), firstId);
}

TEST_F(DatabaseTest, ConcurrentQueriesFromSeveralThreads) {
  TVaskKestroDatabase database;
  constexpr int Threads = 8, PerThread = 25;
  std::vector<std::jthread> threads;
  std::mutex errorsLock;
  std::vector<std::string> errors;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < PerThread; ++i) {
          auto q = database.CreateQuery();
          q->SetSQL("INSERT INTO t_action_log (f_type, f_operation) VALUES (:type, :op) RETURNING id");
          q->SetParam("type", 90);
          q->SetParam("op", "thread " + std::to_string(t));
          q->Execute();
          if (q->FieldByName("id").empty()) throw std::runtime_error("no id");
          database.FreeQuery(std::move(q));
        }
      } catch (const std::exception& e) {
        std::lock_guard guard(errorsLock);
        errors.push_back(e.what());
      }
    });
  }
  threads.clear();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(Scalar(database, "SELECT COUNT(*) FROM t_action_log WHERE f_type = 90"),
            std::to_string(Threads * PerThread));
}

// Attachments the pool lends at most at once (idle ones included) before a query waits for one to come back.
size_t AttachmentLimit() { return std::max({size_t{20}, size_t{16}, 4 * size_t{std::thread::hardware_concurrency()}}); }

// Many threads wanting a query at once share a limited number of attachments instead of making one each; every
// statement still runs.
TEST_F(DatabaseTest, ABurstOfQueriesWaitsForAttachmentsInsteadOfMakingOneEach) {
  ASSERT_EQ(Settings().CacheQueryPoolSize(), 20);
  TVaskKestroDatabase database;
  const size_t limit = AttachmentLimit(), threads = 3 * limit;
  std::atomic<size_t> inUse = 0, most = 0, done = 0;
  std::set<std::string> attachments;
  std::mutex lock;
  {
    std::vector<std::jthread> running;
    for (size_t t = 0; t < threads; ++t)
      running.emplace_back([&] {
        auto q = database.CreateQuery();
        const size_t now = ++inUse;
        for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        const std::string id = AttachmentId(*q);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // held while others want one
        {
          std::lock_guard guard(lock);
          attachments.insert(id);
        }
        --inUse;
        ++done;
      });
  }
  EXPECT_EQ(done, threads);
  EXPECT_LE(most.load(), limit);
  EXPECT_LE(attachments.size(), limit);
}

// A thread that holds attachments gets the next one at once, beyond the limit: waiting, it could wait for itself.
TEST_F(DatabaseTest, AThreadHoldingAttachmentsNeverWaitsForAnother) {
  TVaskKestroDatabase database;
  auto held = std::async(std::launch::async, [&] {
    std::vector<std::unique_ptr<TFbQuery>> queries;
    for (size_t i = 0; i < AttachmentLimit() + 3; ++i) {
      queries.push_back(database.CreateQuery());
      AttachmentId(*queries.back());
    }
    return queries.size();
  });
  // Well before a query that waited could have given up waiting.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(held.get(), AttachmentLimit() + 3);
}

// Where each attachment caches pages of its own (the engine's shared mode, as the service runs beside the panel),
// the readings writer's attachments get a cache that holds a batch's index pages; an idle attachment with the
// engine's small cache does not serve them, and theirs serves any query. With one cache for all, nothing changes.
TEST_F(DatabaseTest, BackgroundAttachmentsGetTheirLargerCacheWhereEachAttachmentCachesItsOwn) {
  using TWork = TVaskKestroDatabase::TWork;
  const bool shared = std::getenv("KORVANE_TEST_SHARED_ENGINE") != nullptr;
  TVaskKestroDatabase database;
  const auto pages = [](TFbQuery& q) {
    q.SetSQL("SELECT MON$PAGE_BUFFERS FROM MON$DATABASE");
    q.Open();
    const long count = std::stol(q.AsString(0));
    q.Close();
    return count;
  };
  auto request = database.CreateQuery(TWork::Short);
  EXPECT_EQ(request->Connection().CachePerAttachment(), shared);
  EXPECT_EQ(database.CachePerAttachment(), shared);
  const long small = pages(*request);
  const std::string requestId = AttachmentId(*request);
  database.FreeQuery(std::move(request));  // idle now

  auto writer = database.CreateQuery(TWork::Background);
  const long large = pages(*writer);
  const std::string writerId = AttachmentId(*writer);
  if (shared) {
    EXPECT_LT(small, TVaskKestroDatabase::BackgroundPageBuffers);
    EXPECT_GE(large, TVaskKestroDatabase::BackgroundPageBuffers);
    EXPECT_NE(writerId, requestId);
  } else {
    EXPECT_EQ(large, small);
    EXPECT_EQ(writerId, requestId);  // the idle one served
  }
  database.FreeQuery(std::move(writer));
  auto next = database.CreateQuery(TWork::Short);
  EXPECT_EQ(AttachmentId(*next), shared ? writerId : requestId) << "the most recently idle attachment serves first";
}

TEST_F(DatabaseTest, StoredProceduresShareOneAttachmentUnlessSimultaneous) {
  TVaskKestroDatabase database;
  std::set<std::string> shared;
  for (int i = 0; i < 2; ++i) {
    auto proc = database.CreateStoredProc();
    shared.insert(AttachmentId(*proc));
    proc->SetStoredProcName("GET_MONUNITS_FROM_CID");
    proc->SetParam("CONTROLLER_ID", 1);
    proc->Open();
    EXPECT_TRUE(proc->Eof());
    database.FreeStoredProc(std::move(proc));  // leaves the shared attachment connected
  }
  EXPECT_EQ(shared.size(), 1u);

  Settings().SetSimultaneousReports(true);
  auto own = database.CreateStoredProc();
  EXPECT_EQ(shared.count(AttachmentId(*own)), 0u);
}

TEST_F(DatabaseTest, ThreadedQueryRunsBoundStatementsAndLogsFailures) {
  TVaskKestroDatabase database;
  database.ThreadedQuery("INSERT INTO t_permissions (f_key, f_desc) VALUES (:key, :desc)",
                         {{"key", "threaded"}, {"desc", "it's bound"}});
  database.ThreadedQuery("DELETE FROM t_nothing WHERE id = 1");
  database.WaitForThreadedQueries();
  EXPECT_EQ(Scalar(database, "SELECT f_desc FROM t_permissions WHERE f_key = 'threaded'"), "it's bound");
  const auto errors = Logged("Could not connect to database! ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("T_NOTHING"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("[Error]"), std::string::npos) << errors[0];
}

TEST_F(DatabaseTest, BackupThatGbakRestoresSetsTheLatestBackupTime) {
  TVaskKestroDatabase database;
  const std::string backup = (db->Folder() / "MON_kestro.fbk").string();
  database.Backup(backup);
  EXPECT_GT(std::filesystem::file_size(backup), 0u);
  EXPECT_GT(Settings().DBBackupLatest(), 0);
  EXPECT_EQ(Logged("DBBackup: Start").size(), 1u);
  EXPECT_EQ(Logged("DBBackup: Finish").size(), 1u);

  const std::string restored = (db->Folder() / "restored.fdb").string();
  const std::string command = "gbak -c -user SYSDBA '" + backup + "' '" + restored + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  Settings().SetDBPath(restored);
  TVaskKestroDatabase restoredDb;
  EXPECT_EQ(Scalar(restoredDb, "SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'"), "1.9");
}

TEST_F(DatabaseTest, FailedBackupLogsAnErrorAndKeepsTheLatestBackupTime) {
  TVaskKestroDatabase database;
  Settings().SetDBBackupLatest(12.5);
  database.Backup((db->Folder() / "no-such-folder" / "x.fbk").string());
  EXPECT_DOUBLE_EQ(Settings().DBBackupLatest(), 12.5);
  const auto errors = Logged("DBBackup: ");
  ASSERT_EQ(errors.size(), 2u);  // Start, then the failure
  EXPECT_NE(errors[1].find("[Error]"), std::string::npos) << errors[1];
  EXPECT_TRUE(Logged("DBBackup: Finish").empty());
}

TEST_F(DatabaseTest, CloseFreesTheDatabaseFileButQueriesStillWork) {
  TVaskKestroDatabase database;
  { auto warm = database.CreateQuery(); }  // an idle attachment in the pool
  database.Close();
  // Nothing of this process holds the file now: another attachment in exclusive use can have it.
  {
    TFbConnection exclusive({db->Path(), TestDatabase::User, "", ""});
    exclusive.Connect();
    TFbQuery q(std::shared_ptr<TFbConnection>(&exclusive, [](TFbConnection*) {}));
    q.SetSQL(
        "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
    q.Open();
    EXPECT_EQ(q.AsString(0), "0");
  }
  EXPECT_EQ(Scalar(database, "SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'"), "1.9");
}

TEST_F(DatabaseTest, ServerDatabaseAndBackup) {
  const auto server = testsupport::TestServer();
  if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
  TestDatabase shared;
  UseOnServer(shared, *server);
  TVaskKestroDatabase database;
  EXPECT_EQ(Scalar(database, "SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'"), "1.9");
  const std::string backup = (shared.Folder() / "server.fbk").string();
  database.Backup(backup);
  EXPECT_EQ(Logged("DBBackup: Finish").size(), 1u);
  EXPECT_GT(std::filesystem::file_size(backup), 0u);
}

// A statement that keeps the server busy for about aMilliseconds.
std::string BusyFor(int aMilliseconds) {
  return "EXECUTE BLOCK AS DECLARE t TIMESTAMP; BEGIN t = DATEADD(" + std::to_string(aMilliseconds) +
         " MILLISECOND TO CAST('NOW' AS TIMESTAMP)); WHILE (CAST('NOW' AS TIMESTAMP) < t) DO t = t; END";
}

// Long work runs past the statement deadline while the server answers; short work is cut there as unavailable,
// and the query after it is served.
TEST_F(DatabaseTest, LongWorkRunsPastTheDeadlineWhileTheServerAnswers) {
  using Work = TVaskKestroDatabase::TWork;
  TVaskKestroDatabase::SetStatementDeadlineForTest(std::chrono::milliseconds{600});
  struct TCase {
    Work work;
    const char* outcome;
  };
  for (const TCase& c : {TCase{Work::Short, "unavailable"}, TCase{Work::Report, "done"}, TCase{Work::Export, "done"},
                         TCase{Work::Cascade, "done"}, TCase{Work::Import, "done"}}) {
    SCOPED_TRACE(static_cast<int>(c.work));
    TVaskKestroDatabase database;
    std::string outcome = "done";
    try {
      auto q = database.CreateQuery(c.work);
      q->SetSQL(BusyFor(2000));
      q->Execute();
    } catch (const std::exception& e) {
      outcome = FbUnavailable(e) ? "unavailable" : e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(Scalar(database, "SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'"), "1.9");
  }
  TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
}

// A report that a frozen server cut off leaves no broken attachment behind: once the server answers again, the
// next stored procedure is served, on the shared attachment as on one of its own.
TEST_F(DatabaseTest, AReportCutOffByAFrozenServerLeavesTheNextOneServed) {
  using namespace std::chrono;
  const auto server = testsupport::PrivateTestServer();
  if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
  TestDatabase shared;
  UseOnServer(shared, *server);
  TVaskKestroDatabase::SetStatementDeadlineForTest(milliseconds{800});
  for (const bool simultaneous : {false, true}) {
    SCOPED_TRACE(simultaneous ? "an attachment of its own" : "the shared attachment");
    Settings().SetSimultaneousReports(simultaneous);
    TVaskKestroDatabase database;
    auto report = std::async(std::launch::async, [&]() -> std::string {
      try {
        auto proc = database.CreateStoredProc();
        proc->SetSQL(BusyFor(20000));
        proc->Execute();
        return "done";
      } catch (const std::exception& e) {
        return FbUnavailable(e) ? "unavailable" : e.what();
      }
    });
    std::this_thread::sleep_for(500ms);
    testsupport::SignalTestServer(SIGSTOP);
    const bool ended = report.wait_for(20s) == std::future_status::ready;
    testsupport::SignalTestServer(SIGCONT);
    ASSERT_TRUE(ended) << "the report waited for the frozen server";
    EXPECT_EQ(report.get(), "unavailable");
    for (int i = 0; i < 2; ++i) {
      try {
        auto proc = database.CreateStoredProc();
        proc->SetStoredProcName("GET_MONUNITS_FROM_CID");
        proc->SetParam("CONTROLLER_ID", 1);
        proc->Open();
        EXPECT_TRUE(proc->Eof());
        database.FreeStoredProc(std::move(proc));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the report after the cut-off one failed: " << e.what();
      }
    }
  }
  TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
}

// The suite's cases on the private server, which they freeze, at a short statement deadline.
class DatabaseOnServerTest : public DatabaseTest {
 protected:
  static constexpr std::chrono::milliseconds deadline{800};

  void SetUp() override {
    DatabaseTest::SetUp();
    server = testsupport::PrivateTestServer();
    if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
    UseOnServer(shared, *server);
    TVaskKestroDatabase::SetStatementDeadlineForTest(deadline);
  }
  void TearDown() override {
    TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
    DatabaseTest::TearDown();
  }

  // Whether a new query's statement was answered: "answered", "unavailable" or the error.
  static std::string NewQueryOutcome(TVaskKestroDatabase& database) {
    try {
      auto q = database.CreateQuery();
      AttachmentId(*q);
      return "answered";
    } catch (const std::exception& e) {
      return FbUnavailable(e) ? "unavailable" : e.what();
    }
  }

  std::optional<testsupport::TestFbServer> server;
  TestDatabase shared;
};

// A server that stops answering (frozen) fails a new query as unavailable at the deadline, whether the pool holds
// an idle attachment to check first or a new one must be attached; the server stays frozen far longer than that,
// so an answer at all shows that the deadline ended the wait.
TEST_F(DatabaseOnServerTest, AFrozenServerFailsANewQueryAsUnavailableAtTheDeadline) {
  using namespace std::chrono;
  struct TCase {
    const char* name;
    int idle;  // attachments left in the pool before the freeze
  };
  for (const TCase& c : {TCase{"an idle attachment", 1}, TCase{"several idle attachments", 3}, TCase{"none idle", 0}}) {
    SCOPED_TRACE(c.name);
    TVaskKestroDatabase database;
    {
      std::vector<std::unique_ptr<TFbQuery>> queries;
      for (int i = 0; i < c.idle; ++i) queries.push_back(database.CreateQuery());
      for (auto& q : queries) AttachmentId(*q);
    }
    testsupport::SignalTestServer(SIGSTOP);
    auto outcome = std::async(std::launch::async, [&] { return NewQueryOutcome(database); });
    const bool ended = outcome.wait_for(deadline + FbCancelGrace + 20s) == std::future_status::ready;
    testsupport::SignalTestServer(SIGCONT);
    EXPECT_TRUE(ended) << "the query waited for the frozen server";
    EXPECT_EQ(outcome.get(), "unavailable");
    database.Close();
  }
}

// An attach made while the server is frozen: a request's fails as unavailable at the deadline, while the writer's
// (Background work) waits on and is answered once the server is continued, without a try of its own afterwards.
TEST_F(DatabaseOnServerTest, ABackgroundAttachMadeWhileTheServerIsFrozenIsAnsweredOnceItIsBack) {
  using namespace std::chrono;
  {
    TVaskKestroDatabase database;
    const auto attached = [&](TVaskKestroDatabase::TWork aWork) {
      return std::async(std::launch::async, [&database, aWork]() -> std::string {
        try {
          auto q = database.CreateQuery(aWork);
          AttachmentId(*q);
          return "answered";
        } catch (const std::exception& e) {
          return FbUnavailable(e) ? "unavailable" : e.what();
        }
      });
    };
    testsupport::SignalTestServer(SIGSTOP);
    auto background = attached(TVaskKestroDatabase::TWork::Background);
    auto request = attached(TVaskKestroDatabase::TWork::Short);
    // The server stays frozen until the request has ended: an answer at all shows that its deadline ended it.
    const bool ended = request.wait_for(deadline + FbCancelGrace + 20s) == std::future_status::ready;
    const bool backgroundWaited = background.wait_for(0s) != std::future_status::ready;
    testsupport::SignalTestServer(SIGCONT);
    EXPECT_TRUE(ended) << "the request waited for the frozen server";
    EXPECT_EQ(request.get(), "unavailable");
    EXPECT_TRUE(backgroundWaited) << "the background attach gave up on the frozen server with the request";
    EXPECT_EQ(background.get(), "answered");
  }
}

// A request that finds every attachment in use when the server freezes waits for one and attaches in the time of
// one deadline in all, not a wait for a free attachment and then a deadline more.
TEST_F(DatabaseOnServerTest, ARequestBehindAFullPoolOfAFrozenServerEndsWithinTheDeadline) {
  using namespace std::chrono;
  // The pool's size is the setting's when that is above its least.
  const int size = 4 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  Settings().SetCacheQueryPoolSize(size);
  TVaskKestroDatabase database;
  std::vector<std::unique_ptr<TFbQuery>> held;  // long work that holds its attachments
  for (int i = 0; i < size; ++i) {
    held.push_back(database.CreateQuery());
    AttachmentId(*held.back());
  }
  testsupport::SignalTestServer(SIGSTOP);
  const auto start = steady_clock::now();
  auto outcome = std::async(std::launch::async, [&] { return NewQueryOutcome(database); });
  // A generous margin over the deadline, far below the wait for a free attachment on top of it.
  const bool ended = outcome.wait_for(deadline + FbCancelGrace + 4s) == std::future_status::ready;
  const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
  testsupport::SignalTestServer(SIGCONT);
  EXPECT_TRUE(ended) << "the request waited " << waited.count() << " ms";
  EXPECT_EQ(outcome.get(), "unavailable");
  held.clear();
  database.Close();
}

// A request that waited for an attachment and got an idle one back pings it within what its wait left of the
// deadline: on a frozen server it ends within one deadline in all, not the wait and then a whole deadline more.
TEST_F(DatabaseOnServerTest, ARequestThatWaitedForAnIdleAttachmentEndsWithinTheDeadline) {
  using namespace std::chrono;
  // Long enough that the wait, the ping and the cancel's grace can be told apart.
  constexpr milliseconds longer{6000};
  TVaskKestroDatabase::SetStatementDeadlineForTest(longer);
  const int size = 4 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  Settings().SetCacheQueryPoolSize(size);
  TVaskKestroDatabase database;
  // Attachments lent without a statement: giving one back asks the server nothing.
  std::vector<std::unique_ptr<TFbQuery>> held;
  for (int i = 0; i < size; ++i) held.push_back(database.CreateQuery());
  testsupport::SignalTestServer(SIGSTOP);
  const auto start = steady_clock::now();
  auto outcome = std::async(std::launch::async, [&] {
    std::string what = NewQueryOutcome(database);
    return std::pair{what, duration_cast<milliseconds>(steady_clock::now() - start)};
  });
  std::this_thread::sleep_for(longer / 8);
  held.pop_back();  // idle now, for the waiting request
  const bool ended = outcome.wait_for(longer + FbCancelGrace + 20s) == std::future_status::ready;
  testsupport::SignalTestServer(SIGCONT);
  ASSERT_TRUE(ended);
  const auto [what, waited] = outcome.get();
  EXPECT_EQ(what, "unavailable");
  // The deadline and a margin for the watchdog's period; a whole deadline after the wait, and the cancel's grace,
  // would be 7.75 s.
  EXPECT_LT(waited, longer + 800ms) << "the request waited " << waited.count() << " ms";
  held.clear();
  database.Close();
}

}  // namespace
