#include "Classes.Shortcut.h"

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <stdexcept>

#include "AppUtils.h"
#include "Classes.DIContainer.h"
#include "DateTimeUtils.h"
#include "Utils.h"

namespace fs = std::filesystem;

namespace {

// Held shared while a row is written, so that the container's clearing waits until no insert uses the
// collection it is about to free; held exclusively only to set a writer.
std::shared_mutex gWritersLock;
TVaskKestroLogRowWriter gSystemLogWriter;  // guarded by gWritersLock
TVaskKestroLogRowWriter gActionLogWriter;  // guarded by gWritersLock

// Inserts the row; raises when there is no writer or the insertion did not store it.
void WriteRow(const TVaskKestroLogRowWriter& aWriter, const nlohmann::ordered_json& aRow) {
  if (!aWriter) throw std::runtime_error("The log is not available");
  const PVaskKestroCommResponse response = aWriter(aRow);
  const int code = response ? response->ResponseCode() : 500;
  if (code / 100 == 2) return;
  // The insertion answers like a request; only a stored row counts as written.
  const std::string content = response ? response->ResponseContent() : std::string();
  throw std::runtime_error("Insert answered " + std::to_string(code) + (content.empty() ? "" : ": " + content));
}

}  // namespace

std::string TVaskKestroShortcut::WeeklyLogFName() {
  return GetAppDataFolder(AppName()) + AppName() + "_week" + std::to_string(IsoWeekNumber(Now())) + ".log";
}

void TVaskKestroShortcut::LogToFile(std::string_view aText, TLogLevel aLogLevel) {
  auto& logger = TLogObject::Instance();
  try {
    logger.SetLogFName(WeeklyLogFName());
  } catch (...) {
    // An uncreatable data folder leaves the previous file name; the line is still queued.
  }
  logger.AddEvent(aText, aLogLevel, true);
}

void TVaskKestroShortcut::SystemLog(std::string_view aText, bool aLogToFile, TLogLevel aLogLevel) {
  if (aLogToFile) LogToFile(aText, aLogLevel);
  if (!TVaskKestroDIContainer::ServiceReady) return;
  try {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["text"] = std::string(aText);
    std::shared_lock lock(gWritersLock);
    WriteRow(gSystemLogWriter, row);
  } catch (const std::exception& e) {
    if (aLogToFile)
      LogToFile("Error while trying to save log message -- " + std::string(aText) + " --. " + e.what(), llError);
  }
}

void TVaskKestroShortcut::ActionLog(int aType, std::string_view aOperation, int aControllerID) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["type"] = std::to_string(aType);
  row["operation"] = std::string(aOperation);
  row["controller_id"] = std::to_string(aControllerID);
  try {
    std::shared_lock lock(gWritersLock);
    WriteRow(gActionLogWriter, row);
  } catch (const std::exception& e) {
    LogToFile("Error while trying to save action log message -- " +
                  row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + " --. " + e.what(),
              llError);
  }
}

void TVaskKestroShortcut::SetSystemLogWriter(TVaskKestroLogRowWriter aWriter) {
  std::unique_lock lock(gWritersLock);
  gSystemLogWriter = std::move(aWriter);
}

void TVaskKestroShortcut::SetActionLogWriter(TVaskKestroLogRowWriter aWriter) {
  std::unique_lock lock(gWritersLock);
  gActionLogWriter = std::move(aWriter);
}

void TVaskKestroShortcut::SaveBadStatusXML(std::string_view aFileName, std::string_view aContents) {
  try {
    // Only a plain file name: a device-supplied name must never reach outside the debug folder.
    const std::string name = StripInvalidFileNameChars(aFileName);
    if (name.empty() || name == "." || name == "..") return;
    std::string logName = TLogObject::Instance().GetLogFName();
    const fs::path folder =
        (logName.empty() ? fs::path(GetAppDataFolder(AppName())) : fs::path(logName).parent_path()) / "debug";
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(aContents.data(), static_cast<std::streamsize>(aContents.size()));
  } catch (...) {
    // A rejected document that cannot be kept is only a debugging aid.
  }
}
