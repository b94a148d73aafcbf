// The readings writer alone (not a test): pushes N readings through the real writer into a private database and
// prints rows/s and the writer thread's CPU per row, beside a PSQL loop (EXECUTE BLOCK) that inserts the same rows
// into the same table on a database of its own: the engine's own cost per row, trigger and index included.
//   writer-bench [--rows N] [--items K] [--batch B] [--threads T] [--runs R] [--breakdown]
//                [--only writer|engine|text|ids|noindex]
//   writer-bench --spool N [--rate R] [--items K] [--runs R]
//   writer-bench --import N [--rate R] [--apart|--panel] [--items K] [--runs R]
// --server puts the writer (not the engine loops) on a Firebird server of the run's own on loopback.
// --spool stores N readings back from spool files (as an outage leaves them) while new readings arrive at R a
// second (28,000: 1,000 devices), and prints how fast the files were stored, the new readings stored meanwhile and
// the longest wait of an Enqueue (what holds polling up).
// --import stores a data log of N readings in one transaction, as the queued import does, while new readings
// arrive at R a second, and prints how long it took and how many new readings the writer spooled meanwhile;
// --apart without the import's turns at the table with the writer; --panel as the panel's import stores a script
// (another process's turns, a commit every 1,000 rows).
// --breakdown adds the engine loop with the values as text (converted by the INSERT, as the writer's are), with a
// trigger that only sets the id, and without the table's index. CPU is the writer's thread (the embedded engine runs
// its statements there) or the loop's; process CPU adds every other thread (the engine's own, the feeding one).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchClock.h"
#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "devices/Classes.ReadingsWriter.h"
#include "firebird/Firebird.TableTurn.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ItemsDataTurn.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"

namespace {

using TRow = TVaskKestroReadingsWriter::TRow;
using Clock = std::chrono::steady_clock;

struct TOptions {
  long rows = 200000;
  int items = 1000;  // readings cycle over this many items, 28 to a document as a Tavrel sends them
  std::size_t batch = TVaskKestroReadingsWriter::TOptions{}.batchSize;
  std::size_t threads = TVaskKestroReadingsWriter::TOptions{}.threads;  // the writer's
  int runs = 3;
  bool breakdown = false;
  std::string only;     // one line alone (for a profiler): writer, engine, text, ids or noindex
  long spool = 0;       // readings stored back from spool files, beside new ones
  long rate = 28000;    // new readings a second meanwhile
  bool server = false;  // the writer on a Firebird server of the run's own on loopback, not the embedded engine
  long import = 0;      // readings of a data log imported beside new ones
  bool apart = false;   // the import not taking turns with the writer
  bool panel = false;   // the import as the panel's: another process's turns, a commit every 1,000 rows
};

constexpr int PerDocument = 28;
constexpr int FirstItem = 1;

// The seconds from the first document's time stamp, as text of the reading's own form.
std::string TimeText(long second) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 12;
  t.tm_hour = 10;
  t.tm_sec = static_cast<int>(second);
  timegm(&t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &t);
  return buf;
}

// Reading i: item FirstItem + i % items, the values a temperature input sends, one document per item round.
TRow RowOf(const TVaskKestroReadingsWriter::TStatement& statement, long i, int items) {
  TRow row;
  for (const std::string& prop : statement.props) {
    if (prop == "item_id")
      row.push_back(std::to_string(FirstItem + i % items));
    else if (prop == "ts")
      row.push_back(TimeText(i / items));
    else if (prop == "seq")
      row.push_back("3");
    else if (prop == "value")
      row.push_back("21.5");
    else if (prop == "unit")
      row.push_back(
          "\xC2\xB0"
          "C");
    else if (prop == "multiplier")
      row.push_back("1");
    else if (prop == "offset" || prop == "control" || prop == "alarm" || prop == "alarm_state")
      row.push_back("0");
    else if (prop == "min")
      row.push_back("-10");
    else if (prop == "max")
      row.push_back("50");
    else if (prop == "hys")
      row.push_back("0.5");
    else
      row.push_back("");  // value_bin, pulse_width: NULL
  }
  return row;
}

// The same rows as RowOf, made by the engine. asText: every value goes through a VARCHAR(64) variable, as the
// writer's parameters do.
std::string EngineLoopSQL(long rows, int items, bool asText) {
  const std::string item = "(" + std::to_string(FirstItem) + " + MOD(:i, " + std::to_string(items) + "))";
  const std::string ts = "DATEADD(SECOND, :i / " + std::to_string(items) + ", TIMESTAMP '2026-12-12 10:00:00')";
  std::string declare = "DECLARE i INTEGER = 0; ";
  std::string values;
  if (asText) {
    declare += "DECLARE vi VARCHAR(64); DECLARE vt VARCHAR(64); ";
    values =
        ":vi, '3', '21.5', NULL, '\xC2\xB0"
        "C', '1', '0', NULL, '0', '0', '0', '-10', '50', '0.5', :vt";
  } else {
    values = item +
             ", '3', '21.5', NULL, '\xC2\xB0"
             "C', '1', '0', NULL, '0', '0', '0', '-10', '50', '0.5', " +
             ts;
  }
  std::string body = "WHILE (i < " + std::to_string(rows) + ") DO BEGIN ";
  if (asText) body += "vi = " + item + "; vt = " + ts + "; ";
  body +=
      "INSERT INTO t_items_data (f_item_id, f_seq, f_value, f_value_bin, f_unit, f_multiplier, f_offset, "
      "f_pulse_width, f_control, f_alarm, f_alarm_state, f_min, f_max, f_hys, f_ts) VALUES (" +
      values + "); i = i + 1; END";
  return "EXECUTE BLOCK AS " + declare + "BEGIN " + body + " END";
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU time of this process's thread of that name, from the scheduler's count (nanoseconds).
double NamedThreadCpuSeconds(const std::string& name) {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    double ns = 0;
    std::ifstream(dir + "/schedstat") >> ns;
    total += ns / 1e9;
  }
  closedir(tasks);
  return total;
}

using bench::Load;

// A private database holding the controllers and items the rows name.
std::unique_ptr<testsupport::TestDatabase> NewDatabase(int items) {
  auto db = std::make_unique<testsupport::TestDatabase>();
  testsupport::Exec(*db,
                    {"EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN "
                     "WHILE (i < " +
                     std::to_string((items + PerDocument - 1) / PerDocument) +
                     ") DO BEGIN i = i + 1; INSERT INTO t_controllers (id, f_display_name) VALUES (:i, 'bench'); "
                     "END i = 0; WHILE (i < " +
                     std::to_string(items) + ") DO BEGIN INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (" +
                     std::to_string(FirstItem) + " + :i, 1 + :i / " + std::to_string(PerDocument) +
                     ", 'u' || :i); i = i + 1; END END"});
  return db;
}

std::string Scalar(const testsupport::TestDatabase& db, const std::string& sql) {
  const auto column = testsupport::Column(db, sql);
  return column.empty() ? std::string() : column.front();
}

// The writer's settings: the embedded engine, or (--server) a private server on loopback for the same file.
std::unique_ptr<TVaskKestroSettings> WriterSettings(const testsupport::TestDatabase& db, const TOptions& options) {
  auto settings = TestSettings(db);
  if (!options.server) return settings;
  const auto server = testsupport::PrivateTestServer();
  if (!server) {
    std::fprintf(stderr, "writer-bench: no server: %s\n", testsupport::NoTestServerReason().c_str());
    std::exit(1);
  }
  settings->SetDBServer(server->Host);
  settings->SetDBUser(server->User);
  settings->SetDBPass(server->Password);
  return settings;
}

// What the writer finds in the registry, for the time of a run.
struct TWriterServices {
  TWriterServices(const testsupport::TestDatabase& db, const TOptions& options) {
    TVaskKestroServiceRegistry::Settings.reset(WriterSettings(db, options));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
  }
  ~TWriterServices() {
    TVaskKestroServiceRegistry::Database.reset();
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }
  TWriterServices(const TWriterServices&) = delete;
  TWriterServices& operator=(const TWriterServices&) = delete;
};

struct TFigures {
  long rows = 0;
  double wall = 0, cpu = 0, processCpu = 0;
};

void Print(const char* what, const TFigures& f) {
  std::printf("%-34s rows=%ld rows/s=%.0f cpu/row=%.2f us process-cpu/row=%.2f us load=%s\n", what, f.rows,
              f.rows / f.wall, f.cpu / f.rows * 1e6, f.processCpu / f.rows * 1e6, Load().c_str());
  std::fflush(stdout);
}

TFigures RunWriter(const TOptions& options) {
  auto db = NewDatabase(options.items);
  auto services = std::make_optional<TWriterServices>(*db, options);
  TFigures f;
  {
    TVaskKestroReadingsWriter::TOptions writerOptions;
    writerOptions.batchSize = options.batch;
    writerOptions.threads = options.threads;
    writerOptions.capacity = std::max<std::size_t>(writerOptions.capacity, options.rows);
    TVaskKestroReadingsWriter writer(*TVaskKestroServiceRegistry::Database, writerOptions);
    std::vector<std::vector<TRow>> documents;
    for (long i = 0; i < options.rows;) {
      auto& document = documents.emplace_back();
      for (int r = 0; r < PerDocument && i < options.rows; ++r, ++i)
        document.push_back(RowOf(writer.Statement(), i, options.items));
    }
    // The first document makes the writer's attachment and statements before the clock starts.
    writer.Enqueue(std::move(documents.front()));
    writer.Flush();
    f.rows = options.rows - PerDocument;
    const double cpu0 = NamedThreadCpuSeconds("readings-writer"), process0 = ProcessCpuSeconds();
    const auto start = Clock::now();
    for (auto& document : documents)
      if (!document.empty() && !writer.Enqueue(std::move(document)))
        std::fprintf(stderr, "writer-bench: the queue stayed full\n");
    writer.Flush();
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = NamedThreadCpuSeconds("readings-writer") - cpu0;
    f.processCpu = ProcessCpuSeconds() - process0;
  }
  services.reset();
  const std::string stored = Scalar(*db, "SELECT COUNT(*) FROM t_items_data");
  if (stored != std::to_string(options.rows))
    std::fprintf(stderr, "writer-bench: %s rows stored of %ld\n", stored.c_str(), options.rows);
  return f;
}

struct TFed {
  long rows = 0;
  double longestWait = 0;  // of an Enqueue, in seconds
};

// New readings at options.rate a second while aGoOn holds: documents of 28, each at its time of a steady pace,
// readings aFirst on.
TFed Feed(TVaskKestroReadingsWriter& writer, const TOptions& options, long aFirst, const std::function<bool()>& aGoOn) {
  TFed fed;
  const auto start = Clock::now();
  for (auto next = start; aGoOn(); next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    const long due = static_cast<long>(bench::Since(start) * static_cast<double>(options.rate));
    while (fed.rows < due) {
      std::vector<TRow> document;
      for (int r = 0; r < PerDocument; ++r, ++fed.rows)
        document.push_back(RowOf(writer.Statement(), aFirst + fed.rows, options.items));
      const auto asked = Clock::now();
      if (!writer.Enqueue(std::move(document))) std::fprintf(stderr, "writer-bench: the queue stayed full\n");
      fed.longestWait = std::max(fed.longestWait, bench::Since(asked));
    }
  }
  return fed;
}

// The writer's options with a spool in aFolder that has no limit.
TVaskKestroReadingsWriter::TOptions SpoolingOptions(const char* aFolder) {
  TVaskKestroReadingsWriter::TOptions options;
  options.spool = aFolder;
  options.spoolMaxBytes = 1ull << 40;
  return options;
}

// N readings in spool files, stored back while new ones arrive at options.rate a second until the files are gone.
void RunStoreBack(const TOptions& options) {
  auto db = NewDatabase(options.items);
  auto services = std::make_optional<TWriterServices>(*db, options);
  char folder[] = "/tmp/writer-bench-spool-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  const TVaskKestroReadingsWriter::TOptions writerOptions = SpoolingOptions(folder);
  const auto statement = TVaskKestroReadingsWriter::BuildStatement();
  {
    TVaskKestroReadingsSpool spool({writerOptions.spool, writerOptions.spoolMaxBytes, 0}, statement.props);
    for (long first = 0; first < options.spool; first += static_cast<long>(writerOptions.spoolFileRows)) {
      TVaskKestroReadingsSpool::TContent content;
      for (long i = first; i < std::min(options.spool, first + static_cast<long>(writerOptions.spoolFileRows)); ++i)
        content.rows.push_back(RowOf(statement, i, options.items));
      std::string why;
      if (!spool.Write(content, why)) std::fprintf(stderr, "writer-bench: %s\n", why.c_str());
    }
  }
  TFed fed;
  double restoreSeconds = 0, storeCpu = 0, writerCpu = 0;
  std::uint64_t spilled = 0;
  {
    TVaskKestroReadingsWriter writer(*TVaskKestroServiceRegistry::Database, writerOptions);
    const double store0 = NamedThreadCpuSeconds("spool-restore"), writer0 = NamedThreadCpuSeconds("readings-writer");
    const auto start = Clock::now();
    // The new readings after the spooled ones.
    fed = Feed(writer, options, options.spool, [&] { return writer.SpoolWaiting(); });
    restoreSeconds = bench::Since(start);
    storeCpu = NamedThreadCpuSeconds("spool-restore") - store0;
    writerCpu = NamedThreadCpuSeconds("readings-writer") - writer0;
    writer.Flush();
    spilled = writer.SpoolCounts().spilled;
  }
  services.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  const std::string stored = Scalar(*db, "SELECT COUNT(*) FROM t_items_data");
  const std::string distinct = Scalar(*db, "SELECT COUNT(*) FROM (SELECT DISTINCT f_item_id, f_ts FROM t_items_data)");
  std::printf(
      "store-back: %ld readings in %.1f s (%.0f/s, %.2f us CPU each) beside %ld new (%.0f/s, writer %.2f us CPU "
      "each, %llu of them through the spool); longest Enqueue %.0f ms; stored %s, distinct %s; load=%s\n",
      options.spool, restoreSeconds, options.spool / restoreSeconds, storeCpu / options.spool * 1e6, fed.rows,
      fed.rows / restoreSeconds, writerCpu / std::max(1L, fed.rows) * 1e6, static_cast<unsigned long long>(spilled),
      fed.longestWait * 1e3, stored.c_str(), distinct.c_str(), Load().c_str());
  std::fflush(stdout);
}

// A data log of N readings imported in one transaction, as the queued import stores one (blocks of rows, its
// turn against deletions, its turn at the table with the writer unless --apart), while new readings arrive at
// options.rate a second; then until the spool is stored back.
void RunImportBeside(const TOptions& options) {
  using TWriter = TVaskKestroReadingsWriter;
  auto db = NewDatabase(options.items);
  auto services = std::make_optional<TWriterServices>(*db, options);
  char folder[] = "/tmp/writer-bench-spool-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  const TWriter::TOptions writerOptions = SpoolingOptions(folder);
  const TWriter::TStatement log = TWriter::BuildStatement(TWriter::TSource::DataLog);
  constexpr long BlockRows = TWriter::BlockSizes[0];
  const long logRows = options.import / BlockRows * BlockRows;
  constexpr long LogFirst = 1000000000;   // the log's readings hours after the new ones
  constexpr long PanelCommitRows = 1000;  // as the readings' export commits
  TFed fed;
  double importSeconds = 0, drainSeconds = 0;
  std::uint64_t spilled = 0;
  {
    TWriter writer(*TVaskKestroServiceRegistry::Database, writerOptions);
    std::atomic<bool> imported = false;
    std::thread import([&] {
      auto& database = *TVaskKestroServiceRegistry::Database;
      auto query = database.CreateQuery(TVaskKestroDatabase::TWork::Import);
      TFbQuery block(query->SharedConnection());
      block.SetSQL(TWriter::BlockSQL(log, BlockRows));
      const int columns = static_cast<int>(log.columns.size());
      // Rows [aFrom, aTo) in the open transaction.
      const auto insert = [&](long aFrom, long aTo) {
        for (long i = aFrom; i < aTo; i += BlockRows) {
          for (long r = 0; r < BlockRows; ++r)
            TWriter::BindRow(log, block, RowOf(log, LogFirst + i + r, options.items), static_cast<int>(r) * columns);
          block.Execute();
        }
      };
      const auto start = Clock::now();
      try {
        if (options.panel) {
          // As the panel's import, another process: a commit every 1,000 rows, each a turn at the table of its own
          // (its own lock file), the trigger taking each row's turn against deletions.
          TFbTableTurn table(database.DatabaseName(), log.table);
          table.Take();
          for (long i = 0; i < logRows; i += PanelCommitRows) {
            TFbTransaction transaction(query->Connection());
            insert(i, std::min(logRows, i + PanelCommitRows));
            transaction.Commit();
            table.Pass();
          }
          table.Release();
        } else {
          const TWriter::TTableTurn::THold table(options.apart ? nullptr : &writer);
          TVaskKestroItemsDataTurn turn(database, std::chrono::seconds(10));
          const TVaskKestroItemsDataTurn::THold hold(turn);
          TFbTransaction transaction(query->Connection());
          turn.Take(TVaskKestroItemsDataTurn::TKind::Slot, query->SharedConnection());
          insert(0, logRows);
          transaction.Commit();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer-bench: the import failed: %s\n", e.what());
      }
      importSeconds = bench::Since(start);
      database.FreeQuery(std::move(query));
      imported = true;
    });
    fed = Feed(writer, options, 0, [&] { return !imported; });
    import.join();
    const auto drain = Clock::now();
    writer.Flush();
    while (writer.SpoolWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainSeconds = bench::Since(drain);
    spilled = writer.SpoolCounts().spilled;
  }
  services.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::printf(
      "import beside (%s): %ld log readings in %.1f s (%.0f/s) beside %ld new (%.0f/s, %llu of them through the "
      "spool, stored back %.1f s after the import); longest Enqueue %.0f ms; stored %s of %ld; load=%s\n",
      options.panel   ? "as the panel's"
      : options.apart ? "apart"
                      : "taking turns",
      logRows, importSeconds, logRows / importSeconds, fed.rows, fed.rows / importSeconds,
      static_cast<unsigned long long>(spilled), drainSeconds, fed.longestWait * 1e3,
      Scalar(*db, "SELECT COUNT(*) FROM t_items_data").c_str(), logRows + fed.rows, Load().c_str());
  std::fflush(stdout);
}

// The table's trigger without its check of the item and its defaults.
const char* const IdOnlyTrigger =
    "ALTER TRIGGER t_items_data_bi AS BEGIN NEW.id = NEXT VALUE FOR gen_t_items_data; END";

// The engine's loop in one transaction, the commit included. ddl runs before, on the fresh database.
TFigures RunEngine(const TOptions& options, bool asText, const std::vector<std::string>& ddl) {
  auto db = NewDatabase(options.items);
  if (!ddl.empty()) testsupport::Exec(*db, ddl);
  auto connection = testsupport::Attach(*db);
  const std::string sql = EngineLoopSQL(options.rows, options.items, asText);
  TFigures f;
  f.rows = options.rows;
  const double cpu0 = ThreadCpuSeconds(), process0 = ProcessCpuSeconds();
  const auto start = Clock::now();
  {
    TFbTransaction transaction(*connection);
    connection->ExecSQL(sql);
    transaction.Commit();
  }
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = ThreadCpuSeconds() - cpu0;
  f.processCpu = ProcessCpuSeconds() - process0;
  connection.reset();
  const std::string stored = Scalar(*db, "SELECT COUNT(*) FROM t_items_data");
  if (stored != std::to_string(options.rows))
    std::fprintf(stderr, "writer-bench: %s rows stored of %ld\n", stored.c_str(), options.rows);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--rows" && value)
      options.rows = std::atol(argv[++i]);
    else if (arg == "--items" && value)
      options.items = std::atoi(argv[++i]);
    else if (arg == "--batch" && value)
      options.batch = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (arg == "--threads" && value)
      options.threads = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (arg == "--runs" && value)
      options.runs = std::atoi(argv[++i]);
    else if (arg == "--breakdown")
      options.breakdown = true;
    else if (arg == "--only" && value)
      options.only = argv[++i];
    else if (arg == "--spool" && value)
      options.spool = std::atol(argv[++i]);
    else if (arg == "--rate" && value)
      options.rate = std::atol(argv[++i]);
    else if (arg == "--server")
      options.server = true;
    else if (arg == "--import" && value)
      options.import = std::atol(argv[++i]);
    else if (arg == "--apart")
      options.apart = true;
    else if (arg == "--panel")
      options.panel = true;
    else {
      std::fprintf(
          stderr,
          "usage: writer-bench [--rows N] [--items K] [--batch B] [--threads T] [--runs R] [--breakdown] "
          "[--only writer|engine|text|ids|noindex] [--spool N [--rate R]] [--import N [--rate R] [--apart|--panel]] "
          "[--server]\n");
      return 2;
    }
  }
  if (options.rows <= 0 || options.items <= 0 || options.batch == 0 || options.threads == 0) return 2;
  // A lock folder of this run's own, apart from a system server's.
  char lockFolder[] = "/tmp/writer-bench-lock-XXXXXX";
  if (mkdtemp(lockFolder) == nullptr) return 1;
  setenv("FIREBIRD_LOCK", lockFolder, 1);
  std::printf(
      "writer-bench: %ld rows over %d items, %d to a document, writer batches of at most %zu rows, %zu writer "
      "threads, %ld cores\n",
      options.rows, options.items, PerDocument, options.batch, options.threads, sysconf(_SC_NPROCESSORS_ONLN));
  for (int run = 0; run < options.runs && options.spool > 0; ++run) RunStoreBack(options);
  for (int run = 0; run < options.runs && options.import > 0 && options.spool == 0; ++run) RunImportBeside(options);
  for (int run = 0; run < options.runs && options.spool == 0 && options.import == 0; ++run) {
    const auto wanted = [&](const char* name, bool inBreakdown) {
      return options.only.empty() ? !inBreakdown || options.breakdown : options.only == name;
    };
    if (wanted("writer", false)) Print("writer (writer thread)", RunWriter(options));
    if (wanted("engine", false)) Print("engine loop", RunEngine(options, false, {}));
    if (wanted("text", true)) Print("engine loop, text values", RunEngine(options, true, {}));
    if (wanted("ids", true)) Print("engine loop, trigger sets id only", RunEngine(options, false, {IdOnlyTrigger}));
    if (wanted("noindex", true))
      Print("engine loop, no index", RunEngine(options, false, {"ALTER INDEX ix_t_items_data_item_ts_desc INACTIVE"}));
  }
  std::error_code ec;
  std::filesystem::remove_all(lockFolder, ec);
  return 0;
}
