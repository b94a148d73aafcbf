#include "resources/Classes.SystemInfo.h"

#include "framework/Classes.Database.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Firebird.h"
#include "vask/TextUtils.h"
#include "vask/Tverinf.h"

namespace {

// The one row's first column, or nothing when the statement does not give exactly one row.
std::optional<std::string> SingleValue(const std::string& aSQL) {
  TVaskKestroDatabase* database = TVaskKestroServiceRegistry::Database.get();
  if (database == nullptr) throw std::runtime_error("No database");
  auto query = database->CreateQuery();
  query->SetSQL(aSQL);
  query->Open();
  if (query->RecordCount() != 1) return std::nullopt;
  return query->AsString(0);
}

std::int64_t IntegerOr(const std::optional<std::string>& aText, std::int64_t aDefault) {
  if (!aText) return aDefault;
  return ParseInt64(*aText).value_or(aDefault);
}

// Counts every row of every user table (views and system tables left out).
constexpr const char* RowCountBlock =
    "EXECUTE BLOCK RETURNS (cnt INTEGER) AS\n"
    "DECLARE stmt VARCHAR(60);\n"
    "DECLARE n INTEGER;\n"
    "BEGIN\n"
    "  cnt = 0;\n"
    "  FOR SELECT CAST('SELECT COUNT(*) FROM \"' || TRIM(r.RDB$RELATION_NAME) || '\"' AS VARCHAR(60))\n"
    "        FROM RDB$RELATIONS r\n"
    "       WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0 AND r.RDB$VIEW_BLR IS NULL\n"
    "       ORDER BY 1\n"
    "        INTO :stmt\n"
    "  DO\n"
    "  BEGIN\n"
    "    EXECUTE STATEMENT stmt INTO :n;\n"
    "    cnt = cnt + n;\n"
    "  END\n"
    "  SUSPEND;\n"
    "END";

}  // namespace

TVaskKestroSystemInfoThread::TVaskKestroSystemInfoThread(std::chrono::milliseconds aInterval) {
  CollectData();
  // A database that is away for a while must not end the collection for the life of the service.
  fThread = std::make_unique<TVaskKestroPeriodicThread>(
      "systeminfo", aInterval, [this] { CollectData(); },
      [](const std::exception& e) {
        TVaskKestroShortcut::LogToFile(std::string("System information could not be collected: ") + e.what(), llError);
      });
}

TVaskKestroSystemInfoThread::~TVaskKestroSystemInfoThread() { fThread.reset(); }

std::string TVaskKestroSystemInfoThread::Data() const {
  std::lock_guard lock(fCS);
  return fData;
}

void TVaskKestroSystemInfoThread::CollectData() {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["dbversion"] = SingleValue("SELECT f_value FROM t_settings WHERE f_key = 'DB_VERSION'").value_or("");
  info["version"] = TVerInfo().ProductVersion();
  info["dbsize"] =
      IntegerOr(SingleValue("SELECT   (a.MON$PAGE_SIZE * a.MON$PAGES) / 1024 AS dbsize FROM   MON$DATABASE a "), -1);
  info["dbrowcount"] = IntegerOr(SingleValue(RowCountBlock), -1);
  std::string text = info.dump();
  std::lock_guard lock(fCS);
  fData = std::move(text);
}

TVaskKestroSystemInfo::TVaskKestroSystemInfo(std::chrono::milliseconds aInterval)
    : TVaskKestroBaseCollection("systeminfo", TVaskKestroModelClass()),
      fChecker(std::make_unique<TVaskKestroSystemInfoThread>(aInterval)) {
  fInMemoryBufferedCollection = false;
  fCacheResponses = false;
}

PVaskKestroCommResponse TVaskKestroSystemInfo::ProcessGETRequest(const TVaskKestroRouterRequest&) {
  std::string data = fChecker->Data();
  if (data.empty()) return NewResponse(202);
  return NewResponse(200, std::move(data));
}

PVaskKestroCommResponse TVaskKestroSystemInfo::ProcessPUTRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroSystemInfo::ProcessDELETERequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}
