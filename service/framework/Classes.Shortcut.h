#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Classes.CommResponse.h"
#include "Logger.h"

// Inserts one log row from its JSON object; the insertion of the system-log or action-log collection.
using TVaskKestroLogRowWriter = std::function<PVaskKestroCommResponse(const nlohmann::ordered_json& aRow)>;

// Shortcuts the whole service uses to write the weekly log file, the system and action logs and
// rejected status documents. None of them raises.
class TVaskKestroShortcut {
 public:
  TVaskKestroShortcut() = delete;

  // The weekly file name for the current local date: <data folder>/Korvane_week<N>.log.
  static std::string WeeklyLogFName();
  static void LogToFile(std::string_view aText, TLogLevel aLogLevel);
  // The row goes in only while the service is ready; a failed insert becomes an llError line when
  // aLogToFile is set.
  static void SystemLog(std::string_view aText, bool aLogToFile, TLogLevel aLogLevel);
  // A failed insert becomes an llError line.
  static void ActionLog(int aType, std::string_view aOperation, int aControllerID);
  // The container sets the writers once the log collections exist and clears them before freeing them;
  // clearing waits for the inserts under way. Without a writer an insert counts as failed.
  static void SetSystemLogWriter(TVaskKestroLogRowWriter aWriter);
  static void SetActionLogWriter(TVaskKestroLogRowWriter aWriter);
  // Writes aContents into "debug/" beside the current log file; the name is stripped of path characters.
  static void SaveBadStatusXML(std::string_view aFileName, std::string_view aContents);
};
