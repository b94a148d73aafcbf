#include "firebird/Firebird.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirebirdTestSupport.h"
#include "StallingRelay.h"

namespace {

using firebirdtest::FirebirdServerTest;
using firebirdtest::FirebirdTest;
using testsupport::TestDatabase;

TEST_F(FirebirdTest, BackupRestoreAndValidateThroughTheServicesManager) {
  TFbServices services({"", TestDatabase::User, "", ""});
  services.Attach();
  const std::string backup = (db->Folder() / "layer.fbk").string();
  std::vector<std::string> lines;
  services.Backup(db->Path(), backup, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(lines.empty());  // verbose output
  ASSERT_GT(std::filesystem::file_size(backup), 0u);

  const std::string restored = (db->Folder() / "restored.fdb").string();
  services.Restore(backup, restored, false);
  EXPECT_THROW(services.Restore(backup, restored, false), EFbError);  // exists, and no replace
  services.Restore(backup, restored, true);

  std::vector<std::string> report;
  services.Validate(restored, [&](const std::string& line) { report.push_back(line); });
  EXPECT_TRUE(report.empty()) << report.front();

  TFbQuery q(std::make_shared<TFbConnection>(TFbConnectionParams{restored, TestDatabase::User, "", ""}));
  q.Connection().Connect();
  q.SetSQL("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'");
  q.Open();
  EXPECT_EQ(q.AsString(0), "1.9");

  EXPECT_THROW(services.Backup(db->Path(), (db->Folder() / "no" / "such" / "x.fbk").string()), EFbError);
  services.Detach();
  EXPECT_FALSE(services.Attached());
}

TEST_F(FirebirdTest, ServerConnectionsAndServices) {
  const auto server = testsupport::TestServer();
  if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
  TestDatabase shared;
  shared.ShareWithServer();
  auto connection = std::make_shared<TFbConnection>(
      TFbConnectionParams{shared.ServerPath(*server), server->User, server->Password, ""});
  connection->Connect();
  EXPECT_EQ(connection->ServerName(), server->Host);
  EXPECT_TRUE(connection->Ping());
  {
    TFbQuery q(connection);
    q.SetSQL("SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    q.Open();
    EXPECT_FALSE(q.IsNull(0));  // a network attachment, not the embedded engine
  }
  connection->Disconnect();

  TFbServices services({server->Host, server->User, server->Password, ""});
  services.Attach();
  const std::string backup = (shared.Folder() / "server.fbk").string();
  services.Backup(shared.Path(), backup);
  EXPECT_GT(std::filesystem::file_size(backup), 0u);

  TFbConnection wrong({shared.ServerPath(*server), server->User, server->Password + "x", ""});
  EXPECT_THROW(wrong.Connect(), EFbError);
}

// A server frozen amid a backup answers no query of it: the user's cancel ends the wait at once, and without one the
// backup fails as unavailable once the server has not answered for the deadline. Either way the services attachment
// is given up, and the server, once it runs again, serves the next backup.
TEST_F(FirebirdServerTest, ABackupOnAFrozenServerEndsAtTheCancelOrTheDeadline) {
  using namespace std::chrono;
  struct TCase {
    const char* name;
    milliseconds callDeadline;  // 0: none
    milliseconds cancelAfter;   // after the freeze; 0: no cancel
    const char* outcome;
    milliseconds within;  // from the freeze
  };
  const TCase cases[] = {
      {"the user's cancel", {}, 500ms, "cancelled", 500ms + 2500ms},
      {"no answer for the deadline", deadline, {}, "stopped answering", seconds(TFbServices::PollSeconds) + 4s},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = std::make_shared<TFbServices>(
        TFbServiceParams{server->Host, server->User, server->Password, "", {}, c.callDeadline});
    services->Attach();
    std::promise<steady_clock::time_point> frozen;
    auto backup = std::async(std::launch::async, [&]() -> std::string {
      bool first = true;
      try {
        // Frozen at the first line: whatever the server still has to do or say, no query of it returns now.
        services->Backup(shared.Path(), (shared.Folder() / "frozen.fbk").string(), [&](const std::string&) {
          if (!std::exchange(first, false)) return;
          testsupport::SignalTestServer(SIGSTOP);
          frozen.set_value(steady_clock::now());
        });
        return "done";
      } catch (const EFbError& e) {
        if (!e.Unavailable()) return e.what();
        const std::string what = e.what();
        if (what.find("cancelled") != std::string::npos) return "cancelled";
        if (what.find("stopped answering") != std::string::npos) return "stopped answering";
        return what;
      }
    });
    auto frozenAt = frozen.get_future();
    ASSERT_EQ(frozenAt.wait_for(60s), std::future_status::ready) << "no output line";
    const auto start = frozenAt.get();
    if (c.cancelAfter.count() > 0) {
      std::this_thread::sleep_for(c.cancelAfter);
      services->Cancel();
    }
    // The frozen server stays so far longer than any case allows: an answer at all shows that the wait ended.
    const bool ended = backup.wait_for(c.within + 20s) == std::future_status::ready;
    const auto took = steady_clock::now() - start;
    testsupport::SignalTestServer(SIGCONT);
    EXPECT_TRUE(ended);
    if (!ended) continue;  // the thawed server ends the backup
    EXPECT_EQ(backup.get(), c.outcome);
    EXPECT_LT(took, c.within) << duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_FALSE(services->Attached());
    EXPECT_THROW(services->Backup(shared.Path(), (shared.Folder() / "later.fbk").string()), EFbError);
    services.reset();  // the abandoned call's thread still holds what it needs

    TFbServices again({server->Host, server->User, server->Password, "", {}, c.callDeadline});
    again.Attach();
    const std::string after = (shared.Folder() / "after.fbk").string();
    again.Backup(shared.Path(), after);
    EXPECT_GT(std::filesystem::file_size(after), 0u);
    std::filesystem::remove(after);
  }
}

// The detach from a frozen server returns no more than any call does: a cancel that came between two calls (a stop
// while the backup waited for its next line) or the deadline ends the wait, and the server, once it runs again,
// serves the next attach.
TEST_F(FirebirdServerTest, ADetachFromAFrozenServerEndsAtTheCancelOrTheDeadline) {
  using namespace std::chrono;
  struct TCase {
    const char* name;
    milliseconds callDeadline;  // 0: none
    bool cancel;
    milliseconds within;  // from the freeze
  };
  const TCase cases[] = {{"a cancel before the detach", {}, true, 2s},
                         {"no answer for the deadline", deadline, false, deadline + 2s}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = std::make_shared<TFbServices>(
        TFbServiceParams{server->Host, server->User, server->Password, "", {}, c.callDeadline});
    services->Attach();
    testsupport::SignalTestServer(SIGSTOP);
    const auto start = steady_clock::now();
    if (c.cancel) services->Cancel();
    auto detach = std::async(std::launch::async, [&] { services->Detach(); });
    // The frozen server stays so far longer than any case allows: a return at all shows that the wait ended.
    const bool ended = detach.wait_for(c.within + 20s) == std::future_status::ready;
    const auto took = steady_clock::now() - start;
    testsupport::SignalTestServer(SIGCONT);
    EXPECT_TRUE(ended);
    if (!ended) continue;
    EXPECT_LT(took, c.within) << duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_FALSE(services->Attached());
    services.reset();

    TFbServices again({server->Host, server->User, server->Password, "", {}, c.callDeadline});
    again.Attach();
    EXPECT_TRUE(again.Attached());
  }
}

// A server that stops answering anywhere in an attach to its services manager fails the attach soon after the connect
// deadline, instead of holding the caller; the same relay that does not stall lets it through.
TEST_F(FirebirdServerTest, AnAttachToTheServicesManagerEndsWhereverTheServerStopsAnswering) {
  using namespace std::chrono;
  struct TCase {
    int replies;  // the server's answers that pass before it stalls
    const char* outcome;
  };
  const TCase cases[] = {{0, "failed"}, {1, "failed"}, {2, "failed"}, {3, "failed"}, {1000, "attached"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("stalls after " + std::to_string(c.replies) + " answers");
    std::optional<testsupport::StallingRelay> relay;
    relay.emplace(testsupport::ServerPort(server->Host), c.replies);
    TFbServices services({"127.0.0.1/" + std::to_string(relay->Port()), server->User, server->Password, "", deadline});
    const auto start = steady_clock::now();
    auto attach = std::async(std::launch::async, [&]() -> std::string {
      try {
        services.Attach();
        return "attached";
      } catch (const EFbError&) {
        return "failed";
      }
    });
    // The relay holds the attach far longer than its limit: an answer at all shows that the attach ended.
    const bool ended = attach.wait_for(deadline + 30s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) {
      relay.reset();  // its end releases the attach
      continue;
    }
    EXPECT_EQ(attach.get(), c.outcome);
    EXPECT_LT(steady_clock::now() - start, deadline + FbCancelGrace + 3s);
    services.Detach();
  }
}

}  // namespace
