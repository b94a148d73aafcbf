#include "Classes.Shortcut.h"

#include <filesystem>
#include <fstream>

#include "AppUtils.h"
#include "Classes.DIContainer.h"
#include "DateTimeUtils.h"
#include "Utils.h"

namespace fs = std::filesystem;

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
  // The system-log table row is written here once the log resources exist.
}

void TVaskKestroShortcut::ActionLog(int aType, std::string_view aOperation, int aControllerID) {
  (void)aType;
  (void)aOperation;
  (void)aControllerID;
  // The action-log table row is written here once the log resources exist.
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
