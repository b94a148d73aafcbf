#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace testsupport {

// A Firebird server for the tests that need one (network attachments, the server's services manager).
struct TestFbServer {
  std::string Host;  // "127.0.0.1" or "127.0.0.1/port"
  std::string User;
  std::string Password;
};

// The server of this test process. KORVANE_TEST_FB_SERVER (with _USER and _PASSWORD) names a running one;
// otherwise the first call starts a private server: the Debian server binary on a free loopback port, with a
// root folder of its own (configuration, a new security database with a random SYSDBA password, lock and
// temporary folders), stopped when the process ends. Nothing of a system-wide server is used or changed.
//
// nullopt only when no server binary is installed (NoTestServerReason says why); a server that is installed
// but does not start raises std::runtime_error with its output, so the test fails instead of skipping.
// Call it from the test's main thread: the server goes down with the thread that started it.
std::optional<TestFbServer> TestServer();
std::string NoTestServerReason();

// The private server, for tests that stop, freeze or kill it: nullopt also when KORVANE_TEST_FB_SERVER names
// a server of someone else's.
std::optional<TestFbServer> PrivateTestServer();
// Sends the signal to the private server's process (SIGSTOP freezes it, SIGCONT thaws it, SIGKILL ends it).
void SignalTestServer(int signal);
// Kills the private server and starts it again on the same port.
void RestartTestServer();

// Runs scripts/create-db with the given arguments (each passed as one word); its exit status, and its output
// in output.
int RunCreateDb(const std::vector<std::string>& args, std::string& output, const std::string& schema = {});

// A fresh database made from db/schema.sql by scripts/create-db in a folder of its own: a copy of the template
// database that the build made with it, or made here when there is none. Create one per test suite (in
// SetUpTestSuite), so suites that run side by side never share a file.
//
// The embedded engine of the test processes keeps its lock files in a folder of the tests' own
// (FIREBIRD_LOCK), apart from a system server's.
class TestDatabase {
 public:
  TestDatabase();
  // Made from another schema file (a database of an earlier version, SchemaFixture).
  explicit TestDatabase(const std::filesystem::path& schema);
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // The database file (an embedded database string).
  const std::string& Path() const { return fPath; }
  const std::filesystem::path& Folder() const { return fDir.Path(); }
  // The database string through the test server.
  std::string ServerPath(const TestFbServer& server) const { return server.Host + ":" + fPath; }
  // Lets a server that runs as another user read and write the database and create files in its folder.
  void ShareWithServer() const;

  static constexpr const char* User = "SYSDBA";

 private:
  TempDir fDir;
  std::string fPath;
};

// A GoogleTest fixture with the suite's database (db): made before the suite's first case, removed after its last.
// A fixture that sets up more for its suite calls these first and last.
class TestDatabaseSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new TestDatabase(); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  static inline TestDatabase* db = nullptr;
};

// The schema of an earlier build in tests/fixtures ("schema-first.sql": the first; "schema-before-numbers.sql": the
// last before the readings' number; "schema-before-turn-keys.sql": the last whose turns were lasting rows).
std::filesystem::path SchemaFixture(const std::string& name);

// The test server and a fresh database shared with it, for a suite that needs both; false (and nothing made)
// when no server can run here.
inline bool StartServerWithDatabase(std::optional<TestFbServer>& server, std::unique_ptr<TestDatabase>& db) {
  server = TestServer();
  if (!server) return false;
  db = std::make_unique<TestDatabase>();
  db->ShareWithServer();
  return true;
}

}  // namespace testsupport
