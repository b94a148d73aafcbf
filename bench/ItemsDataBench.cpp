// items-data-bench: the control panel's export of one million stored readings to an SQL script, and the
// script's re-import through the panel's script runner, on a Firebird server of the run's own on loopback.
// Prints rows per second for each (targets: export 100,000/s, re-import 20,000/s) and the time the deletion of
// the exported readings takes.
//
//   items-data-bench [ROWS]     (default 1000000)
#include <sys/resource.h>

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "DatabaseFixture.h"
#include "PanelBenchSeed.h"
#include "maintenance/ItemsData.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"
#include "vask/DateTimeUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// This process's CPU time so far: what the panel's side costs, beside the server's work.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Readings as the service stores them: ten items, a value and its unit, a time stamp every second.
std::string FillSQL(long rows) {
  return "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(rows) +
         ") DO BEGIN INSERT INTO t_items_data (f_item_id, f_seq, f_value, f_unit, f_alarm, f_alarm_state, f_ts) "
         "VALUES (MOD(:i, 10) + 1, :i, '21.' || MOD(:i, 97), 'C', '0', '0', "
         "DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 00:00:00.125')); i = i + 1; END END";
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  try {
    const auto server = testsupport::TestServer();
    if (!server) {
      std::fprintf(stderr, "no Firebird server: %s\n", testsupport::NoTestServerReason().c_str());
      return 2;
    }
    testsupport::TestDatabase db;
    db.ShareWithServer();
    const TPanelConnectionParams params{server->Host, server->User, server->Password, db.Path(),
                                        db.Folder().string() + "/"};
    TPanelConnection connection(params);
    connection.Connect();
    connection.StartTransaction();
    SeedTenItems(connection);
    connection.ExecSQL(FillSQL(rows));
    connection.Commit();
    std::printf("stored %ld readings\n", rows);

    const std::string file = (db.Folder() / "export.sql").string();
    auto start = Clock::now();
    const double cpu = CpuSeconds();
    const std::int64_t exported = ExportItemsData(connection, file, {}, false);
    double seconds = Seconds(start);
    std::printf("export:    %lld rows in %.2f s, %.0f rows/s, %.0f MB, panel CPU %.2f s (target 100000 rows/s)\n",
                static_cast<long long>(exported), seconds, exported / seconds, std::filesystem::file_size(file) / 1e6,
                CpuSeconds() - cpu);

    connection.StartTransaction();
    start = Clock::now();
    const std::int64_t deleted = DeleteItemsData(connection, {});
    connection.Commit();
    std::printf("deletion:  %lld rows in %.2f s\n", static_cast<long long>(deleted), Seconds(start));

    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    start = Clock::now();
    const QByteArray script =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2).toUtf8();
    const double decoding = Seconds(start);
    start = Clock::now();
    const bool ran = RunScript(connection, std::string_view(script.constData(), script.size()));
    if (connection.InTransaction()) connection.Commit();
    seconds = Seconds(start);
    const std::string back = connection.SelectFirstValue("SELECT COUNT(*) FROM t_items_data").value_or("?");
    std::printf(
        "re-import: %s rows in %.2f s, %.0f rows/s (target 20000 rows/s; the script runner, after %.2f s of "
        "UTF-16 decoding)%s\n",
        back.c_str(), seconds, exported / seconds, decoding, ran ? "" : " FAILED");
    return ran && back == std::to_string(exported) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "items-data-bench: %s\n", e.what());
    return 1;
  }
}
