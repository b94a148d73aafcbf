// The reports at a million readings (not a test): fills a private database with N readings (nine in ten of
// item 1, the rest of item 2, one every 30 s, so a million span about a year; 22 items of a second controller
// have none), then times the reports the front
// end asks for through the report collection, and the readings writer storing more rows into the full table.
//   reports-bench [--rows N] [--runs R] [--write W]
// Each report line gives the best and the worst of R runs, its status and its size. Single-threaded apart from
// the writer's own thread; the figures move with the machine's load, which each line prints.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchClock.h"
#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "devices/Classes.ReadingsWriter.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.RouterRequest.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Base.h"
#include "resources/Classes.Reports.h"
#include "vask/Classes.Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  long rows = 1000000;
  int runs = 3;
  long write = 100000;
};

using bench::Load;
using bench::Since;

// Reading i: item 2 for every tenth, else item 1; 30 s after the one before from 1 January 2025; a numeric value
// that changes from row to row.
void Fill(const testsupport::TestDatabase& db, long rows) {
  constexpr long Chunk = 100000;  // one transaction each, so that the engine never holds a million undo records
  testsupport::Exec(db, {"INSERT INTO t_controllers (id, f_display_name) VALUES (1, 'bench')",
                         "INSERT INTO t_items (id, f_controller_id, f_uid2, f_description) VALUES (1, 1, 'a', 'A')",
                         "INSERT INTO t_items (id, f_controller_id, f_uid2, f_description) VALUES (2, 1, 'b', 'B')",
                         "INSERT INTO t_mon_units (id, f_type, f_name) VALUES (1, 1, 'Hall')",
                         "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (1, 1)",
                         "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (1, 2)",
                         // A second controller whose 22 items have no readings, shown by a unit of their own.
                         "INSERT INTO t_controllers (id, f_display_name) VALUES (2, 'quiet')",
                         "INSERT INTO t_mon_units (id, f_type, f_name) VALUES (2, 1, 'Quiet hall')",
                         "EXECUTE BLOCK AS DECLARE i INTEGER = 100; BEGIN WHILE (i < 122) DO BEGIN "
                         "INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (:i, 2, 'q' || :i); "
                         "INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (2, :i); i = i + 1; END END"});
  const auto start = Clock::now();
  for (long from = 0; from < rows; from += Chunk) {
    const long to = std::min(rows, from + Chunk);
    testsupport::Exec(
        db,
        {"EXECUTE BLOCK AS DECLARE i INTEGER = " + std::to_string(from) + "; BEGIN WHILE (i < " + std::to_string(to) +
         ") DO BEGIN INSERT INTO t_items_data (f_item_id, f_seq, f_value, f_unit, f_multiplier, f_ts) VALUES "
         "(IIF(MOD(:i, 10) = 9, 2, 1), '3', (20 + MOD(:i, 7)) || '.' || MOD(:i, 10), 'C', '1', "
         "DATEADD(SECOND, 30 * :i, TIMESTAMP '2025-01-01 00:00:00')); i = i + 1; END END"});
  }
  const double wall = Since(start);
  std::printf("fill: %ld readings in %.1f s (%.0f rows/s) load=%s\n", rows, wall, rows / wall, Load().c_str());
  std::fflush(stdout);
}

struct TCase {
  const char* what;
  std::string path;
};

void Time(TVaskKestroBaseCollection& reports, const TCase& c, int runs) {
  static const std::vector<std::string> models = {"report", "item", "monunit", "mongroup", "monitem", "itemsdata"};
  double best = 1e9, worst = 0;
  int status = 0;
  std::size_t size = 0;
  for (int run = 0; run < runs; ++run) {
    auto request = TVaskKestroRouterRequest::Deserialize(c.path, rrtGET, {}, models, false, {"X-User-Timezone: 0"});
    if (!request) {
      std::printf("%-44s not a request: %s\n", c.what, c.path.c_str());
      return;
    }
    const auto start = Clock::now();
    PVaskKestroSharedResponse response;
    try {
      response = reports.ProcessRouterRequest(*request);
    } catch (const std::exception& e) {
      std::printf("%-44s failed after %.1f ms: %s\n", c.what, Since(start) * 1e3, e.what());
      return;
    }
    const double wall = Since(start);
    best = std::min(best, wall);
    worst = std::max(worst, wall);
    status = response->ResponseCode();
    size = response->ResponseContent().size();
  }
  std::printf("%-44s best=%8.1f ms worst=%8.1f ms status=%d bytes=%zu load=%s\n", c.what, best * 1e3, worst * 1e3,
              status, size, Load().c_str());
  std::fflush(stdout);
}

// The writer storing readings of items 1 and 2 after the filled year, into the full table.
void Write(long rows) {
  TVaskKestroReadingsWriter::TOptions options;
  options.capacity = std::max<std::size_t>(options.capacity, rows);
  TVaskKestroReadingsWriter writer(*TVaskKestroServiceRegistry::Database, options);
  const auto& props = writer.Statement().props;
  std::vector<std::vector<TVaskKestroReadingsWriter::TRow>> documents;
  constexpr int PerDocument = 28;
  for (long i = 0; i < rows;) {
    auto& document = documents.emplace_back();
    for (int r = 0; r < PerDocument && i < rows; ++r, ++i) {
      TVaskKestroReadingsWriter::TRow row;
      const long second = i / 2;
      char ts[64];
      std::snprintf(ts, sizeof ts, "%02ld.01.2026 %02ld:%02ld:%02ld", 1 + second / 86400, second / 3600 % 24,
                    second / 60 % 60, second % 60);
      for (const std::string& prop : props)
        row.push_back(prop == "item_id" ? std::to_string(1 + i % 2)
                      : prop == "ts"    ? std::string(ts)
                      : prop == "value" ? std::string("21.5")
                      : prop == "unit"  ? std::string("C")
                                        : std::string());
      document.push_back(std::move(row));
    }
  }
  // The first document makes the writer's attachment and statements before the clock starts.
  writer.Enqueue(std::move(documents.front()));
  writer.Flush();
  const long timed = rows - static_cast<long>(PerDocument);
  const auto start = Clock::now();
  for (auto& document : documents)
    if (!document.empty()) writer.Enqueue(std::move(document));
  writer.Flush();
  const double wall = Since(start);
  std::printf("writer into the full table: %ld rows rows/s=%.0f load=%s\n", timed, timed / wall, Load().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--rows" && value)
      options.rows = std::atol(argv[++i]);
    else if (arg == "--runs" && value)
      options.runs = std::atoi(argv[++i]);
    else if (arg == "--write" && value)
      options.write = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: reports-bench [--rows N] [--runs R] [--write W]\n");
      return 2;
    }
  }
  if (options.rows < 10 || options.runs <= 0 || options.write < 0) return 2;
  char lockFolder[] = "/tmp/reports-bench-lock-XXXXXX";
  if (mkdtemp(lockFolder) == nullptr) return 1;
  setenv("FIREBIRD_LOCK", lockFolder, 1);
  {
    testsupport::TestDatabase db;
    Fill(db, options.rows);
    // Slow reports are what this measures: none is cut short by the service's deadline.
    TVaskKestroDatabase::SetStatementDeadlineForTest(std::chrono::minutes(10));
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(db));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
    {
      auto reports = TVaskKestroBaseCollection::New<TVaskKestroReports>();
      // The hour in the middle of the filled span, and the whole span.
      const std::string hour = "ts>01.07.2025 12:00:00,ts<01.07.2025 13:00:00";
      const std::string year = "ts>01.01.2025 00:00:00,ts<01.01.2026 00:00:00";
      const std::string month = "ts>01.06.2025 00:00:00,ts<01.07.2025 00:00:00";
      const std::vector<TCase> cases = {
          {"item report, one hour", "/report/item/id=2," + hour + ",approx_unit=0"},
          {"unit report, one hour", "/report/monunit/id=1," + hour + ",approx_unit=0"},
          {"unit report, one hour, 5 min", "/report/monunit/id=1," + hour + ",approx_unit=5"},
          {"readings sort=-ts&limit=1", "/report/sort=-ts&limit=1"},
          {"readings item_id=1&sort=-ts&limit=1", "/report/item_id=1&sort=-ts&limit=1"},
          {"readings item_id=2&sort=-ts&limit=1", "/report/item_id=2&sort=-ts&limit=1"},
          {"readings sort=-ts&limit=2500", "/report/sort=-ts&limit=2500"},
          {"readings sort=+ts&limit=2500", "/report/sort=+ts&limit=2500"},
          {"item 1 report, a year, 60 min", "/report/item/id=1," + year + ",approx_unit=60"},
          {"item 1 report, a year, 1440 min", "/report/item/id=1," + year + ",approx_unit=1440"},
          {"item 2 report, a year, 60 min", "/report/item/id=2," + year + ",approx_unit=60"},
          {"unit report, a year, 1440 min", "/report/monunit/id=1," + year + ",approx_unit=1440"},
          {"22 quiet items' unit, 30 days, 1 min", "/report/monunit/id=2," + month + ",approx_unit=1"},
          {"unit report, 30 days, 1 min", "/report/monunit/id=1," + month + ",approx_unit=1"},
          {"readings controller_id=2&sort=-ts&limit=1", "/report/controller_id=2&sort=-ts&limit=1"},
          {"readings controller_id=1&sort=-ts&limit=1", "/report/controller_id=1&sort=-ts&limit=1"},
          {"readings controller_id=1&sort=-ts&limit=2500", "/report/controller_id=1&sort=-ts&limit=2500"},
      };
      std::printf("reports at %ld readings, best and worst of %d runs, %ld cores\n", options.rows, options.runs,
                  sysconf(_SC_NPROCESSORS_ONLN));
      for (const auto& c : cases) Time(*reports, c, options.runs);
    }
    if (options.write > 0) Write(options.write);
    TVaskKestroServiceRegistry::Database.reset();
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(lockFolder, ec);
  return 0;
}
