#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"

namespace testsupport {

// The Firebird server that the test command started on loopback (KORVANE_TEST_FB_SERVER, _USER, _PASSWORD);
// empty when the tests run without one.
struct TestFbServer {
  std::string Host;  // "127.0.0.1" or "127.0.0.1/port"
  std::string User;
  std::string Password;
};
std::optional<TestFbServer> TestServer();

// A fresh database made from db/schema.sql by scripts/create-db in a folder of its own. Create one per test
// suite (in SetUpTestSuite), so suites that run side by side never share a file.
//
// The embedded engine of the test processes keeps its lock files in a folder of the tests' own
// (FIREBIRD_LOCK), apart from a system server's.
class TestDatabase {
 public:
  TestDatabase();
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

}  // namespace testsupport
