// Long work at the sizes a user reaches (not a test), under the service's real statement deadline: fills a private
// database and times, through the service's database object,
//   - the deletion of a controller whose 3 items hold 3 million readings (cascading to its readings),
//   - a file export's query of 1.9 million readings of one item: the first row and all rows, in no order and
//     sorted by item and time as exports once were,
//   - the approximated year-long report of a unit of 100 items in 5-minute buckets.
//   long-work-bench [--scale F]   (F scales every size, 1 by default)
// The figures move with the machine's load, which each line prints.
#include <unistd.h>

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
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using Work = TVaskKestroDatabase::TWork;

using bench::Load;
using bench::Since;

// aRows readings spread over the items aFirst.. aFirst+aItems-1 in turn, aStep seconds apart per item, from 1
// January 2025; in transactions of 100,000 rows.
void Fill(const testsupport::TestDatabase& aDb, int aFirst, int aItems, long aRows, int aStep) {
  constexpr long Chunk = 100000;
  for (long from = 0; from < aRows; from += Chunk) {
    const long to = std::min(aRows, from + Chunk);
    testsupport::Exec(
        aDb,
        {"EXECUTE BLOCK AS DECLARE i INTEGER = " + std::to_string(from) + "; BEGIN WHILE (i < " + std::to_string(to) +
         ") DO BEGIN INSERT INTO t_items_data (f_item_id, f_value, f_unit, f_ts) VALUES (" + std::to_string(aFirst) +
         " + MOD(:i, " + std::to_string(aItems) + "), 20 + MOD(:i, 7), 'C', DATEADD(SECOND, " + std::to_string(aStep) +
         " * (:i / " + std::to_string(aItems) + "), TIMESTAMP '2025-01-01 00:00:00')); i = i + 1; END END"});
  }
}

void Report(const char* aWhat, Clock::time_point aStart, const std::string& aOutcome) {
  std::printf("%-48s %7.1f s  %s  load=%s\n", aWhat, Since(aStart), aOutcome.c_str(), Load().c_str());
  std::fflush(stdout);
}

// Runs aSQL as aWork and reads every row; the outcome names the rows read, or the failure.
void Timed(TVaskKestroDatabase& aDatabase, const char* aWhat, Work aWork, const std::string& aSQL, bool aRows) {
  const auto start = Clock::now();
  std::string outcome;
  try {
    auto q = aDatabase.CreateQuery(aWork);
    q->SetSQL(aSQL);
    if (!aRows) {
      q->Execute();
      outcome = std::to_string(q->RowsAffected()) + " rows";
    } else {
      q->Open();
      std::printf("%-48s %7.1f s  first row\n", aWhat, Since(start));
      long rows = 0;
      for (; !q->Eof(); q->Next()) ++rows;
      outcome = std::to_string(rows) + " rows";
    }
  } catch (const std::exception& e) {
    outcome = std::string(FbUnavailable(e) ? "unavailable: " : "failed: ") + e.what();
  }
  Report(aWhat, start, outcome);
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: long-work-bench [--scale F]\n");
      return 2;
    }
  }
  if (scale <= 0) return 2;
  char lockFolder[] = "/tmp/long-work-bench-lock-XXXXXX";
  if (mkdtemp(lockFolder) == nullptr) return 1;
  setenv("FIREBIRD_LOCK", lockFolder, 1);
  {
    testsupport::TestDatabase db;
    const long cascade = static_cast<long>(3000000 * scale);
    const long exported = static_cast<long>(1900000 * scale);
    const long unit = static_cast<long>(100 * 105120 * scale / 10);  // a tenth of a year at 5 min, 100 items
    std::vector<std::string> seed = {"INSERT INTO t_controllers (id, f_display_name) VALUES (1, 'old')",
                                     "INSERT INTO t_controllers (id, f_display_name) VALUES (2, 'kept')",
                                     "INSERT INTO t_mon_units (id, f_type, f_name) VALUES (1, 1, 'Hall')"};
    for (int id = 1; id <= 3; ++id)
      seed.push_back("INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (" + std::to_string(id) + ", 1, 'c" +
                     std::to_string(id) + "')");
    for (int id = 100; id <= 200; ++id) {
      seed.push_back("INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (" + std::to_string(id) + ", 2, 'k" +
                     std::to_string(id) + "')");
      if (id > 100)
        seed.push_back("INSERT INTO t_mon_unit_items (f_mon_unit_id, f_item_id) VALUES (1, " + std::to_string(id) +
                       ")");
    }
    testsupport::Exec(db, seed);
    const auto filling = Clock::now();
    Fill(db, 1, 3, cascade, 60);
    Fill(db, 100, 1, exported, 15);
    // Every 50 min per item: a year's span with a tenth of its 5-minute readings.
    Fill(db, 101, 100, unit, 3000);
    Report(("fill: " + std::to_string(cascade + exported + unit) + " readings").c_str(), filling, "");

    TVaskKestroServiceRegistry::Settings.reset(TestSettings(db));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroDatabase database;
    std::printf("statement deadline %lld ms\n", static_cast<long long>(TVaskKestroDatabase::StatementDeadline.count()));
    const std::string exportSQL =
        "SELECT id, f_item_id, f_seq, f_value, f_value_bin, f_unit, f_multiplier, f_offset, f_pulse_width, "
        "f_control, f_alarm, f_alarm_state, f_min, f_max, f_hys, f_ts, f_log_type FROM t_items_data WHERE f_item_id "
        "IN (100) AND f_ts >= '2025-01-01 00:00:00' AND f_ts <= '2026-01-01 00:00:00'";
    Timed(database, "export, no order (as export work)", Work::Export, exportSQL, true);
    Timed(database, "export, ORDER BY f_item_id, f_ts (as export work)", Work::Export,
          exportSQL + " ORDER BY f_item_id, f_ts", true);
    Timed(database, "export, ORDER BY f_item_id, f_ts (as short work)", Work::Short,
          exportSQL + " ORDER BY f_item_id, f_ts", true);
    Timed(database, "unit report, a year, 5 min (as report work)", Work::Report,
          "SELECT COUNT(*) FROM REPORT_MONUNIT_V3('01.01.2025 00:00:00', '01.01.2026 00:00:00', '1', '5', 1, 0)", true);
    Timed(database, "unit report, a year, 5 min (as short work)", Work::Short,
          "SELECT COUNT(*) FROM REPORT_MONUNIT_V3('01.01.2025 00:00:00', '01.01.2026 00:00:00', '1', '5', 1, 0)", true);
    Timed(database, "controller deletion (as short work)", Work::Short, "DELETE FROM t_controllers WHERE id = 1",
          false);
    Timed(database, "controller deletion (as cascade work)", Work::Cascade, "DELETE FROM t_controllers WHERE id = 1",
          false);
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(lockFolder, ec);
  return 0;
}
