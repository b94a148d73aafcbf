#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "firebird/Firebird.h"
#include "vask/DateTimeUtils.h"

namespace {

using testsupport::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;

// The schema of db/schema.sql on a database of its own. The process runs three hours ahead of UTC, so time
// stamps that the database sets in UTC differ from local ones.
class DatabaseSchemaTest : public testsupport::TestDatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "KRV-3", 1);
    tzset();
    TestDatabaseSuite::SetUpTestSuite();
  }

  void SetUp() override {
    fConnection = std::make_shared<TFbConnection>(TFbConnectionParams{db->Path(), TestDatabase::User, "", ""});
    fConnection->Connect();
  }

  // Runs a statement and returns its rows as text (no rows for statements without a result).
  Rows Run(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& params = {}) {
    TFbQuery q(fConnection);
    q.SetSQL(sql);
    for (const auto& [name, value] : params) q.SetParam(name, value);
    q.Open();
    Rows rows;
    for (; !q.Eof(); q.Next()) {
      rows.emplace_back();
      for (int i = 0; i < q.FieldCount(); ++i) rows.back().push_back(q.AsString(i));
    }
    return rows;
  }
  // Runs a statement on another attachment: the engine's message when it fails, else "".
  static std::string Attempt(const std::shared_ptr<TFbConnection>& connection, const std::string& sql) {
    try {
      TFbQuery q(connection);
      q.SetSQL(sql);
      q.Execute();
      return std::string();
    } catch (const EFbError& e) {
      return std::string(e.what());
    }
  }
  std::string Scalar(const std::string& sql) {
    const Rows rows = Run(sql);
    return rows.empty() ? "<no row>" : rows[0][0];
  }

  // A controller with two items; the first has readings at 10:00 and 10:20 UTC of 1 March 2024.
  void AddController(int id) {
    const std::string c = std::to_string(id);
    Run("EXECUTE BLOCK AS BEGIN "
        "INSERT INTO t_controllers (id, f_display_name, f_refresh_interval, f_sys_location) VALUES (" +
        c + ", 'Controller " + c + "', 60, 'Lab'); " +
        "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (" + c + "01, " + c +
        ", 1, 'Temperature', 'Sensor0_0'); " +
        "INSERT INTO t_items (id, f_controller_id, f_type, f_description, f_uid2) VALUES (" + c + "02, " + c +
        ", 4, 'Relay', 'R1'); " + "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (" + c +
        "01, '20.5', 'C', '01.03.2024 10:00:00'); " +
        "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (" + c +
        "01, '21.5', 'C', '01.03.2024 10:20:00'); END");
  }

  std::shared_ptr<TFbConnection> fConnection;
};

TEST_F(DatabaseSchemaTest, StartsWithVersionTimeZoneAndSuperUser) {
  EXPECT_EQ(Scalar("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'"), "1.9");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_settings WHERE f_key = 'TIME_ZONE_INT'"), "1");
  const Rows su = Run("SELECT f_email, f_password FROM t_users WHERE id = 0");
  ASSERT_EQ(su.size(), 1u);
  EXPECT_FALSE(su[0][0].empty());
  EXPECT_EQ(su[0][1].size(), 128u);  // a SHA-512 in hexadecimal, as the control panel stores it
}

TEST_F(DatabaseSchemaTest, RowsTheDatabaseStampsAreInUtc) {
  ASSERT_EQ(LocalUtcOffsetMinutes(NowUTC()), 180);
  const auto minutesFromUtcNow = [&](const std::string& table, const std::string& columns, const std::string& values) {
    TFbQuery q(fConnection);
    q.SetSQL("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ") RETURNING f_ts");
    q.Execute();
    return std::abs(q.AsDateTime(0) - NowUTC()) * 24 * 60;
  };
  EXPECT_LT(minutesFromUtcNow("t_system_log", "f_text", "'utc'"), 30);
  EXPECT_LT(minutesFromUtcNow("t_action_log", "f_type", "3"), 30);
  EXPECT_LT(minutesFromUtcNow("t_user_log", "f_operation", "'login'"), 30);

  // A session that did not set its offset (another client) uses the stored TIME_ZONE_INT.
  Run("SELECT RDB$SET_CONTEXT('USER_SESSION', 'UTC_OFFSET', NULL) FROM RDB$DATABASE");
  Run("UPDATE t_settings SET F_VALUE = 180 WHERE F_KEY = 'TIME_ZONE_INT'");
  EXPECT_LT(minutesFromUtcNow("t_system_log", "f_text", "'fallback'"), 30);
}

TEST_F(DatabaseSchemaTest, DefaultsFillWhatTheServiceLeavesOut) {
  AddController(11);
  const Rows command =
      Run("INSERT INTO t_controller_commands (f_controller_id, f_cmd, f_status) VALUES (11, 'r1=1', NULL) "
          "RETURNING f_status, f_attempts, f_registered_ts");
  EXPECT_EQ(command[0][0], "0");
  EXPECT_EQ(command[0][1], "0");
  EXPECT_FALSE(command[0][2].empty());
  EXPECT_EQ(Run("INSERT INTO t_items (f_controller_id, f_uid2) VALUES (11, 'AI9') RETURNING f_active")[0][0], "1");
  EXPECT_EQ(Run("INSERT INTO t_items_data (f_item_id, f_value) VALUES (1101, '1') RETURNING f_log_type")[0][0], "0");
  // Two items of one controller with one uid2 would make the controller's item map ambiguous.
  EXPECT_THROW(Run("INSERT INTO t_items (f_controller_id, f_uid2) VALUES (11, 'AI9')"), EFbError);
}

TEST_F(DatabaseSchemaTest, DeletingAControllerDeletesWhatBelongsToIt) {
  AddController(12);
  Run("EXECUTE BLOCK AS BEGIN "
      "INSERT INTO t_controller_commands (f_controller_id, f_cmd) VALUES (12, 'r1=1'); "
      "INSERT INTO t_mon_units (id, f_type, f_index, f_name) VALUES (12, 1, 0, 'Chart'); "
      "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (12, 1201); "
      "INSERT INTO t_action_log (f_type, f_operation, f_controller_id, f_item_id) VALUES (3, 'x', 12, 1201); END");
  Run("DELETE FROM t_controllers WHERE id = 12");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 12"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data WHERE f_item_id IN (1201, 1202)"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_controller_commands WHERE f_controller_id = 12"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_mon_unit_items WHERE f_mon_unit_id = 12"), "0");
  // Logs keep their rows, with the names they were written with.
  EXPECT_EQ(Run("SELECT f_controller_name, f_item_name FROM t_action_log WHERE f_controller_id = 12"),
            (Rows{{"Controller 12", "Temperature"}}));
}

// Readings have no foreign key (it would cost each stored reading a second index): the triggers keep the link.
TEST_F(DatabaseSchemaTest, ReadingsBelongToAnExistingItemAndGoWithIt) {
  AddController(17);
  try {
    Run("INSERT INTO t_items_data (f_item_id, f_value) VALUES (1799, '1')");
    ADD_FAILURE() << "a reading of a missing item was stored";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find("The reading names item 1799, which does not exist"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 1799"), "0");

  ASSERT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 1701"), "2");
  Run("DELETE FROM t_items WHERE id = 1701");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 1701"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 17"), "1");
}

// A reading stored while its item is deleted in another transaction. Under read committed neither sees the
// other's uncommitted row; the two take turns instead, so the reading goes with the item or is refused, whichever
// came first, and the batch that stored one reading of the item can store another while the deletion waits.
TEST_F(DatabaseSchemaTest, AReadingStoredWhileItsItemIsDeletedNeverOutlivesIt) {
  struct Case {
    const char* name;
    bool readingFirst;       // the batch's transaction is open with a reading when the deletion starts
    bool refusedFirst;       // ... and, before it, a reading the trigger refused (its statement undone)
    const char* concurrent;  // the outcome of the statement that had to wait ("" for success)
  };
  const Case cases[] = {
      {"reading first", true, false, ""},
      {"reading first, after a refused one", true, true, ""},
      {"deletion first", false, false, "The reading names item 1801, which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM t_controllers WHERE id = 18");
    AddController(18);
    const char* reading = "INSERT INTO t_items_data (f_item_id, f_value) VALUES (1801, '7')";
    const char* deletion = "DELETE FROM t_items WHERE id = 1801";
    auto first = testsupport::Attach(*db);
    auto second = testsupport::Attach(*db);
    std::string outcome;
    {
      TFbTransaction open(*first);
      if (c.refusedFirst) {
        ASSERT_NE(Attempt(first, "INSERT INTO t_items_data (f_item_id, f_value) VALUES (1899, '7')"), "");
      }
      ASSERT_EQ(Attempt(first, c.readingFirst ? reading : deletion), "");
      // The other statement in a transaction of its own; the pause lets it reach the open one's rows.
      auto waiting =
          std::async(std::launch::async, [&] { return Attempt(second, c.readingFirst ? deletion : reading); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.readingFirst) {
        EXPECT_EQ(Attempt(first, reading), "") << "the batch's next reading of the item";
      }
      open.Commit();
      outcome = waiting.get();
    }
    if (*c.concurrent == 0) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_NE(outcome.find(c.concurrent), std::string::npos) << outcome;
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items WHERE id = 1801"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data d WHERE NOT EXISTS "
                     "(SELECT 1 FROM t_items i WHERE i.id = d.f_item_id)"),
              "0");
  }
}

// Two clients' own transactions (isql, the panel's import or script), each taking its turns itself and committing
// them. Whatever kind the older one is, it meets another client's deletion committed since it began as a
// deletion, never as an update conflict; its deletion waits for a batch in progress and takes its readings; and
// a snapshot deletion deletes the readings it could not see when it commits, and keeps them when it rolls back.
TEST_F(DatabaseSchemaTest, ClientsOwnTransactionsOfAnyKindTakeTurns) {
  struct Case {
    const char* name;
    TFbIsolation isolation;  // of the older client
    bool commit;             // the older client commits at the end (else it rolls back)
  };
  const Case cases[] = {
      {"snapshot", TFbIsolation::Snapshot, true},
      {"snapshot, rolled back", TFbIsolation::Snapshot, false},
      {"snapshot, no wait", TFbIsolation::SnapshotNoWait, true},
      {"read committed", TFbIsolation::ReadCommitted, true},
  };
  const auto store = [&](const std::shared_ptr<TFbConnection>& connection, int item, const std::string& value) {
    return Attempt(connection, "INSERT INTO t_items_data (f_item_id, f_value) VALUES (" + std::to_string(item) + ", '" +
                                   value + "')");
  };
  const auto remove = [&](const std::shared_ptr<TFbConnection>& connection, int item) {
    return Attempt(connection, "DELETE FROM t_items WHERE id = " + std::to_string(item));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM t_controllers WHERE id = 31");
    Run("EXECUTE BLOCK AS DECLARE i INTEGER = 3101; BEGIN INSERT INTO t_controllers (id) VALUES (31); "
        "WHILE (i <= 3105) DO BEGIN INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (:i, 31, :i); "
        "i = i + 1; END END");
    auto newer = testsupport::Attach(*db);
    auto older = testsupport::Attach(*db);
    const std::string olderAttachment = [&] {
      TFbQuery q(older);
      q.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
      q.Open();
      return q.AsString(0);
    }();
    older->StartTransaction(c.isolation);

    // Another client deletes an item, and stores readings of another, after the older one began.
    newer->StartTransaction(TFbIsolation::Snapshot);
    EXPECT_EQ(remove(newer, 3102), "");
    newer->Commit();
    newer->StartTransaction(TFbIsolation::Snapshot);
    EXPECT_EQ(store(newer, 3103, "committed since"), "");
    newer->Commit();

    EXPECT_EQ(store(older, 3101, "a"), "");
    EXPECT_NE(store(older, 3102, "b").find("The reading names item 3102, which does not exist"), std::string::npos);

    // A batch in progress holds the older client's deletions until it commits.
    newer->StartTransaction(TFbIsolation::Snapshot);
    EXPECT_EQ(store(newer, 3104, "in progress"), "");
    EXPECT_EQ(store(newer, 3105, "kept"), "");
    auto deletions = std::async(std::launch::async, [&] { return remove(older, 3103) + remove(older, 3104); });
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return Scalar("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$ATTACHMENT_ID = " +
                    olderAttachment) != "0";
    }));
    newer->Commit();
    EXPECT_EQ(deletions.get(), "");
    if (c.commit)
      older->Commit();
    else
      older->Rollback();

    const auto left = [&](const std::string& sql) {
      std::vector<std::string> values;
      for (const auto& row : Run(sql)) values.push_back(row[0]);
      return values;
    };
    const std::string items = "SELECT id FROM t_items WHERE f_controller_id = 31 ORDER BY id";
    const std::string readings =
        "SELECT f_item_id || ':' || f_value FROM t_items_data WHERE f_item_id BETWEEN 3101 AND 3105 ORDER BY 1";
    if (c.commit) {
      EXPECT_EQ(left(items), (std::vector<std::string>{"3101", "3105"}));
      EXPECT_EQ(left(readings), (std::vector<std::string>{"3101:a", "3105:kept"}));
    } else {
      EXPECT_EQ(left(items), (std::vector<std::string>{"3101", "3103", "3104", "3105"}));
      EXPECT_EQ(left(readings), (std::vector<std::string>{"3103:committed since", "3104:in progress", "3105:kept"}));
    }
    // A turn leaves no row behind.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data_turns"), "0");
  }
}

// Clients deleting items at once, each in transactions of its own (isql loops of snapshot deletions, the panel's
// script, a client that does not wait): every deletion goes through, whatever the others do.
TEST_F(DatabaseSchemaTest, ClientsDeletingAtOnceAllGoThrough) {
  struct Case {
    const char* name;
    std::vector<TFbIsolation> clients;
  };
  const Case cases[] = {
      {"four waiting snapshots",
       {TFbIsolation::Snapshot, TFbIsolation::Snapshot, TFbIsolation::Snapshot, TFbIsolation::Snapshot}},
      {"two waiting, one not waiting", {TFbIsolation::Snapshot, TFbIsolation::Snapshot, TFbIsolation::SnapshotNoWait}},
      {"read committed beside a snapshot", {TFbIsolation::ReadCommitted, TFbIsolation::Snapshot}},
  };
  constexpr int perClient = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int clients = static_cast<int>(c.clients.size());
    Run("DELETE FROM t_controllers WHERE id = 41");
    Run("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN INSERT INTO t_controllers (id) VALUES (41); "
        "WHILE (i < " +
        std::to_string(clients * perClient) +
        ") DO BEGIN INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (41000 + :i, 41, :i); "
        "i = i + 1; END END");
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int k = 0; k < clients; ++k) {
      runs.push_back(std::async(std::launch::async, [&, k] {
        auto connection = testsupport::Attach(*db);
        std::vector<std::string> failures;
        for (int j = 0; j < perClient; ++j) {
          connection->StartTransaction(c.clients[k]);
          const std::string failure =
              Attempt(connection, "DELETE FROM t_items WHERE id = " + std::to_string(41000 + j * clients + k));
          if (!failure.empty()) failures.push_back(failure);
          try {
            connection->Commit();
          } catch (const EFbError& e) {
            failures.push_back(e.what());
            connection->Rollback();
          }
        }
        return failures;
      }));
    }
    for (auto& run : runs) {
      const auto failures = run.get();
      EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 41"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data_turns"), "0");
  }
}

// isql sessions of every kind deleting items at once beside sessions storing readings, in the engine's shared
// mode (as the service and the panel run it, each its own process): every deletion and every reading goes through.
// isql's read committed has no record versions, so it waits for a row that another transaction inserts: a turn's
// key looked up again by its value met the others waiting for that key, which waited for it in turn. A wait that
// the engine ends in such a deadlock is asked again, by a client with a lock timeout too.
TEST_F(DatabaseSchemaTest, IsqlSessionsOfEveryKindDeleteAtOnce) {
  namespace fs = std::filesystem;
  const std::vector<std::string> kinds = {"SNAPSHOT WAIT",       "SNAPSHOT WAIT",
                                          "SNAPSHOT NO WAIT",    "READ COMMITTED WAIT",
                                          "READ COMMITTED WAIT", "READ COMMITTED LOCK TIMEOUT 20"};
  constexpr int perClient = 40;
  const int clients = static_cast<int>(kinds.size());
  const TestDatabase shared;  // the test process's own engine (exclusive) never opens it
  const testsupport::TempDir root;
  fs::path home;
  for (const auto& entry : fs::directory_iterator("/usr/lib"))
    if (fs::exists(entry.path() / "firebird/3.0/firebird.msg")) home = entry.path() / "firebird/3.0";
  ASSERT_FALSE(home.empty());
  fs::create_directories(root.Path() / "lock");
  for (const char* file : {"firebird.msg", "plugins.conf"}) fs::create_symlink(home / file, root.Path() / file);
  testsupport::WriteFile(root.Path() / "firebird.conf",
                         "include " + (home / "firebird.conf").string() + "\nServerMode = SuperClassic\n");
  const std::string connect = "CONNECT '" + shared.Path() + "';\nSET BAIL OFF;\n";
  const auto script = [&](const std::string& name, const std::string& body) {
    testsupport::WriteFile(root.Path() / (name + ".sql"), connect + body);
    return "isql-fb -q -i " + (root.Path() / (name + ".sql")).string() + " >" +
           (root.Path() / (name + ".out")).string() + " 2>&1";
  };
  const std::string env =
      "FIREBIRD=" + root.Str() + " FIREBIRD_LOCK=" + (root.Path() / "lock").string() + " ISC_USER=SYSDBA ";

  ASSERT_EQ(std::system((env + script("setup",
                                      "SET TERM ^;\nEXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN "
                                      "INSERT INTO t_controllers (id) VALUES (45); WHILE (i <= " +
                                          std::to_string(clients * perClient) +
                                          ") DO BEGIN INSERT INTO t_items (id, f_controller_id, f_uid2) "
                                          "VALUES (45000 + :i, 45, :i); i = i + 1; END END^\nSET TERM ;^\n"
                                          "COMMIT;\n"))
                            .c_str()),
            0);
  std::string sessions;
  for (int k = 0; k < clients; ++k) {
    std::string body;
    for (int j = 0; j < perClient; ++j)
      body += "SET TRANSACTION " + kinds[k] +
              ";\nDELETE FROM t_items WHERE id = " + std::to_string(45000 + j * clients + k) + ";\nCOMMIT;\n";
    sessions += env + script("client" + std::to_string(k), body) + " & ";
  }
  // Sessions storing readings, each an attachment of its own and so mostly a turn of its own that deletions wait for.
  constexpr int writers = 4;
  for (int w = 0; w < writers; ++w) {
    std::string readings;
    for (int j = 0; j < 2 * perClient; ++j)
      readings += "INSERT INTO t_items_data (f_item_id, f_value) VALUES (" +
                  std::to_string(45000 + clients * perClient) + ", '" + std::to_string(j) + "');\nCOMMIT;\n";
    sessions += env + script("readings" + std::to_string(w), readings) + " & ";
  }
  sessions += "wait";
  ASSERT_EQ(std::system(sessions.c_str()), 0);

  for (int k = 0; k < clients + writers; ++k) {
    const std::string name = k < clients ? "client" + std::to_string(k) : "readings" + std::to_string(k - clients);
    const std::string output = testsupport::ReadFile(root.Path() / (name + ".out"));
    EXPECT_EQ(output.find("Statement failed"), std::string::npos) << (k < clients ? kinds[k] : name) << ":\n"
                                                                  << output.substr(0, 1500);
  }
  ASSERT_EQ(std::system((env + script("count", "SELECT 'items: ' || COUNT(*) FROM t_items WHERE id < " +
                                                   std::to_string(45000 + clients * perClient) +
                                                   " AND f_controller_id = 45;\n"
                                                   "SELECT 'readings: ' || COUNT(*) FROM t_items_data;\n"))
                            .c_str()),
            0);
  const std::string counted = testsupport::ReadFile(root.Path() / "count.out");
  EXPECT_NE(counted.find("items: 0"), std::string::npos) << counted;
  EXPECT_NE(counted.find("readings: " + std::to_string(writers * 2 * perClient)), std::string::npos) << counted;
}

// A snapshot deletion of an item whose readings kept coming in since it began: those it could not see go as it
// commits, all of them, and in a few transactions rather than one each (a transaction per reading made such a
// commit take seconds, holding every client's storing of readings).
TEST_F(DatabaseSchemaTest, ASnapshotDeletionDeletesTheReadingsStoredSinceItBeganAtOnce) {
  constexpr int stored = 400;
  Run("DELETE FROM t_controllers WHERE id = 43");
  Run("EXECUTE BLOCK AS BEGIN INSERT INTO t_controllers (id) VALUES (43); "
      "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (4301, 43, 'a'); "
      "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (4302, 43, 'b'); "
      "INSERT INTO t_items_data (f_item_id, f_value) VALUES (4301, 'seen'); END");
  auto deleter = testsupport::Attach(*db);
  auto writer = testsupport::Attach(*db);
  deleter->StartTransaction(TFbIsolation::Snapshot);
  ASSERT_EQ(Attempt(deleter, "SELECT 1 FROM RDB$DATABASE"), "");
  writer->StartTransaction(TFbIsolation::Snapshot);
  ASSERT_EQ(Attempt(writer, "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(stored) +
                                ") DO BEGIN INSERT INTO t_items_data (f_item_id, f_value) VALUES (4301 + MOD(:i, 2), "
                                "'since'); i = i + 1; END END"),
            "");
  writer->Commit();
  ASSERT_EQ(Attempt(deleter, "DELETE FROM t_items WHERE id = 4301"), "");
  const auto nextTransaction = [&] { return std::stol(Scalar("SELECT MON$NEXT_TRANSACTION FROM MON$DATABASE")); };
  const long before = nextTransaction();
  deleter->Commit();
  EXPECT_LT(nextTransaction() - before, 20) << "transactions started by the deletion's commit";
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 4301"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 4302"), std::to_string(stored / 2));
}

// A snapshot deletion deletes, as it commits, the readings stored since it began. One of them that a third
// transaction holds is waited for (or, for a deletion that does not wait, refused): the commit goes through once
// the reading is free, and fails, saying why, when it stays taken; it never leaves the reading behind.
TEST_F(DatabaseSchemaTest, AReadingHeldByAnotherTransactionNeverOutlivesItsDeletedItem) {
  struct Case {
    const char* name;
    TFbIsolation deletion;
    bool holderCommits;  // the third transaction commits its change of the reading (else it rolls back)
    bool deletionCommits;
  };
  const Case cases[] = {
      {"waiting, the holder rolls back", TFbIsolation::Snapshot, false, true},
      {"waiting, the holder commits a change", TFbIsolation::Snapshot, true, false},
      {"not waiting", TFbIsolation::SnapshotNoWait, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM t_controllers WHERE id = 42");
    Run("EXECUTE BLOCK AS BEGIN INSERT INTO t_controllers (id) VALUES (42); "
        "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (4201, 42, 'a'); END");
    auto deleter = testsupport::Attach(*db);
    auto writer = testsupport::Attach(*db);
    auto holder = testsupport::Attach(*db);
    deleter->StartTransaction(c.deletion);
    writer->StartTransaction(TFbIsolation::Snapshot);
    ASSERT_EQ(Attempt(writer, "INSERT INTO t_items_data (f_item_id, f_value) VALUES (4201, 'since')"), "");
    ASSERT_EQ(Attempt(writer, "INSERT INTO t_items_data (f_item_id, f_value) VALUES (4201, 'since, too')"), "");
    writer->Commit();
    holder->StartTransaction(TFbIsolation::ReadCommitted);
    ASSERT_EQ(Attempt(holder, "UPDATE t_items_data SET f_value = 'held' WHERE f_item_id = 4201 AND f_value = 'since'"),
              "");
    ASSERT_EQ(Attempt(deleter, "DELETE FROM t_items WHERE id = 4201"), "");
    auto commit = std::async(std::launch::async, [&]() -> std::string {
      try {
        deleter->Commit();
        return std::string();
      } catch (const EFbError& e) {
        deleter->Rollback();
        return e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (c.holderCommits)
      holder->Commit();
    else
      holder->Rollback();
    const std::string outcome = commit.get();
    if (c.deletionCommits) {
      EXPECT_EQ(outcome, "");
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items WHERE id = 4201"), "0");
    } else {
      EXPECT_NE(outcome.find("Readings of deleted item 4201 stored since the deletion began could not be deleted"),
                std::string::npos)
          << outcome;
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items WHERE id = 4201"), "1");
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_items_data d WHERE NOT EXISTS "
                     "(SELECT 1 FROM t_items i WHERE i.id = d.f_item_id)"),
              "0");
  }
}

TEST_F(DatabaseSchemaTest, DeletingAGroupUnitOrUserDeletesItsAssignments) {
  Run("EXECUTE BLOCK AS BEGIN "
      "INSERT INTO t_mon_groups (id, f_name, f_index) VALUES (21, 'Screen', 0); "
      "INSERT INTO t_mon_groups (id, f_name, f_index) VALUES (22, 'Other', 1); "
      "INSERT INTO t_mon_units (id, f_type, f_index, f_name) VALUES (21, 1, 0, 'A'); "
      "INSERT INTO t_mon_units (id, f_type, f_index, f_name) VALUES (22, 1, 1, 'B'); "
      "INSERT INTO t_mon_group_units (f_group_id, f_unit_id, f_index) VALUES (21, 21, 0); "
      "INSERT INTO t_mon_group_units (f_group_id, f_unit_id, f_index) VALUES (22, 21, 0); "
      "INSERT INTO t_mon_group_units (f_group_id, f_unit_id, f_index) VALUES (22, 22, 1); "
      "INSERT INTO t_users (id, f_username, f_type) VALUES (21, 'viewer', 2); "
      "INSERT INTO t_permissions (f_key) VALUES ('view.a'); "
      "INSERT INTO t_users_permissions (f_user_id, f_permission_key) VALUES (21, 'view.a'); END");
  const std::string placements = "SELECT f_group_id || '/' || f_unit_id FROM t_mon_group_units WHERE f_group_id > 20";
  Run("DELETE FROM t_mon_groups WHERE id = 21");
  EXPECT_EQ(Run(placements + " ORDER BY 1"), (Rows{{"22/21"}, {"22/22"}}));
  Run("DELETE FROM t_mon_units WHERE id = 21");
  EXPECT_EQ(Run(placements), (Rows{{"22/22"}}));
  Run("DELETE FROM t_users WHERE id = 21");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_users_permissions WHERE f_user_id = 21"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t_permissions WHERE f_key = 'view.a'"), "1");
}

TEST_F(DatabaseSchemaTest, CreateDbKeepsAnExistingFileUnlessForced) {
  testsupport::TempDir dir;
  const std::string path = (dir.Path() / "existing.fdb").string();
  testsupport::WriteFile(path, "not a database");
  std::string output;
  EXPECT_NE(testsupport::RunCreateDb({path}, output), 0);
  EXPECT_NE(output.find("--force"), std::string::npos) << output;
  EXPECT_EQ(testsupport::ReadFile(path), "not a database");

  EXPECT_NE(testsupport::RunCreateDb({}, output), 0);  // no path: usage

  ASSERT_EQ(testsupport::RunCreateDb({"--force", path}, output), 0) << output;
  TFbQuery q(std::make_shared<TFbConnection>(TFbConnectionParams{path, TestDatabase::User, "", ""}));
  q.Connection().Connect();
  q.SetSQL("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'");
  q.Open();
  EXPECT_EQ(q.AsString(0), "1.9");
}

TEST_F(DatabaseSchemaTest, ExplicitIdsMoveTheGeneratorOn) {
  AddController(13);
  Run("INSERT INTO t_items_data (id, f_item_id, f_value) VALUES (900000, 1301, '1')");
  EXPECT_EQ(Run("INSERT INTO t_items_data (f_item_id, f_value) VALUES (1301, '2') RETURNING id")[0][0], "900001");
}

TEST_F(DatabaseSchemaTest, TheSuperUserCannotBeDeletedOrDemoted) {
  const std::vector<std::string> refused = {"DELETE FROM t_users WHERE id = 0",
                                            "UPDATE t_users SET f_type = 2 WHERE id = 0",
                                            "UPDATE t_users SET f_username = 'other' WHERE id = 0"};
  for (const auto& sql : refused) {
    try {
      Run(sql);
      ADD_FAILURE() << sql;
    } catch (const EFbError& e) {
      EXPECT_NE(std::string(e.what()).find("E_SU_USER"), std::string::npos) << e.what();
    }
  }
  Run("UPDATE t_users SET f_email = 'root@example.org', f_password = 'x' WHERE id = 0");
  EXPECT_EQ(Scalar("SELECT f_email FROM t_users WHERE id = 0"), "root@example.org");
}

TEST_F(DatabaseSchemaTest, GetItemsDeliversControllerValuesAndTheLatestReading) {
  AddController(14);
  const Rows rows =
      Run("SELECT id, f_controller_id, f_controller_name, f_refresh_interval, f_location, f_latest_value, f_last_seen, "
          "f_dimension, f_active FROM GET_ITEMS WHERE f_controller_id = 14");
  EXPECT_EQ(rows, (Rows{{"1401", "14", "Controller 14", "60", "Lab", "21.5", "01.03.2024 10:20:00", "C", "1"},
                        {"1402", "14", "Controller 14", "60", "Lab", "", "", "", "1"}}));
}

TEST_F(DatabaseSchemaTest, MonitoringUnitsOfAController) {
  AddController(15);
  Run("EXECUTE BLOCK AS BEGIN "
      "INSERT INTO t_mon_units (id, f_type, f_index, f_name) VALUES (151, 1, 0, 'A'); "
      "INSERT INTO t_mon_units (id, f_type, f_index, f_name) VALUES (152, 2, 1, 'B'); "
      "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (151, 1501); "
      "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (151, 1502); "
      "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (152, 1502); END");
  TFbQuery proc(fConnection);
  proc.SetStoredProcName("GET_MONUNITS_FROM_CID");
  proc.SetParam("CONTROLLER_ID", 15);
  proc.Open();
  std::vector<std::string> units;
  for (; !proc.Eof(); proc.Next()) units.push_back(proc.FieldByName("MONUNIT_ID"));
  EXPECT_EQ(units, (std::vector<std::string>{"151", "152"}));
}

struct ReportCase {
  const char* name;
  const char* procedure;
  const char* id;  // item 1601 or monitoring unit 161
  const char* approxUnit;
  int ordering;
  Rows expected;
};

std::ostream& operator<<(std::ostream& os, const ReportCase& c) { return os << c.name; }

class DatabaseSchemaReports : public DatabaseSchemaTest, public ::testing::WithParamInterface<ReportCase> {};

// Readings of item 1601 at 10:00 and 10:20 UTC (20.5, 21.5), 10:30 ("ON", no number) and 11:10 (23); the
// viewer is two hours ahead and asks from 11:00 to 13:30 of his time.
INSTANTIATE_TEST_SUITE_P(
    Procedures, DatabaseSchemaReports,
    ::testing::Values(ReportCase{"ItemReadingsOldestFirst", "REPORT_ITEM_V2", "1601", "0", 0,
                                 Rows{{"01.03.2024 12:00:00", "20.5", "C"},
                                      {"01.03.2024 12:20:00", "21.5", "C"},
                                      {"01.03.2024 12:30:00", "ON", "C"},
                                      {"01.03.2024 13:10:00", "23", "C"}}},
                      ReportCase{"ItemReadingsNewestFirst", "REPORT_ITEM_V2", "1601", "0", -1,
                                 Rows{{"01.03.2024 13:10:00", "23", "C"},
                                      {"01.03.2024 12:30:00", "ON", "C"},
                                      {"01.03.2024 12:20:00", "21.5", "C"},
                                      {"01.03.2024 12:00:00", "20.5", "C"}}},
                      ReportCase{"ItemAveragesPerHalfHour", "REPORT_ITEM", "1601", "30", 0,
                                 Rows{{"01.03.2024 12:00:00", "21", "C"}, {"01.03.2024 13:00:00", "23", "C"}}},
                      ReportCase{"UnitReadings", "REPORT_MONUNIT_V2", "161", "0", 0,
                                 Rows{{"1601", "01.03.2024 12:00:00", "20.5", "C"},
                                      {"1601", "01.03.2024 12:20:00", "21.5", "C"},
                                      {"1601", "01.03.2024 12:30:00", "ON", "C"},
                                      {"1601", "01.03.2024 13:10:00", "23", "C"}}},
                      ReportCase{"UnitAveragesPerHourNewestFirst", "REPORT_MONUNIT_V3", "161", "60", -1,
                                 Rows{{"1601", "01.03.2024 13:00:00", "23", "C"},
                                      {"1601", "01.03.2024 12:00:00", "21", "C"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DatabaseSchemaReports, GiveTheViewersTimesInTheRequestedOrder) {
  const ReportCase& c = GetParam();
  static bool filled = false;
  if (!filled) {
    AddController(16);
    Run("EXECUTE BLOCK AS BEGIN "
        "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (1601, 'ON', 'C', '01.03.2024 10:30:00'); "
        "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (1601, '23', 'C', '01.03.2024 11:10:00'); "
        "INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (1601, '99', 'C', '01.03.2024 12:00:00'); "
        "INSERT INTO t_mon_units (id, f_type, f_index, f_name) VALUES (161, 1, 0, 'Chart'); "
        "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (161, 1601); END");
    filled = true;
  }
  TFbQuery proc(fConnection);
  proc.SetStoredProcName(c.procedure);
  proc.SetParam("START_TS", "01.03.2024 11:00:00");
  proc.SetParam("END_TS", "'01.03.2024 13:30:00'");  // as a filter value may carry it
  proc.SetParam(std::string(c.procedure).find("MONUNIT") == std::string::npos ? "ITEM_ID" : "UNIT_ID", c.id);
  proc.SetParam("APPROX_UNIT", c.approxUnit);
  proc.SetParam("ORDERING", c.ordering);
  proc.SetParam("TIMEZONE", 120);
  proc.Open();
  Rows rows;
  for (; !proc.Eof(); proc.Next()) {
    rows.emplace_back();
    for (int i = 0; i < proc.FieldCount(); ++i) rows.back().push_back(proc.AsString(i));
  }
  EXPECT_EQ(rows, c.expected);
}

TEST_F(DatabaseSchemaTest, ReadingsKeepTheirColumnOrder) {
  TFbQuery q(fConnection);
  q.SetSQL("SELECT * FROM t_items_data WHERE 1 = 0");
  q.Open();
  std::vector<std::string> columns;
  for (int i = 0; i < q.FieldCount(); ++i) columns.push_back(q.FieldName(i));
  EXPECT_EQ(columns,
            (std::vector<std::string>{"ID", "F_ITEM_ID", "F_SEQ", "F_VALUE", "F_VALUE_BIN", "F_UNIT", "F_MULTIPLIER",
                                      "F_OFFSET", "F_PULSE_WIDTH", "F_CONTROL", "F_ALARM", "F_ALARM_STATE", "F_MIN",
                                      "F_MAX", "F_HYS", "F_TS", "F_LOG_TYPE", "F_VALUE_NUM"}));
}

// A reading's number is its value's when that reads as a number, stored or changed by any statement that does not
// give the number itself, and nothing for any other value.
TEST_F(DatabaseSchemaTest, AReadingsNumberFollowsItsValue) {
  AddController(19);
  struct Case {
    const char* value;   // as SQL
    const char* number;  // "" for NULL
  };
  const Case cases[] = {{"'21.5'", "21.5"}, {"' -4 '", "-4"}, {"'+007.250'", "7.25"}, {"'4 5'", ""},
                        {"'1e3'", "1000"},  {"'.5'", "0.5"},  {"'5.'", "5"},          {"'12,5'", ""},
                        {"'x'", ""},        {"''", ""},       {"NULL", ""},           {"'1e400'", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string id = Run(std::string("INSERT INTO t_items_data (f_item_id, f_value) VALUES (1901, ") + c.value +
                               ") RETURNING id")[0][0];
    const std::string number = "SELECT f_value_num FROM t_items_data WHERE id = " + id;
    EXPECT_EQ(Scalar(number), c.number);
    Run(std::string("UPDATE t_items_data SET f_value = '3' WHERE id = ") + id);
    EXPECT_EQ(Scalar(number), "3");
    Run(std::string("UPDATE t_items_data SET f_value = ") + c.value +
        ", f_ts = '01.03.2024 10:00:00' WHERE id = " + id);
    EXPECT_EQ(Scalar(number), c.number);
  }
  // A statement that gives the number keeps it, and so does one that leaves the value as it is.
  const Rows given =
      Run("INSERT INTO t_items_data (f_item_id, f_value, f_value_num) VALUES (1901, '2', 5) "
          "RETURNING id, f_value_num");
  EXPECT_EQ(given[0][1], "5");
  Run("UPDATE t_items_data SET f_value_num = 8 WHERE id = " + given[0][0]);
  Run("UPDATE t_items_data SET f_ts = '02.03.2024 10:00:00', f_unit = 'C' WHERE id = " + given[0][0]);
  EXPECT_EQ(Scalar("SELECT f_value_num FROM t_items_data WHERE id = " + given[0][0]), "8");
}

// Statements that the resources and the control panel run as they stand, with their values bound.
struct StatementCase {
  const char* name;
  const char* sql;
  std::vector<std::pair<std::string, std::string>> params;
};

std::ostream& operator<<(std::ostream& os, const StatementCase& c) { return os << c.name; }

class DatabaseSchemaStatements : public DatabaseSchemaTest, public ::testing::WithParamInterface<StatementCase> {};

INSTANTIATE_TEST_SUITE_P(
    Fixed, DatabaseSchemaStatements,
    ::testing::Values(
        StatementCase{"Users", "SELECT * FROM t_users ORDER BY id asc", {}},
        StatementCase{
            "UserPermissions", "SELECT * FROM t_users_permissions, t_permissions WHERE f_permission_key = f_key", {}},
        StatementCase{"Commands",
                      "SELECT   c.f_display_name AS f_controller_name,   cc.* FROM   t_controller_commands cc,   "
                      "t_controllers c WHERE   c.id = cc.f_controller_id ORDER BY  id DESC",
                      {}},
        StatementCase{"FileExports",
                      "SELECT   fe.*,   (SELECT LIST(i.f_description) FROM t_items i WHERE i.id IN (SELECT * FROM "
                      "SPLIT_STRING(fe.f_item_id))) AS f_item_desc FROM   t_file_exports fe",
                      {}},
        StatementCase{"MonGroups", "SELECT * FROM t_mon_groups ORDER BY f_index ASC", {}},
        StatementCase{"TimeZone", "UPDATE t_settings SET F_VALUE = :v WHERE F_KEY = 'TIME_ZONE_INT'", {{"v", "-210"}}},
        StatementCase{
            "DatabaseSize", "SELECT   (a.MON$PAGE_SIZE * a.MON$PAGES) / 1024 AS dbsize FROM   MON$DATABASE a ", {}},
        StatementCase{"ReadingsReport",
                      "SELECT FIRST 10 t_items_data.id, t_items_data.f_item_id, t_items_data.f_seq, "
                      "t_items_data.f_value, t_items_data.f_value_bin, t_items_data.f_unit, t_items_data.f_control, "
                      "t_items_data.f_alarm, t_items_data.f_alarm_state, DATEADD(MINUTE, 120, t_items_data.f_ts) AS "
                      "f_ts , i.f_description as item_description, c.id as controller_id, c.f_display_name as "
                      "controller_name FROM t_items_data   INNER JOIN t_items i ON i.id = t_items_data.f_item_id   "
                      "LEFT JOIN t_controllers c ON c.id = i.f_controller_id \n order by t_items_data.f_ts desc",
                      {}},
        StatementCase{"ImportDelete",
                      "DELETE FROM   t_items_data idd WHERE   idd.f_ts >= :ts_from AND   idd.f_ts <= :ts_to AND   "
                      "EXISTS(     SELECT       ii.id     FROM       t_items ii     WHERE       ii.id = idd.f_item_id "
                      "AND       ii.f_controller_id = :ctr_id   )",
                      {{"ts_from", "01.01.2020 00:00:00"}, {"ts_to", "02.01.2020 00:00:00"}, {"ctr_id", "1"}}},
        StatementCase{"ExportFile",
                      "SELECT * FROM t_items_data WHERE f_item_id IN (SELECT id FROM SPLIT_STRING(:ids)) AND f_ts >= "
                      ":start_dt AND f_ts <= :end_dt",
                      {{"ids", "3,5"}, {"start_dt", "01.03.2024 00:00:00"}, {"end_dt", "2024.03.02 00:00:00"}}},
        StatementCase{"SystemLogExport",
                      "SELECT * FROM t_system_log WHERE f_ts >= '01.01.2024 00:00:00' AND f_ts <= '01.01.2024 "
                      "23:59:59'",
                      {}},
        StatementCase{"SuperUserUpdate",
                      "UPDATE t_users SET f_email = :e, f_password = :p WHERE id = 0",
                      {{"e", "admin@localhost"}, {"p", "abc"}}},
        StatementCase{"DataFix", "UPDATE t_items_data SET   f_ts = DATEADD(-120 minute to f_ts)", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DatabaseSchemaStatements, RunOnTheSchema) {
  EXPECT_NO_THROW(Run(GetParam().sql, GetParam().params)) << GetParam().sql;
}

TEST_F(DatabaseSchemaTest, UserLogRowsTakeTheUsersName) {
  const Rows rows = Run("INSERT INTO t_user_log (f_user_id, f_operation) VALUES (:user_id, :operation) RETURNING id",
                        {{"user_id", "0"}, {"operation", "login"}});
  EXPECT_EQ(Run("SELECT f_username FROM t_user_log WHERE id = :id", {{"id", rows[0][0]}}), (Rows{{"admin"}}));
}

}  // namespace
