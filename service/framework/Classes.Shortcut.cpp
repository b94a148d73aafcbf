#include "framework/Classes.Shortcut.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/Classes.Database.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/AppUtils.h"
#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

using TInsertPtr = std::shared_ptr<const TVaskKestroShortcut::TLogRowInsert>;

// Taken only to copy or swap the pointers: an insert runs without it, so an insert that logs again (a failing
// database) cannot deadlock.
std::mutex gInsertsLock;
TInsertPtr gSystemLogInsert;  // guarded by gInsertsLock
TInsertPtr gActionLogInsert;  // guarded by gInsertsLock

// The action-log rows of this thread waiting for its outermost TActionLogsAfter.
struct TWaitingActionLogs {
  int depth = 0;
  std::vector<nlohmann::ordered_json> rows;
};
thread_local TWaitingActionLogs gWaitingActionLogs;

TInsertPtr Current(const TInsertPtr& insert) {
  std::lock_guard lock(gInsertsLock);
  return insert;
}

TInsertPtr Make(TVaskKestroShortcut::TLogRowInsert insert) {
  return insert ? std::make_shared<const TVaskKestroShortcut::TLogRowInsert>(std::move(insert)) : nullptr;
}

std::string Compact(const nlohmann::ordered_json& json) {
  // Operation texts come from devices and requests: invalid UTF-8 must not make the error path throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string FormatError(std::string_view pattern, std::string_view first, std::string_view second) {
  // pattern holds two "%s" placeholders.
  std::string out(pattern);
  const size_t a = out.find("%s");
  out.replace(a, 2, first);
  const size_t b = out.find("%s", a + first.size());
  out.replace(b, 2, second);
  return out;
}

}  // namespace

void TVaskKestroShortcut::SetLogRowInserts(TLogRowInsert systemLog, TLogRowInsert actionLog) {
  TInsertPtr system = Make(std::move(systemLog)), action = Make(std::move(actionLog));
  std::lock_guard lock(gInsertsLock);
  gSystemLogInsert.swap(system);
  gActionLogInsert.swap(action);
}

std::string TVaskKestroShortcut::WeeklyLogFName(TDateTime localDate) {
  // The folder is created by the logger when it opens the file.
  return GetAppDataFolder(AppName(), "", false) + AppName() + "_week" + std::to_string(IsoWeekNumber(localDate)) +
         ".log";
}

std::string TVaskKestroShortcut::WeeklyLogFName() { return WeeklyLogFName(Now()); }

void TVaskKestroShortcut::LogToFile(std::string_view aText, TLogLevel aLogLevel) {
  auto& logger = TLogObject::Instance();
  try {
    logger.SetLogFName(WeeklyLogFName());
  } catch (...) {
    // Keeps the previous file name; the line is still queued.
  }
  logger.AddEvent(aText, aLogLevel, true);
}

void TVaskKestroShortcut::SystemLog(std::string_view aText, bool aLogToFile, TLogLevel aLogLevel) {
  if (aLogToFile) LogToFile(aText, aLogLevel);
  if (!TVaskKestroServiceRegistry::ServiceReady) return;
  try {
    const TInsertPtr insert = Current(gSystemLogInsert);
    if (!insert) return;
    nlohmann::ordered_json row;
    row["text"] = std::string(aText);
    (*insert)(row);
  } catch (const TVaskKestroDatabase::EDatabaseAway&) {
    // The line is in the file; the first that found the database away said so there.
  } catch (const std::exception& e) {
    if (aLogToFile)
      LogToFile(FormatError("Error while trying to save log message -- %s --. %s", aText, e.what()), llError);
  } catch (...) {
    if (aLogToFile) LogToFile(FormatError("Error while trying to save log message -- %s --. %s", aText, ""), llError);
  }
}

namespace {

void WriteActionLog(const nlohmann::ordered_json& row) {
  try {
    const TInsertPtr insert = Current(gActionLogInsert);
    if (!insert) return;
    (*insert)(row);
  } catch (const std::exception& e) {
    TVaskKestroShortcut::LogToFile(
        FormatError("Error while trying to save action log message -- %s --. %s", Compact(row), e.what()), llError);
  } catch (...) {
    TVaskKestroShortcut::LogToFile(
        FormatError("Error while trying to save action log message -- %s --. %s", Compact(row), ""), llError);
  }
}

}  // namespace

void TVaskKestroShortcut::ActionLog(int aType, std::string_view aOperation, int aControllerID) {
  nlohmann::ordered_json row;
  row["type"] = std::to_string(aType);
  row["operation"] = std::string(aOperation);
  row["controller_id"] = std::to_string(aControllerID);
  if (gWaitingActionLogs.depth > 0) {
    gWaitingActionLogs.rows.push_back(std::move(row));
    return;
  }
  WriteActionLog(row);
}

TVaskKestroShortcut::TActionLogsAfter::TActionLogsAfter() { ++gWaitingActionLogs.depth; }

TVaskKestroShortcut::TActionLogsAfter::~TActionLogsAfter() {
  if (--gWaitingActionLogs.depth > 0) return;
  const std::vector<nlohmann::ordered_json> rows = std::move(gWaitingActionLogs.rows);
  gWaitingActionLogs.rows.clear();
  for (const auto& row : rows) WriteActionLog(row);
}

void TVaskKestroShortcut::SaveBadStatusXML(std::string_view aFileName, std::string_view aContents) {
  try {
    // Only a plain file name: a device-supplied name must never reach outside the debug folder.
    const std::string name = StripInvalidFileNameChars(aFileName);
    if (name.empty() || name == "." || name == "..") return;
    std::string logName = TLogObject::Instance().GetLogFName();
    // Before the first log line there is no log file name: the weekly files' folder is used.
    const fs::path folder =
        (logName.empty() ? fs::path(GetAppDataFolder(AppName())) : fs::path(logName).parent_path()) / "debug";
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(aContents.data(), static_cast<std::streamsize>(aContents.size()));
  } catch (...) {
    // A rejected document that cannot be kept is only a debugging aid.
  }
}
