// poll-bench: polls N simulated devices once a second through the real service, every reading stored, and
// prints per N the polls and readings per second, the polls missed, the service's CPU per poll and its peak
// resident memory.
//
// Three processes per run, so that the service's CPU is its own: this program, the device farm (this program
// again, started with --device-farm) and the service program on a fresh embedded database in a temp folder.
// The window starts and ends on whole UTC seconds, as the readings' time stamps do, so the polls the devices
// served and the readings stored in it cover the same seconds.
//
// With --outage S the database is served by a Firebird server of the run's own on loopback, which is killed 10 s
// into the window and started again S seconds later; the window goes on for its length after that, the service
// is stopped (storing what it still holds), and the run prints the readings the polled documents held beside
// those stored, and what went through the spool: its peak size and how fast it was stored back.
//
// With --stop the service is stopped with SIGTERM at the end of the window (as systemd stops it), started again
// until its spool is stored, and stopped again: the run prints the readings polled, those stored at the stop, those
// the stop left in the spool, and those dropped (polled but never stored).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef KORVANE_BENCH_SERVER
#include "DatabaseFixture.h"
#endif
#include "SimDeviceFarm.h"
#include "firebird/Firebird.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: poll-bench [options] [N ...]        (N: devices per run; default 100 1000)\n"
    "  --seconds S         measuring window (30)\n"
    "  --warmup S          settling time after every device was polled twice (10)\n"
    "  --device-threads T  I/O threads of the device farm (4)\n"
    "  --service PATH      the service program (" KORVANE_SERVICE_PROGRAM
    ")\n"
    "  --keep              keep the temp folder of each run (database, settings, service log)\n"
    "  --outage S          the database on a server of its own, killed for S seconds within the window\n"
    "  --stop              SIGTERM right after the window; start again until the spool is stored\n";

struct TOptions {
  std::vector<int> counts;
  int seconds = 30;
  int warmup = 10;
  int deviceThreads = 4;
  std::string service = KORVANE_SERVICE_PROGRAM;
  bool keep = false;
  int outage = 0;
  bool stop = false;
};

// Where the run's database is: a path for the embedded engine, or a server's database string and credentials.
struct TDatabase {
  std::string name, user = "SYSDBA", password;
};

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// ---- The device farm's process ----

// Serves `count` Tavrel devices on 127.0.0.1; prints each one's port, then "ready", then answers every line
// on stdin with "<polls> <fewest polls of one device> <polls of the first device> <auth failures> <devices
// not polled since the last question>". Ends at end of input.
int RunDeviceFarm(int count, int threads) {
  TSimFarmOptions options;
  options.ioThreads = threads;
  TSimDeviceFarm farm(options);
  TSimDeviceConfig config;
  config.model = TSimModel("Tavrel");
  for (TSimDevice* device : farm.AddMany(config, count)) std::cout << device->Port() << "\n";
  std::cout << "ready" << std::endl;
  std::vector<std::uint64_t> last(farm.Size());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::uint64_t polls = 0, fewest = std::numeric_limits<std::uint64_t>::max(), auth = 0, idle = 0;
    for (std::size_t i = 0; i < farm.Size(); ++i) {
      const TSimCounters c = farm.Device(i).Counters();
      polls += c.polls;
      fewest = std::min(fewest, c.polls);
      auth += c.authFailures;
      if (c.polls == last[i]) ++idle;
      last[i] = c.polls;
    }
    std::cout << polls << " " << fewest << " " << farm.Device(0).Counters().polls << " " << auth << " " << idle
              << std::endl;
  }
  return 0;
}

// ---- Child processes ----

class TChild {
 public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { Stop(5s); }

  // Starts argv[0] with the environment; stdin and stdout through pipes when `piped`, else stdout and stderr
  // into `log`.
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env, bool piped,
             const std::string& log = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (piped) {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&fPid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      close(in[0]);
      close(out[1]);
      fIn = fdopen(in[1], "w");
      fOut = fdopen(out[0], "r");
    }
    if (rc != 0) Fail("cannot start " + args[0] + ": " + std::strerror(rc));
  }

  pid_t Pid() const { return fPid; }
  bool Running() {
    if (fPid <= 0) return false;
    int status = 0;
    if (wait4(fPid, &status, WNOHANG, &fUsage) != fPid) return true;
    fPid = -1;
    return false;
  }

  std::string ReadLine() {
    std::string line;
    for (int c; (c = std::fgetc(fOut)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }
  std::string Ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), fIn);
    std::fflush(fIn);
    return ReadLine();
  }

  // SIGTERM (or end of input for a piped child), then SIGKILL after `grace`. True when it ended by itself.
  bool Stop(Clock::duration grace) {
    if (fIn != nullptr) {
      std::fclose(fIn);
      fIn = nullptr;
    } else if (fPid > 0) {
      kill(fPid, SIGTERM);
    }
    bool clean = true;
    for (const auto deadline = Clock::now() + grace; Running();) {
      if (Clock::now() > deadline) {
        kill(fPid, SIGKILL);
        clean = false;
        int status = 0;
        wait4(fPid, &status, 0, &fUsage);
        fPid = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (fOut != nullptr) {
      std::fclose(fOut);
      fOut = nullptr;
    }
    return clean;
  }

 private:
  pid_t fPid = -1;
  FILE* fIn = nullptr;
  FILE* fOut = nullptr;
  rusage fUsage{};
};

// ---- Measurements ----

struct TProcSample {
  double userSeconds = 0, systemSeconds = 0;  // all threads
  long threads = 0;
};

TProcSample SampleProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Fields from the third (state) on; utime and stime are the 14th and 15th, the thread count the 20th.
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (f.size() < 18) Fail("short /proc stat");
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(f[11]) / tick, std::stod(f[12]) / tick, std::stol(f[17])};
}

// VmHWM of the process in KiB.
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

unsigned short FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    Fail("no free port");
  close(s);
  return ntohs(address.sin_port);
}

struct TDeviceStats {
  std::uint64_t polls = 0, fewest = 0, first = 0, authFailures = 0, idle = 0;
};

TDeviceStats AskDevices(TChild& farm) {
  std::istringstream line(farm.Ask("stats"));
  TDeviceStats stats;
  if (!(line >> stats.polls >> stats.fewest >> stats.first >> stats.authFailures >> stats.idle))
    Fail("the device farm stopped answering");
  return stats;
}

std::shared_ptr<TFbConnection> Connect(const TDatabase& database) {
  auto connection =
      std::make_shared<TFbConnection>(TFbConnectionParams{database.name, database.user, database.password, ""});
  connection->Connect();
  return connection;
}

// N poll-mode controllers, refreshed every second, in one transaction; only the first one registered.
void AddControllers(const TDatabase& database, const std::vector<unsigned short>& ports) {
  auto connection = Connect(database);
  TFbQuery query(connection);
  connection->StartTransaction();
  query.SetSQL(
      "INSERT INTO t_controllers (id, f_display_name, f_server, f_address, f_port, f_refresh_interval, "
      "f_update_data, f_state) VALUES (?, ?, 1, '127.0.0.1', ?, 1, 1, ?)");
  for (std::size_t i = 0; i < ports.size(); ++i) {
    query.SetParam(0, std::to_string(i + 1));
    query.SetParam(1, "Device " + std::to_string(i + 1));
    query.SetParam(2, std::to_string(ports[i]));
    query.SetParam(3, i == 0 ? "0" : "1");
    query.Execute();
  }
  connection->Commit();
}

// Gives every controller the items the first one made on its first polls, and registers them all.
void CopyItemsAndRegister(const TDatabase& database) {
  auto connection = Connect(database);
  connection->StartTransaction();
  connection->ExecSQL(
      "INSERT INTO t_items (f_controller_id, f_type, f_description, f_uid, f_uid2, f_sen_type, f_active) "
      "SELECT c.id, i.f_type, i.f_description, i.f_uid, i.f_uid2, i.f_sen_type, i.f_active "
      "FROM t_controllers c CROSS JOIN t_items i WHERE i.f_controller_id = 1 AND c.id <> 1");
  connection->ExecSQL("UPDATE t_controllers SET f_state = 0");
  connection->Commit();
}

std::int64_t CountRows(TFbConnection& connection, const std::string& table, TDateTime from, TDateTime to) {
  TFbQuery query(std::shared_ptr<TFbConnection>(&connection, [](TFbConnection*) {}));
  query.SetSQL("SELECT COUNT(*) FROM " + table + " WHERE f_ts >= ? AND f_ts < ?");
  query.SetParam(0, FormatDBTimestamp(from));
  query.SetParam(1, FormatDBTimestamp(to));
  query.Open();
  const std::int64_t count = std::stoll(query.AsString(0));
  query.Close();
  return count;
}

// Sleeps to the next whole second of the UTC clock and returns it.
std::chrono::system_clock::time_point NextWholeSecond() {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now + 1ms);
  std::this_thread::sleep_until(next);
  return next;
}

template <typename Predicate>
bool WaitUntil(Predicate done, Clock::duration limit, TChild& service) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    if (done()) return true;
    if (!service.Running()) Fail("the service ended early; see its log");
  }
  return false;
}

struct TResult {
  double polls = 0, readings = 0, cpuUser = 0, cpuSystem = 0, deviceCpu = 0, load = 0;
  std::int64_t missed = 0, logRows = 0;
  std::uint64_t documents = 0;                  // polls in the window
  std::int64_t itemsPerDevice = 0, stored = 0;  // readings stored in the window
  double drainSeconds = 0;                      // after the window, until the last of them was stored
  long peakRssKiB = 0, threads = 0;
  std::uint64_t authFailures = 0, unpolled = 0;  // unpolled: devices not polled at all in the window
  // --stop: readings polled by the service (both runs), stored when the first stop ended, left in the spool by it,
  // and stored in the end; how long the stop took.
  std::int64_t stopPolled = 0, stopStored = 0, stopSpooled = 0, finalPolled = 0, finalStored = 0;
  std::int64_t cut = 0;              // documents whose transfer a stop cut off (never received)
  std::uint64_t stopSpoolBytes = 0;  // the spool's size after the stop
  double stopSeconds = 0;
  // --outage: the spool's peak size, readings stored back from it, and how long that took after the server was back.
  std::uint64_t spoolPeakBytes = 0;
  std::int64_t restored = 0;
  double restoreSeconds = 0;
};

// The size of the spool files together.
std::uint64_t SpoolBytes(const fs::path& folder) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".spool") bytes += entry.file_size(ec);
  return bytes;
}

// The number before `text` in the last line of the service's logs (UTF-16 files in `folder`) that holds it, or -1.
std::int64_t LoggedCount(const fs::path& folder, const std::string& text) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  std::sort(logs.begin(), logs.end());
  std::int64_t count = -1;
  for (const auto& log : logs) {
    std::ifstream in(log, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::erase(all, '\0');
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(text);
      if (at == std::string::npos || at < 2) continue;
      auto begin = line.rfind(' ', at - 2);
      begin = begin == std::string::npos ? 0 : begin + 1;
      if (const auto n = ParseInt32(line.substr(begin, at - 1 - begin))) count = *n;
    }
  }
  return count;
}

// How many lines of the service's logs hold `text`.
std::int64_t LoggedLines(const fs::path& folder, const std::string& text) {
  std::int64_t lines = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::erase(all, '\0');
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++lines;
  }
  return lines;
}

std::int64_t CountAll(TFbConnection& connection, const std::string& table) {
  TFbQuery query(std::shared_ptr<TFbConnection>(&connection, [](TFbConnection*) {}));
  query.SetSQL("SELECT COUNT(*) FROM " + table);
  query.Open();
  const std::int64_t count = std::stoll(query.AsString(0));
  query.Close();
  return count;
}

TResult RunOnce(const TOptions& options, int count, const std::string& self) {
  char pattern[] = "/tmp/poll-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a temp folder");
  const fs::path work = pattern;
  struct TCleanup {
    fs::path dir;
    bool keep;
    ~TCleanup() {
      std::error_code ec;
      if (keep)
        std::cerr << "kept " << dir.string() << "\n";
      else
        fs::remove_all(dir, ec);
    }
  } cleanup{work, options.keep};

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "KORVANE_", 8) != 0) env.emplace_back(*e);

  TChild farm;
  farm.Start({self, "--device-farm", std::to_string(count), std::to_string(options.deviceThreads)}, env, true);
  std::vector<unsigned short> ports;
  for (std::string line; (line = farm.ReadLine()) != "ready";) {
    const auto port = ParseInt32(line);
    if (!port) Fail("the device farm failed: " + line);
    ports.push_back(static_cast<unsigned short>(*port));
  }

  const std::string path = (work / "kestro.fdb").string();
  const std::string createDb = std::string(KORVANE_CREATE_DB) + " " + path + " >/dev/null";
  if (std::system(createDb.c_str()) != 0) Fail("create-db failed");
  TDatabase database{path, "SYSDBA", ""};
  std::string serverHost;
  if (options.outage > 0) {
#ifdef KORVANE_BENCH_SERVER
    const auto server = testsupport::PrivateTestServer();
    if (!server) Fail(testsupport::NoTestServerReason());
    serverHost = server->Host;
    database = {FbDatabaseString(server->Host, path), server->User, server->Password};
#else
    Fail("--outage needs the tests' support (configure with KORVANE_TESTS)");
#endif
  }
  AddControllers(database, ports);

  const unsigned short httpPort = FreePort(), internalPort = FreePort();
  fs::create_directories(work / "Morvent/Korvane");
  std::ofstream(work / "Morvent/Korvane/Korvane.xml")
      << "<conf><httpServer port=\"" << httpPort << "\" altPort=\"0\"/><database address=\"" << serverHost
      << "\" path=\"" << path << "\" user=\"" << database.user << "\" pass=\"" << database.password << "\"/></conf>\n";
  env.push_back("KORVANE_DATA=" + work.string());
  env.push_back("KORVANE_INTERNAL_PORT=" + std::to_string(internalPort));

  // The items exist before the measured run: the first poll of a device makes them, and several workers making
  // items at once can block each other for good. So one device makes them in a first run of the service, and
  // every other controller gets copies.
  {
    TChild seeding;
    seeding.Start({options.service, "nossl"}, env, false, (work / "seeding.log").string());
    if (!WaitUntil([&] { return AskDevices(farm).first >= 2; }, 60s, seeding))
      Fail("the first device was not polled twice within a minute");
    if (!seeding.Stop(60s)) Fail("the service did not stop within a minute");
  }
  CopyItemsAndRegister(database);
  const fs::path spool = work / "Morvent/Korvane/spool", log = work / "Morvent/Korvane";
  const std::uint64_t polls0 = AskDevices(farm).polls;
  const std::int64_t stored0 = [&] {
    auto connection = Connect(database);
    return CountAll(*connection, "t_items_data");
  }();

  TChild service;
  service.Start({options.service, "nossl"}, env, false, (work / "service.log").string());

  // Settled: every device polled twice, then the warm-up. A service that cannot keep up is measured as it is.
  if (!WaitUntil([&] { return AskDevices(farm).fewest >= 2; }, 30s + count * 10ms, service))
    std::fprintf(stderr, "N=%d: not every device was polled twice before the warm-up\n", count);
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup));

  const auto from = NextWholeSecond();
  const TDeviceStats devices0 = AskDevices(farm);
  const TProcSample service0 = SampleProcess(service.Pid()), farm0 = SampleProcess(farm.Pid());
  const double load0 = LoadAverage();
  const int seconds = options.seconds + (options.outage > 0 ? 10 + options.outage : 0);
  TResult result0;  // what the outage's watcher measures
  std::atomic<double> restoreSeconds{0};
  std::jthread watcher;
#ifdef KORVANE_BENCH_SERVER
  if (options.outage > 0) {
    std::this_thread::sleep_until(from + 10s);
    testsupport::SignalTestServer(SIGKILL);
    std::fprintf(stderr, "N=%d: the server is killed for %d s\n", count, options.outage);
    while (std::chrono::system_clock::now() < from + 10s + std::chrono::seconds(options.outage)) {
      std::this_thread::sleep_for(500ms);
      result0.spoolPeakBytes = std::max(result0.spoolPeakBytes, SpoolBytes(spool));
    }
    testsupport::RestartTestServer();
    const auto back = Clock::now();
    std::fprintf(stderr, "N=%d: the server is back; the spool holds %.1f MB\n", count,
                 static_cast<double>(SpoolBytes(spool)) / 1e6);
    watcher = std::jthread([&restoreSeconds, spool, back](std::stop_token stop) {
      // Until the files are stored back.
      while (!stop.stop_requested() && SpoolBytes(spool) > 0) std::this_thread::sleep_for(200ms);
      restoreSeconds = std::chrono::duration<double>(Clock::now() - back).count();
    });
  }
#endif
  std::this_thread::sleep_until(from + std::chrono::seconds(seconds));
  const TDeviceStats devices1 = AskDevices(farm);
  const TProcSample service1 = SampleProcess(service.Pid()), farm1 = SampleProcess(farm.Pid());
  const auto to = from + std::chrono::seconds(seconds);

  TResult result = result0;
  result.load = (load0 + LoadAverage()) / 2;
  result.threads = service1.threads;
  if (options.outage > 0) {
    // What waited through the outage is stored before the service is stopped, which would give it only a
    // minute: until the window's readings stop growing for 30 s.
    auto connection = Connect(database);
    const TDateTime fromUtc = DateTimeFromTimePoint(from, false), toUtc = DateTimeFromTimePoint(to, false);
    std::int64_t last = -1;
    for (auto grown = Clock::now(); Clock::now() - grown < 30s && service.Running(); std::this_thread::sleep_for(2s)) {
      const std::int64_t stored = CountRows(*connection, "t_items_data", fromUtc, toUtc);
      if (stored != last) grown = Clock::now();
      last = stored;
    }
    result.drainSeconds = std::chrono::duration<double>(std::chrono::system_clock::now() - to).count() - 30;
  }
  if (options.outage > 0) {
    // The spool's last file is removed once its rows are committed.
    WaitUntil([&] { return restoreSeconds > 0; }, 10min, service);
    watcher.request_stop();
    if (watcher.joinable()) watcher.join();
    result.restoreSeconds = restoreSeconds;
    result.restored = LoggedCount(log, "readings and");
  }
  result.peakRssKiB = PeakRssKiB(service.Pid());
  const auto stopping = Clock::now();
  if (!service.Stop(60s)) std::cerr << "the service did not stop within 60 s; killed\n";
  result.stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
  if (options.stop) {
    std::int64_t items = 0;
    {
      auto connection = Connect(database);
      TFbQuery query(connection);
      query.SetSQL("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 1 AND f_active = 1");
      query.Open();
      items = std::stoll(query.AsString(0));
      query.Close();
      result.stopStored = CountAll(*connection, "t_items_data") - stored0;
    }
    result.stopSpooled = std::max<std::int64_t>(0, LoggedCount(log, "readings went to the spool at the end"));
    result.stopSpoolBytes = SpoolBytes(spool);
    const std::uint64_t polls1 = AskDevices(farm).polls;
    result.stopPolled = static_cast<std::int64_t>(polls1 - polls0) * items;
    // Started again until the spool is stored; its own polls count too.
    TChild again;
    again.Start({options.service, "nossl"}, env, false, (work / "service-again.log").string());
    WaitUntil([&] { return SpoolBytes(spool) == 0; }, 10min, again);
    if (!again.Stop(60s)) std::cerr << "the service did not stop within 60 s; killed\n";
    result.finalPolled = static_cast<std::int64_t>(AskDevices(farm).polls - polls0) * items;
    auto connection = Connect(database);
    result.finalStored = CountAll(*connection, "t_items_data") - stored0;
    result.cut = LoggedLines(log, "Callback aborted");
  }
  farm.Stop(10s);

  const auto polls = static_cast<double>(devices1.polls - devices0.polls);
  result.documents = devices1.polls - devices0.polls;
  result.polls = polls / seconds;
  result.missed =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(count) * seconds - static_cast<std::int64_t>(polls));
  if (polls > 0) {
    result.cpuUser = (service1.userSeconds - service0.userSeconds) / polls;
    result.cpuSystem = (service1.systemSeconds - service0.systemSeconds) / polls;
    result.deviceCpu = (farm1.userSeconds + farm1.systemSeconds - farm0.userSeconds - farm0.systemSeconds) / polls;
  }
  result.authFailures = devices1.authFailures;
  result.unpolled = devices1.idle;

  auto connection = Connect(database);
  const TDateTime fromUtc = DateTimeFromTimePoint(from, false), toUtc = DateTimeFromTimePoint(to, false);
  result.stored = CountRows(*connection, "t_items_data", fromUtc, toUtc);
  result.readings = static_cast<double>(result.stored) / seconds;
  result.logRows = CountRows(*connection, "t_system_log", fromUtc, toUtc);
  {
    TFbQuery query(connection);
    query.SetSQL("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 1 AND f_active = 1");
    query.Open();
    result.itemsPerDevice = std::stoll(query.AsString(0));
  }
  connection->Disconnect();
  return result;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&](int& target, int least) {
      const auto value = i + 1 < argc ? ParseInt32(argv[++i]) : std::nullopt;
      if (!value || *value < least) return false;
      target = *value;
      return true;
    };
    if (arg == "--seconds") {
      if (!number(options.seconds, 1)) return std::nullopt;
    } else if (arg == "--warmup") {
      if (!number(options.warmup, 0)) return std::nullopt;
    } else if (arg == "--device-threads") {
      if (!number(options.deviceThreads, 1)) return std::nullopt;
    } else if (arg == "--service" && i + 1 < argc) {
      options.service = argv[++i];
    } else if (arg == "--outage") {
      if (!number(options.outage, 1)) return std::nullopt;
    } else if (arg == "--stop") {
      options.stop = true;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (const auto n = ParseInt32(arg); n && *n > 0) {
      options.counts.push_back(*n);
    } else {
      return std::nullopt;
    }
  }
  if (options.counts.empty()) options.counts = {100, 1000};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--device-farm") {
    signal(SIGPIPE, SIG_IGN);
    return RunDeviceFarm(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << Usage;
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Every device and every poll holds a socket, in the farm and in the service.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The embedded engines of this program, of create-db and of the service share a lock folder of their own,
  // apart from a system server's. The engine reads it once, at the first attachment.
  char lockPattern[] = "/tmp/poll-bench-lock-XXXXXX";
  if (mkdtemp(lockPattern) == nullptr) {
    std::cerr << "poll-bench: cannot make a temp folder\n";
    return 1;
  }
  setenv("FIREBIRD_LOCK", lockPattern, 1);

  std::printf("%d s window, %d s warm-up, Tavrel devices polled every second, %u cores\n", options->seconds,
              options->warmup, std::thread::hardware_concurrency());
  std::fflush(stdout);
  int failures = 0;
  for (const int count : options->counts) {
    try {
      const TResult r = RunOnce(*options, count, self);
      std::printf(
          "N=%-5d polls/s=%.1f readings/s=%.0f missed=%lld unpolled=%llu cpu/poll=%.3f ms (user %.3f, system %.3f) "
          "peak-rss=%.0f MiB "
          "threads=%ld "
          "devices-cpu/poll=%.3f ms log-rows=%lld auth-failures=%llu load=%.1f\n",
          count, r.polls, r.readings, static_cast<long long>(r.missed), static_cast<unsigned long long>(r.unpolled),
          (r.cpuUser + r.cpuSystem) * 1000, r.cpuUser * 1000, r.cpuSystem * 1000, r.peakRssKiB / 1024.0, r.threads,
          r.deviceCpu * 1000, static_cast<long long>(r.logRows), static_cast<unsigned long long>(r.authFailures),
          r.load);
      if (options->outage > 0)
        std::printf(
            "N=%-5d outage=%d s: polled %llu documents holding %lld readings; stored %lld; lost %lld; stored "
            "~%.0f s after the window\n",
            count, options->outage, static_cast<unsigned long long>(r.documents),
            static_cast<long long>(r.documents) * r.itemsPerDevice, static_cast<long long>(r.stored),
            static_cast<long long>(r.documents) * r.itemsPerDevice - r.stored, r.drainSeconds);
      if (options->outage > 0)
        std::printf(
            "N=%-5d outage=%d s: spool peak %.1f MB; %lld readings stored back from it in %.1f s after the server "
            "was back (%.0f readings/s, while new readings flowed)\n",
            count, options->outage, static_cast<double>(r.spoolPeakBytes) / 1e6, static_cast<long long>(r.restored),
            r.restoreSeconds, r.restoreSeconds > 0 ? static_cast<double>(r.restored) / r.restoreSeconds : 0.0);
      if (options->stop)
        std::printf(
            "N=%-5d SIGTERM after %d s: the stop took %.1f s; polled %lld readings, stored %lld by the stop, %lld "
            "left in the spool (%.1f MB); after the next start %lld of %lld stored, %lld not (the stops cut %lld "
            "documents in transfer)\n",
            count, options->seconds, r.stopSeconds, static_cast<long long>(r.stopPolled),
            static_cast<long long>(r.stopStored), static_cast<long long>(r.stopSpooled),
            static_cast<double>(r.stopSpoolBytes) / 1e6, static_cast<long long>(r.finalStored),
            static_cast<long long>(r.finalPolled), static_cast<long long>(r.finalPolled - r.finalStored),
            static_cast<long long>(r.cut));
    } catch (const std::exception& e) {
      std::printf("N=%-5d failed: %s\n", count, e.what());
      ++failures;
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(lockPattern, ec);
  return failures == 0 ? 0 : 1;
}
