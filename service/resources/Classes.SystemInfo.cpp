#include "resources/Classes.SystemInfo.h"

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/TextUtils.h"
#include "vask/Tverinf.h"

namespace {

// The one row's first column, or nothing when the statement does not give exactly one row. aParam: the
// statement's one positional parameter, when it has one.
std::optional<std::string> SingleValue(const std::string& aSQL, const std::optional<std::string>& aParam = {}) {
  TVaskKestroDatabase* database = TVaskKestroServiceRegistry::Database.get();
  if (database == nullptr) throw std::runtime_error("No database");
  // Counting every reading reads them all: minutes at a few hundred million.
  auto query = database->CreateQuery(TVaskKestroDatabase::TWork::Report);
  query->SetSQL(aSQL);
  if (aParam) query->SetParam(0, *aParam);
  query->Open();
  if (query->RecordCount() != 1) return std::nullopt;
  return query->AsString(0);
}

std::int64_t IntegerOr(const std::optional<std::string>& aText, std::int64_t aDefault) {
  if (!aText) return aDefault;
  return ParseInt64(*aText).value_or(aDefault);
}

// Counts every row of every user table (views and system tables left out), in 64 bits: the readings alone pass
// 2^31 at a thousand devices within days. :head is the count statement without its table.
constexpr const char* RowCountBlock =
    "EXECUTE BLOCK (head VARCHAR(64) = ?) RETURNS (cnt BIGINT) AS\n"
    "DECLARE stmt VARCHAR(200);\n"
    "DECLARE n BIGINT;\n"
    "BEGIN\n"
    "  cnt = 0;\n"
    "  FOR SELECT :head || '\"' || REPLACE(TRIM(r.RDB$RELATION_NAME), '\"', '\"\"') || '\"'\n"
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

TVaskKestroSystemInfoThread::TVaskKestroSystemInfoThread(std::chrono::milliseconds aInterval, std::string aCountHead)
    : fCountHead(std::move(aCountHead)) {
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
  info["dbrowcount"] = RowCount();
  std::string text = info.dump();
  std::lock_guard lock(fCS);
  fData = std::move(text);
}

std::int64_t TVaskKestroSystemInfoThread::RowCount() {
  try {
    fRowCount = IntegerOr(SingleValue(RowCountBlock, fCountHead), -1);
    fCountFailing = false;
  } catch (const std::exception& e) {
    // Only a count: the last one is served on, and the service starts without one. Logged once per outage.
    if (FbUnavailable(e)) throw;
    if (!fCountFailing)
      TVaskKestroShortcut::LogToFile(std::string("The rows of the database could not be counted: ") + e.what(),
                                     llError);
    fCountFailing = true;
  }
  return fRowCount;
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
