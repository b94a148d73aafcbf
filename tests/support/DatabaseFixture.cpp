#include "DatabaseFixture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Before the first attachment of the process: the engine reads FIREBIRD_LOCK once.
void UseTestLockFolder() {
  if (!Env("FIREBIRD_LOCK").empty()) return;
  const auto folder = std::filesystem::temp_directory_path() / "korvane-test-fblock";
  std::filesystem::create_directories(folder);
  std::error_code ec;  // another test process may own it; it only has to be writable
  std::filesystem::permissions(folder, std::filesystem::perms::all, ec);
  setenv("FIREBIRD_LOCK", folder.c_str(), 0);
}

}  // namespace

std::optional<TestFbServer> TestServer() {
  TestFbServer server{Env("KORVANE_TEST_FB_SERVER"), Env("KORVANE_TEST_FB_USER"), Env("KORVANE_TEST_FB_PASSWORD")};
  if (server.Host.empty()) return std::nullopt;
  if (server.User.empty()) server.User = "SYSDBA";
  return server;
}

TestDatabase::TestDatabase() {
  UseTestLockFolder();
  fPath = (fDir.Path() / "korvane.fdb").string();
  const std::string command = Quote(KORVANE_SOURCE_DIR "/scripts/create-db") + " " + Quote(fPath) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run scripts/create-db");
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  if (pclose(pipe) != 0) throw std::runtime_error("scripts/create-db failed: " + output);
}

void TestDatabase::ShareWithServer() const {
  namespace fs = std::filesystem;
  fs::permissions(fDir.Path(), fs::perms::all);
  fs::permissions(fPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

}  // namespace testsupport
