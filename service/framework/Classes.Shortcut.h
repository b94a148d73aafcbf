#pragma once

#include <string>
#include <string_view>

#include "Logger.h"

// Shortcuts the whole service uses to write the weekly log file, the system and action logs and
// rejected status documents. None of them raises.
class TVaskKestroShortcut {
 public:
  TVaskKestroShortcut() = delete;

  // The weekly file name for the current local date: <data folder>/Korvane_week<N>.log.
  static std::string WeeklyLogFName();
  static void LogToFile(std::string_view aText, TLogLevel aLogLevel);
  static void SystemLog(std::string_view aText, bool aLogToFile, TLogLevel aLogLevel);
  static void ActionLog(int aType, std::string_view aOperation, int aControllerID);
  // Writes aContents into "debug/" beside the current log file; the name is stripped of path characters.
  static void SaveBadStatusXML(std::string_view aFileName, std::string_view aContents);
};
