#include "firebird/Firebird.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "FirebirdTestSupport.h"
#include "StallingRelay.h"
#include "vask/DateTimeUtils.h"

namespace {

using firebirdtest::FirebirdServerTest;
using firebirdtest::FirebirdTest;
using testsupport::TestDatabase;

TEST_F(FirebirdTest, BatchTransactionCommitsOrRollsBackAllStatements) {
  auto connection = Connect();
  TFbQuery insert(connection);
  insert.SetSQL("INSERT INTO t_permissions (f_key, f_desc) VALUES (:k, 'batch')");
  for (bool commit : {false, true}) {
    connection->StartTransaction();
    for (const char* key : {"batch.a", "batch.b"}) {
      insert.SetParam("k", key);
      insert.Execute();
    }
    connection->ExecSQL("INSERT INTO t_permissions (f_key) VALUES ('batch.c')");
    // Another attachment does not see the rows before the commit.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_desc = 'batch' OR f_key = 'batch.c'"), "0");
    commit ? connection->Commit() : connection->Rollback();
    EXPECT_FALSE(connection->InTransaction());
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_desc = 'batch' OR f_key = 'batch.c'"),
              commit ? "3" : "0");
  }
}

// The writers of many rows hold their batch in a guard: whatever ends its scope early, nothing of the batch stays
// half stored, and a row the engine refused does not take the others with it.
TEST_F(FirebirdTest, TransactionGuardStoresABatchOnlyWhenCommitted) {
  auto connection = Connect();
  TFbQuery insert(connection);
  insert.SetSQL("INSERT INTO t_permissions (f_key, f_desc) VALUES (:k, 'guard')");
  const auto stored = [&] { return Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_desc = 'guard'"); };
  try {
    TFbTransaction transaction(*connection);
    insert.SetParam("k", "guard.a");
    insert.Execute();
    throw std::runtime_error("a failure before the commit");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(connection->InTransaction());
  EXPECT_EQ(stored(), "0");
  {
    TFbTransaction transaction(*connection);
    EXPECT_THROW(TFbTransaction{*connection}, EFbError);  // one batch at a time
    for (const char* key : {"guard.a", "guard.b"}) {
      insert.SetParam("k", key);
      insert.Execute();
    }
    insert.SetParam("k", "guard.a");
    EXPECT_THROW(insert.Execute(), EFbError);
    transaction.Commit();
  }
  EXPECT_EQ(stored(), "2");
}

TEST_F(FirebirdTest, ConnectFailureCarriesTheClientsMessage) {
  TFbConnection connection({(db->Folder() / "missing.fdb").string(), TestDatabase::User, "", ""});
  try {
    connection.Connect();
    FAIL() << "connected";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.fdb"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(connection.Ping());
}

TEST_F(FirebirdTest, DatabaseStringsAndServerNames) {
  EXPECT_EQ(FbDatabaseString("", "/data/k.fdb"), "/data/k.fdb");
  EXPECT_EQ(FbDatabaseString(" 127.0.0.1 ", "/data/k.fdb"), "127.0.0.1:/data/k.fdb");
  EXPECT_EQ(TFbConnection({"/data/k.fdb", "", "", ""}).ServerName(), "");
  EXPECT_EQ(TFbConnection({"C:\\data\\k.fdb", "", "", ""}).ServerName(), "");
  EXPECT_EQ(TFbConnection({"db.local/3051:/data/k.fdb", "", "", ""}).ServerName(), "db.local/3051");
}

// Every call has its deadline: a slow statement is cancelled, and a server that answers nothing (frozen) has the
// connection closed under the waiting call; either way the caller gets an Unavailable() error in time, and the
// attachment is not used again.
TEST_F(FirebirdTest, CallsEndAtTheirDeadlineWithAnUnavailableError) {
  using namespace std::chrono;
  const auto timed = [](const std::function<void()>& call) {
    const auto start = steady_clock::now();
    try {
      call();
    } catch (const EFbError& e) {
      EXPECT_TRUE(e.Unavailable()) << e.what();
      return duration_cast<milliseconds>(steady_clock::now() - start);
    }
    ADD_FAILURE() << "the call did not fail";
    return milliseconds(0);
  };
  constexpr milliseconds deadline{800};

  auto slow = std::make_shared<TFbConnection>(TFbConnectionParams{db->Path(), TestDatabase::User, "", "", deadline});
  slow->Connect();
  TFbQuery busy(slow);
  busy.SetSQL("EXECUTE BLOCK AS DECLARE i BIGINT = 0; BEGIN WHILE (i < 10000000000) DO i = i + 1; END");
  EXPECT_LT(timed([&] { busy.Execute(); }), deadline + FbCancelGrace);
  EXPECT_FALSE(slow->Connected());

  const auto server = testsupport::PrivateTestServer();
  if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
  TestDatabase shared;
  shared.ShareWithServer();
  const TFbConnectionParams params{shared.ServerPath(*server), server->User, server->Password, "", deadline};
  auto frozen = std::make_shared<TFbConnection>(params);
  frozen->Connect();
  TFbQuery q(frozen);
  q.SetSQL("SELECT COUNT(*) FROM RDB$RELATIONS");
  testsupport::SignalTestServer(SIGSTOP);
  EXPECT_LT(timed([&] { q.Open(); }), deadline + FbCancelGrace + 1s);
  EXPECT_FALSE(frozen->Connected());
  EXPECT_LT(timed([&] { TFbConnection(params).Connect(); }), deadline + 2s);
  testsupport::SignalTestServer(SIGCONT);

  TFbConnection again(params);
  again.Connect();
  EXPECT_TRUE(again.Ping());
}

// A cancellation ends the call its thread runs, on an attachment without any deadline, and every later call of
// the thread under it; a thread outside it and a connection it never touched go on.
TEST_F(FirebirdTest, ACancellationEndsItsThreadsCallsAndNoOthers) {
  using namespace std::chrono_literals;
  auto connection = Connect();
  auto bystander = Connect();
  TFbCancellation cancellation;
  std::promise<void> started;
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    const TFbCancellation::TScope scope(cancellation);
    TFbQuery busy(connection);
    busy.SetSQL("EXECUTE BLOCK AS DECLARE i BIGINT = 0; BEGIN WHILE (i < 10000000000) DO i = i + 1; END");
    started.set_value();
    try {
      busy.Execute();
      return "ran to its end";
    } catch (const EFbError& e) {
      if (!e.Unavailable()) return e.what();
    }
    // Later calls under it fail at once, on any attachment.
    try {
      TFbQuery later(testsupport::Attach(*db));
      later.SetSQL("SELECT 1 FROM RDB$DATABASE");
      later.Open();
      return "a later call ran";
    } catch (const EFbError& e) {
      return e.Unavailable() ? "cancelled" : e.what();
    }
  });
  started.get_future().wait();
  std::this_thread::sleep_for(300ms);
  cancellation.Cancel();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the call ran on";
  EXPECT_EQ(outcome.get(), "cancelled");
  EXPECT_TRUE(cancellation.Cancelled());

  TFbQuery untouched(bystander);
  untouched.SetSQL("SELECT 1 FROM RDB$DATABASE");
  untouched.Open();
  EXPECT_EQ(untouched.AsString(0), "1");
}

// A server that stops answering at any point of an attach (before its first answer, amid the authentication, before
// the attachment is confirmed) fails the attach as unavailable at its limit, or at a stop's bound set meanwhile,
// instead of holding the caller; the same relay that does not stall lets it through.
TEST_F(FirebirdServerTest, AnAttachEndsWhereverTheServerStopsAnswering) {
  using namespace std::chrono;
  struct TCase {
    int replies;              // the server's answers that pass before it stalls
    milliseconds limit;       // the attach's own (0: the deadline)
    milliseconds boundAfter;  // 0: no stop
    const char* outcome;
  };
  const TCase cases[] = {
      {0, {}, {}, "unavailable"}, {1, {}, {}, "unavailable"},   {2, {}, {}, "unavailable"}, {3, {}, {}, "unavailable"},
      {4, {}, {}, "unavailable"}, {1, 600s, 1s, "unavailable"}, {1000, {}, {}, "attached"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("stalls after " + std::to_string(c.replies) + " answers" + (c.boundAfter.count() ? ", a stop" : ""));
    testsupport::StallingRelay relay(testsupport::ServerPort(server->Host), c.replies);
    const testsupport::TestFbServer relayed{"127.0.0.1/" + std::to_string(relay.Port()), server->User,
                                            server->Password};
    TFbConnectionParams params{shared.ServerPath(relayed), server->User, server->Password, "", deadline};
    params.AttachLimit = c.limit;
    params.Bound = std::make_shared<TFbCallBound>();
    auto attach = std::async(std::launch::async, [&]() -> std::string {
      try {
        TFbConnection connection(params);
        connection.Connect();
        return "attached";
      } catch (const EFbError& e) {
        return e.Unavailable() ? "unavailable" : e.what();
      }
    });
    if (c.boundAfter.count() > 0) {
      std::this_thread::sleep_for(c.boundAfter);
      params.Bound->EndBy(steady_clock::now());
    }
    // The relay holds the attach far longer than its limit: an answer at all shows that the attach ended.
    const bool ended = attach.wait_for(deadline + 30s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) continue;  // the relay's end releases the attach
    EXPECT_EQ(attach.get(), c.outcome);
  }
}

// A statement that keeps the server busy for about aMilliseconds (the clock is read anew at each turn).
std::string BusyFor(int aMilliseconds) {
  return "EXECUTE BLOCK AS DECLARE t TIMESTAMP; BEGIN t = DATEADD(" + std::to_string(aMilliseconds) +
         " MILLISECOND TO CAST('NOW' AS TIMESTAMP)); WHILE (CAST('NOW' AS TIMESTAMP) < t) DO t = t; END";
}

// Long work runs past the deadline while the server answers, up to its limit; a server that stops answering
// fails it as unavailable within the deadline whatever its limit; once the bound of a stop has passed, a running
// call ends at once and a new one is not sent.
TEST_F(FirebirdServerTest, ALongCallRunsWhileTheServerAnswersUpToItsLimitOrItsBound) {
  using namespace std::chrono;
  struct TCase {
    const char* name;
    bool embedded;
    milliseconds limit;
    int busy;                  // ms the statement keeps the server busy
    milliseconds freezeAfter;  // 0: not frozen
    milliseconds boundAfter;   // 0: no stop
    const char* outcome;       // "done" or "unavailable"
    milliseconds within;       // the call returns before this
  };
  const TCase cases[] = {
      {"short work past its deadline", false, {}, 5000, {}, {}, "unavailable", deadline + FbCancelGrace + 1s},
      {"long work on an answering server", false, 60s, 3000, {}, {}, "done", 30s},
      {"long work on the embedded engine", true, 60s, 3000, {}, {}, "done", 30s},
      {"long work past its limit", false, 2s, 20000, {}, {}, "unavailable", 2s + FbCancelGrace + 2s},
      {"long work on a server that freezes",
       false,
       60s,
       20000,
       1500ms,
       {},
       "unavailable",
       1500ms + deadline + FbCancelGrace + 2s},
      {"long work at a stop's bound", false, 60s, 20000, {}, 1500ms, "unavailable", 1500ms + 1s},
      {"a frozen server at a stop's bound", false, 60s, 20000, 500ms, 1500ms, "unavailable", 1500ms + 1s},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFbConnectionParams params{c.embedded ? db->Path() : shared.ServerPath(*server),
                               c.embedded ? TestDatabase::User : server->User, c.embedded ? "" : server->Password, "",
                               deadline};
    params.CallLimit = c.limit;
    params.Bound = std::make_shared<TFbCallBound>();
    auto connection = std::make_shared<TFbConnection>(params);
    connection->Connect();
    TFbQuery q(connection);
    q.SetSQL(BusyFor(c.busy));
    const auto start = steady_clock::now();
    if (c.boundAfter.count() > 0) params.Bound->EndBy(start + c.boundAfter);
    auto call = std::async(std::launch::async, [&]() -> std::string {
      try {
        q.Execute();
        return "done";
      } catch (const EFbError& e) {
        return e.Unavailable() ? "unavailable" : e.what();
      }
    });
    if (c.freezeAfter.count() > 0) {
      std::this_thread::sleep_for(c.freezeAfter);
      testsupport::SignalTestServer(SIGSTOP);
    }
    // The frozen server stays so far longer than any case allows: an answer at all shows that the wait ended.
    const bool ended = call.wait_for(c.within + 20s) == std::future_status::ready;
    const auto took = steady_clock::now() - start;
    testsupport::SignalTestServer(SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(call.get(), c.outcome);
    EXPECT_LT(took, c.within) << duration_cast<milliseconds>(took).count() << " ms";
    if (c.boundAfter.count() > 0) {
      // Past the bound nothing is sent: not even an attach waits.
      const auto again = steady_clock::now();
      EXPECT_THROW(TFbConnection(params).Connect(), EFbError);
      EXPECT_FALSE(connection->Ping());
      EXPECT_LT(steady_clock::now() - again, 500ms);
    }
  }
}

// The user's cancel from another thread ends a long call at once wherever it waits: on a working engine, on a
// frozen server (which answers not even the cancel), in an attach that a server holds; later calls fail without
// asking the server, and the work of the cancelled transaction is not kept.
TEST_F(FirebirdServerTest, CancelledCallsEndAtOnceWhereverTheyWait) {
  using namespace std::chrono;
  struct TCase {
    const char* name;
    bool embedded;
    bool freeze;
    int stallAfter;  // the attach goes through a relay that stalls after so many answers; -1: no relay
    milliseconds within;
  };
  const TCase cases[] = {
      {"long work on the embedded engine", true, false, -1, 1500ms},
      {"long work on a server", false, false, -1, 1500ms},
      {"a frozen server", false, true, -1, FbCancelGrace + 1500ms},
      {"an attach the server holds", false, false, 1, 1500ms},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::StallingRelay> relay;
    if (c.stallAfter >= 0) relay.emplace(testsupport::ServerPort(server->Host), c.stallAfter);
    const testsupport::TestFbServer reached =
        relay ? testsupport::TestFbServer{"127.0.0.1/" + std::to_string(relay->Port()), server->User, server->Password}
              : *server;
    TFbConnectionParams params{c.embedded ? db->Path() : shared.ServerPath(reached),
                               c.embedded ? TestDatabase::User : server->User, c.embedded ? "" : server->Password, "",
                               deadline};
    params.CallLimit = 600s;
    params.AttachLimit = 600s;
    auto connection = std::make_shared<TFbConnection>(params);
    auto call = std::async(std::launch::async, [&]() -> std::string {
      try {
        connection->Connect();
        connection->StartTransaction();
        connection->ExecSQL("INSERT INTO t_permissions (f_key) VALUES ('cancelled.a')");
        TFbQuery q(connection);
        q.SetSQL(BusyFor(20000));
        q.Execute();
        return "done";
      } catch (const EFbError& e) {
        return e.Unavailable() ? "unavailable" : e.what();
      }
    });
    std::this_thread::sleep_for(700ms);
    if (c.freeze) testsupport::SignalTestServer(SIGSTOP);
    const auto start = steady_clock::now();
    connection->CancelCalls();
    const bool ended = call.wait_for(c.within + 20s) == std::future_status::ready;
    const auto took = steady_clock::now() - start;
    if (c.freeze) testsupport::SignalTestServer(SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(call.get(), "unavailable");
    EXPECT_LT(took, c.within) << duration_cast<milliseconds>(took).count() << " ms";
    const auto again = steady_clock::now();
    EXPECT_THROW(connection->ExecSQL("SELECT 1 FROM RDB$DATABASE"), EFbError);
    EXPECT_LT(steady_clock::now() - again, 500ms);
    connection.reset();
    if (!c.embedded) continue;
    auto check = std::make_shared<TFbConnection>(TFbConnectionParams{db->Path(), TestDatabase::User, "", ""});
    check->Connect();
    TFbQuery q(check);
    q.SetSQL("SELECT COUNT(*) FROM t_permissions WHERE f_key = 'cancelled.a'");
    q.Open();
    EXPECT_EQ(q.AsString(0), "0");
  }
}

// A script's COMMIT or ROLLBACK ends the batch transaction in the engine, which frees it: the connection must
// drop it, not roll it back later, and go on working; COMMIT RETAIN keeps it open.
TEST_F(FirebirdTest, AStatementThatEndsTheBatchLeavesNoTransactionOpen) {
  struct Case {
    const char* statement;
    bool stillOpen;
    const char* stored;
  };
  for (const Case& c : {Case{"COMMIT", false, "1"}, Case{"ROLLBACK", false, "0"}, Case{"COMMIT RETAIN", true, "1"}}) {
    SCOPED_TRACE(c.statement);
    auto connection = Connect();
    connection->ExecSQL("DELETE FROM t_permissions WHERE f_key = 'ended.a'");
    connection->StartTransaction();
    connection->ExecSQL("INSERT INTO t_permissions (f_key) VALUES ('ended.a')");
    connection->ExecSQL(c.statement);
    EXPECT_EQ(connection->InTransaction(), c.stillOpen);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_key = 'ended.a'"), c.stored);
    if (c.stillOpen) connection->Commit();
    TFbQuery after(connection);
    after.SetSQL("SELECT COUNT(*) FROM t_permissions WHERE f_key = 'ended.a'");
    after.Open();
    EXPECT_EQ(after.AsString(0), c.stored);
    after.Close();
    connection->StartTransaction();
    connection->Rollback();
  }
}

// A snapshot's reads agree with each other (a count and the rows counted); read committed sees each new commit.
TEST_F(FirebirdTest, ASnapshotSeesTheDatabaseAsItWasWhenItStarted) {
  for (const auto isolation : {TFbIsolation::ReadCommitted, TFbIsolation::Snapshot}) {
    const bool snapshot = isolation == TFbIsolation::Snapshot;
    SCOPED_TRACE(snapshot ? "snapshot" : "read committed");
    auto reader = Connect();
    const auto count = [&] {
      TFbQuery q(reader);
      q.SetSQL("SELECT COUNT(*) FROM t_permissions WHERE f_key STARTING WITH 'snap.'");
      q.Open();
      return std::stoi(q.AsString(0));
    };
    reader->StartTransaction(isolation);
    const int before = count();
    Connect()->ExecSQL(std::string("INSERT INTO t_permissions (f_key) VALUES ('snap.") + (snapshot ? "s" : "r") + "')");
    EXPECT_EQ(count(), snapshot ? before : before + 1);
    reader->Rollback();
    EXPECT_EQ(count(), before + 1);
  }
}

TEST_F(FirebirdTest, OdsVersionIsTheDatabasesOwn) {
  auto connection = Connect();
  EXPECT_EQ(std::to_string(connection->OdsMajorVersion()), Scalar("SELECT MON$ODS_MAJOR FROM MON$DATABASE"));
  connection->Disconnect();
  EXPECT_THROW(connection->OdsMajorVersion(), EFbError);
}

// The service stamps rows with its own clock's offset; a program that leaves it unset lets the database's
// TIME_ZONE_INT setting decide. Configuration lines for the attachment do not stand in the way of either.
TEST_F(FirebirdTest, AttachingSetsTheSessionsUtcOffsetOnlyWhenAsked) {
  struct Case {
    bool setsOffset;
    std::string config;
  };
  const std::string local = std::to_string(LocalUtcOffsetMinutes(NowUTC()));
  for (const Case& c : {Case{true, ""}, Case{false, ""}, Case{false, "TcpRemoteBufferSize = 32767"}}) {
    SCOPED_TRACE(c.setsOffset ? "sets" : "leaves");
    TFbConnectionParams params{db->Path(), TestDatabase::User, "", ""};
    params.SetsUtcOffset = c.setsOffset;
    params.Config = c.config;
    auto connection = std::make_shared<TFbConnection>(params);
    connection->Connect();
    TFbQuery q(connection);
    q.SetSQL("SELECT RDB$GET_CONTEXT('USER_SESSION', 'UTC_OFFSET') FROM RDB$DATABASE");
    q.Open();
    EXPECT_EQ(q.IsNull(0), !c.setsOffset);
    EXPECT_EQ(q.AsString(0), c.setsOffset ? local : "");
    q.Close();
    connection->SyncUtcOffset();
    q.Open();
    EXPECT_EQ(q.IsNull(0), !c.setsOffset);
  }
}

}  // namespace
