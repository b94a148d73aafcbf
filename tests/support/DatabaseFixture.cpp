#include "DatabaseFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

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

// A database suite runs whole in one process (a process per case would start the engine per case), so CTest's
// limit is the whole suite's. A case that runs longer than KORVANE_TEST_CASE_SECONDS (60 unless set) is taken as
// hung: the process ends at once, naming the case, instead of waiting for that limit.
class TCaseWatchdog : public ::testing::EmptyTestEventListener {
 public:
  static void Install() {
    const std::string limit = Env("KORVANE_TEST_CASE_SECONDS");
    const int seconds = limit.empty() ? 60 : std::atoi(limit.c_str());
    if (seconds <= 0) return;
    // The watch outlives the listener, which the test framework deletes at exit while the thread still looks.
    static TWatch* const watch = new TWatch(std::chrono::seconds(seconds));
    ::testing::UnitTest::GetInstance()->listeners().Append(new TCaseWatchdog(*watch));
  }

 private:
  struct TWatch {
    explicit TWatch(std::chrono::seconds aLimit) : limit(aLimit) {}

    const std::chrono::seconds limit;
    std::mutex lock;
    std::string name;                                // guarded by lock
    std::chrono::steady_clock::time_point deadline;  // guarded by lock
    bool running = false;                            // guarded by lock
    bool started = false;                            // guarded by lock

    [[noreturn]] void Run() {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard guard(lock);
        if (running && std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "\n%s has run for more than %lld s: taken as hung, the test program ends\n",
                       name.c_str(), static_cast<long long>(limit.count()));
          std::fflush(stderr);
          _exit(124);
        }
      }
    }
  };

  explicit TCaseWatchdog(TWatch& watch) : fWatch(watch) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard guard(fWatch.lock);
    fWatch.name = std::string(info.test_suite_name()) + "." + info.name();
    fWatch.deadline = std::chrono::steady_clock::now() + fWatch.limit;
    fWatch.running = true;
    if (!fWatch.started) {
      fWatch.started = true;
      std::thread([watch = &fWatch] { watch->Run(); }).detach();
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard guard(fWatch.lock);
    fWatch.running = false;
  }

  TWatch& fWatch;
};

// Every program that makes test databases links this file.
const bool gWatchdogInstalled = (TCaseWatchdog::Install(), true);

// CTest sets KORVANE_TEST_WITHOUT_DB for the suites it does not label db (cmake/KorvaneTests.cmake finds the
// label in what a suite's source uses): such a suite must not make a database, or ctest -LE db would run it.
void RefuseWithoutDbLabel() {
  if (!Env("KORVANE_TEST_WITHOUT_DB").empty())
    throw std::logic_error(
        "this test makes a database or starts a database server, but CTest runs it without the db label: "
        "cmake/KorvaneTests.cmake did not see it use the database fixtures");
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

// Runs a shell command; its output (stdout and stderr) and exit status.
std::string Run(const std::string& command, int& status) {
  FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  status = pclose(pipe);
  return output;
}

constexpr const char* ServerBinary = "/usr/sbin/firebird";
constexpr const char* ServerPackage = "firebird3.0-server";

// The installed server's own folder, with its message file and plugin configuration (Debian:
// /usr/lib/<multiarch>/firebird/3.0).
std::filesystem::path FirebirdHome() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const auto home = entry.path() / "firebird" / "3.0";
    if (std::filesystem::exists(home / "firebird.msg", ec)) return home;
  }
  return {};
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string RandomPassword() {
  std::random_device random;
  const char* digits = "0123456789abcdef";
  std::string password;
  for (int i = 0; i < 16; ++i) password += digits[random() % 16];
  return password;
}

// A Firebird server process of the test process's own. Its root folder replaces the installed configuration
// (FIREBIRD): firebird.conf names the port, the loopback address, the security database and the temporary
// folder; the message file and the plugin configuration are the installed ones.
class PrivateServer {
 public:
  PrivateServer() : fPassword(RandomPassword()) {
    namespace fs = std::filesystem;
    const fs::path home = FirebirdHome();
    if (home.empty()) throw std::runtime_error("no Firebird message file under /usr/lib/*/firebird/3.0");
    const fs::path& root = fRoot.Path();
    fs::create_directories(root / "lock");
    fs::create_directories(root / "tmp");
    for (const char* file : {"firebird.msg", "plugins.conf"})
      if (fs::exists(home / file)) fs::create_symlink(home / file, root / file);
    WriteFile(root / "databases.conf", "");

    // A new security database with the one user the tests attach as, made by the embedded engine under the
    // same configuration (the user manager writes into the configured security database).
    WriteConfig(0);
    const fs::path security = root / "security3.fdb";
    WriteFile(root / "security.sql", "CREATE DATABASE '" + security.string() +
                                         "' USER 'SYSDBA';\nCREATE USER SYSDBA PASSWORD '" + fPassword +
                                         "' USING PLUGIN Srp;\nCOMMIT;\n");
    int status = 0;
    const std::string output = Run("env -u ISC_USER -u ISC_PASSWORD FIREBIRD=" + Quote(root.string()) +
                                       " FIREBIRD_LOCK=" + Quote((root / "lock").string()) + " isql-fb -q -b -i " +
                                       Quote((root / "security.sql").string()),
                                   status);
    if (status != 0) throw std::runtime_error("cannot create the test server's security database: " + output);

    // A port that was free a moment ago may be taken by the time the server binds it: try another.
    std::string log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      fPort = FreeLoopbackPort();
      WriteConfig(fPort);
      bool exited = false;
      if (SpawnAndWait(exited)) return;
      if (!exited) Stop();
      fPid = -1;
      log = ReadLog();
    }
    throw std::runtime_error(std::string("the test server ") + ServerBinary + " did not start: " + log);
  }

  ~PrivateServer() { Stop(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  TestFbServer Info() const { return {"127.0.0.1/" + std::to_string(fPort), "SYSDBA", fPassword}; }

  void Signal(int signal) const {
    if (fPid > 0) kill(fPid, signal);
  }

  // A new server process on the same port and root folder, after the old one is killed.
  void Restart() {
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
      fPid = -1;
    }
    bool exited = false;
    if (!SpawnAndWait(exited)) throw std::runtime_error("the test server did not start again: " + ReadLog());
  }

 private:
  void WriteConfig(int port) const {
    const auto& root = fRoot.Path();
    std::string conf =
        "RemoteBindAddress = 127.0.0.1\nServerMode = Super\nSecurityDatabase = " + (root / "security3.fdb").string() +
        "\nTempDirectories = " + (root / "tmp").string() + "\n";
    if (port > 0) conf += "RemoteServicePort = " + std::to_string(port) + "\n";
    WriteFile(root / "firebird.conf", conf);
  }

  std::string ReadLog() const {
    try {
      return ReadFile(fRoot.Path() / "server.log");
    } catch (const std::exception&) {
      return "";
    }
  }

  // Starts the server process and waits until it accepts connections: false when it ended (exited) or never did.
  bool SpawnAndWait(bool& exited) {
    Spawn();
    exited = false;
    WaitFor(
        [&] {
          exited = waitpid(fPid, nullptr, WNOHANG) == fPid;
          return exited || Accepts(fPort);
        },
        std::chrono::seconds(60));
    if (exited || !Accepts(fPort)) return false;
    // Accepting a socket is not serving: the first request loads the security database and the plugins, which
    // on a busy machine outlasts the deadline that some tests give a connection.
    return WaitFor([&] { return Serves(); }, std::chrono::seconds(60));
  }

  bool Serves() const {
    int status = 0;
    Run("fbsvcmgr 127.0.0.1/" + std::to_string(fPort) + ":service_mgr -user SYSDBA -password " + fPassword +
            " info_server_version",
        status);
    return status == 0;
  }

  void Spawn() {
    // Everything the child needs is built before fork: after it only async-signal-safe calls are allowed.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name != "FIREBIRD" && name != "FIREBIRD_LOCK" && name != "FIREBIRD_TMP" && name != "ISC_USER" &&
          name != "ISC_PASSWORD")
        env.push_back(var);
    }
    env.push_back("FIREBIRD=" + fRoot.Str());
    env.push_back("FIREBIRD_LOCK=" + (fRoot.Path() / "lock").string());
    env.push_back("FIREBIRD_TMP=" + (fRoot.Path() / "tmp").string());
    std::vector<char*> envp;
    for (auto& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    std::string binary = ServerBinary;
    char* argv[] = {binary.data(), nullptr};
    const std::string logPath = (fRoot.Path() / "server.log").string();
    const pid_t parent = getpid();

    fPid = fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
      // The server must not outlive a test process that crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setpgid(0, 0);  // a Ctrl-C of the test run reaches the server through its parent, not twice
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }

  void Stop() {
    if (fPid <= 0) return;
    kill(fPid, SIGTERM);
    const bool ended = WaitFor([&] { return waitpid(fPid, nullptr, WNOHANG) == fPid; }, std::chrono::seconds(30));
    if (!ended) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
    fPid = -1;
  }

  TempDir fRoot;
  std::string fPassword;
  int fPort = 0;
  pid_t fPid = -1;
};

}  // namespace

std::string NoTestServerReason() {
  return std::string("no Firebird server: ") + ServerBinary + " is not installed (Debian package " + ServerPackage +
         ", scripts/install-deps)";
}

namespace {
std::mutex gServerLock;
std::unique_ptr<PrivateServer> gServer;  // guarded by gServerLock; stopped when the process ends
}  // namespace

std::optional<TestFbServer> TestServer() {
  RefuseWithoutDbLabel();
  TestFbServer external{Env("KORVANE_TEST_FB_SERVER"), Env("KORVANE_TEST_FB_USER"), Env("KORVANE_TEST_FB_PASSWORD")};
  if (!external.Host.empty()) {
    if (external.User.empty()) external.User = "SYSDBA";
    return external;
  }
  if (access(ServerBinary, X_OK) != 0) return std::nullopt;
  std::lock_guard guard(gServerLock);
  if (!gServer) gServer = std::make_unique<PrivateServer>();
  return gServer->Info();
}

std::optional<TestFbServer> PrivateTestServer() {
  if (!Env("KORVANE_TEST_FB_SERVER").empty()) return std::nullopt;
  return TestServer();
}

void SignalTestServer(int signal) {
  std::lock_guard guard(gServerLock);
  if (gServer) gServer->Signal(signal);
}

void RestartTestServer() {
  std::lock_guard guard(gServerLock);
  if (gServer) gServer->Restart();
}

int RunCreateDb(const std::vector<std::string>& args, std::string& output, const std::string& schema) {
  RefuseWithoutDbLabel();
  UseTestLockFolder();
  // A test database is small and attached many times: the engine's default page cache does.
  std::string command = "KORVANE_DB_PAGE_BUFFERS=0 ";
  if (!schema.empty()) command += "KORVANE_SCHEMA=" + Quote(schema) + " ";
  command += Quote(KORVANE_SOURCE_DIR "/scripts/create-db");
  for (const auto& arg : args) command += " " + Quote(arg);
  int status = 0;
  output = Run(command, status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestDatabase::TestDatabase() {
  fPath = (fDir.Path() / "korvane.fdb").string();
#ifdef KORVANE_TEST_DB_TEMPLATE
  // The build made it from the same schema with scripts/create-db; a closed database file copies whole.
  std::error_code ec;
  if (std::filesystem::exists(KORVANE_TEST_DB_TEMPLATE, ec)) {
    RefuseWithoutDbLabel();
    UseTestLockFolder();
    std::filesystem::copy_file(KORVANE_TEST_DB_TEMPLATE, fPath);
    return;
  }
#endif
  std::string output;
  if (RunCreateDb({fPath}, output) != 0) throw std::runtime_error("scripts/create-db failed: " + output);
}

std::filesystem::path SchemaFixture(const std::string& name) {
  return std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "fixtures" / name;
}

TestDatabase::TestDatabase(const std::filesystem::path& schema) {
  fPath = (fDir.Path() / "korvane.fdb").string();
  std::string output;
  if (RunCreateDb({fPath}, output, schema.string()) != 0)
    throw std::runtime_error("scripts/create-db failed on " + schema.string() + ": " + output);
}

void TestDatabase::ShareWithServer() const {
  namespace fs = std::filesystem;
  fs::permissions(fDir.Path(), fs::perms::all);
  fs::permissions(fPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

}  // namespace testsupport
