// import-bench: the control panel's import of stored readings from an SQL script in the form the readings'
// export writes (UTF-16LE after the byte-order mark, the six header lines, COMMIT after every 1,000 rows),
// into a fresh database. Prints the rows per second of reading and checking the script and of the whole
// import (read, check and run).
//
// usage: import-bench [--server] [rows]     (rows: 1000000 by default; --server: through a Firebird server of
//                                            the run's own on loopback, as the tests use; else the embedded
//                                            engine)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "DatabaseFixture.h"
#include "PanelBenchSeed.h"
#include "maintenance/ImportScript.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The export's lines for rows readings of ten items, one reading a second.
void WriteExportScript(const std::string& path, long rows) {
  std::ofstream out(path, std::ios::binary);
  std::string bytes = "\xFF\xFE";
  const auto flush = [&] {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.clear();
  };
  const auto line = [&](const std::string& ascii) {
    for (char c : ascii + "\r\n") bytes += {c, '\0'};
    if (bytes.size() > (1 << 20)) flush();
  };
  for (const char* header : {"/*", "   EXPORT DATE: 13.12.2026 10:00:00", "   TABLE NAME: t_items_data"}) line(header);
  line("   RECORDS: " + std::to_string(rows));
  line("*/");
  line("");
  char values[256];
  for (long n = 1; n <= rows; ++n) {
    const long s = n % 86400;
    std::snprintf(values, sizeof values,
                  "%ld, %ld, NULL, '%ld.%ld', NULL, 'C', '1', '0', NULL, NULL, '0', '0', '-10', '50', '0.5', "
                  "'%02ld.12.2026 %02ld:%02ld:%02ld.000', 0",
                  n, 1 + n % 10, n % 40, n % 10, 1 + (n / 86400) % 28, s / 3600, s / 60 % 60, s % 60);
    line(std::string("INSERT INTO t_items_data (\"ID\", \"F_ITEM_ID\", \"F_SEQ\", \"F_VALUE\", \"F_VALUE_BIN\", "
                     "\"F_UNIT\", \"F_MULTIPLIER\", \"F_OFFSET\", \"F_PULSE_WIDTH\", \"F_CONTROL\", \"F_ALARM\", "
                     "\"F_ALARM_STATE\", \"F_MIN\", \"F_MAX\", \"F_HYS\", \"F_TS\", \"F_LOG_TYPE\") VALUES (") +
         values + ");");
    if (n % 1000 == 0) line("COMMIT;");
  }
  line("COMMIT;");
  flush();
  if (!out) throw std::runtime_error("Cannot write " + path);
}

}  // namespace

int main(int argc, char* argv[]) {
  bool server = false;
  long rows = 1000000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server")
      server = true;
    else if (arg.find_first_not_of("0123456789") == std::string::npos)
      rows = std::stol(arg);
    else
      return std::fprintf(stderr, "usage: import-bench [--server] [rows]\n"), 2;
  }
  try {
    testsupport::TestDatabase db;
    TPanelConnectionParams params{"", testsupport::TestDatabase::User, "", db.Path(), db.Folder().string() + "/"};
    if (server) {
      const std::optional<testsupport::TestFbServer> fb = testsupport::TestServer();
      if (!fb) return std::fprintf(stderr, "%s\n", testsupport::NoTestServerReason().c_str()), 1;
      db.ShareWithServer();
      params = {fb->Host, fb->User, fb->Password, db.Path(), db.Folder().string() + "/"};
    }
    {
      TPanelConnection connection(params);
      connection.Connect();
      connection.StartTransaction();
      SeedTenItems(connection);
      connection.Commit();
    }
    const std::string script = db.Folder().string() + "/export.sql";
    WriteExportScript(script, rows);

    const Clock::time_point start = Clock::now();
    std::vector<TScriptStatement> statements = ReadScriptStatements(script);
    std::atomic<size_t> done = 0;
    if (FirstRefusedStatement(statements, done)) return std::fprintf(stderr, "the script was refused\n"), 1;
    const double checked = Seconds(start);
    TPanelConnection connection(params);
    connection.Connect();
    done = 0;
    const TImportResult result = RunImportScript(connection, statements, done);
    const double total = Seconds(start);
    if (result.Failure) return std::fprintf(stderr, "failed: %s\n", result.Failure->Message.c_str()), 1;
    const std::string stored = connection.SelectFirstValue("select count(*) from t_items_data").value_or("?");
    std::printf(
        "import of %ld readings (%s): read and checked in %.2f s (%.0f rows/s); imported in %.2f s, "
        "%.0f rows/s; %s rows stored\n",
        rows, server ? "server on loopback" : "embedded", checked, static_cast<double>(rows) / checked, total,
        static_cast<double>(rows) / total, stored.c_str());
    return stored == std::to_string(rows) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
