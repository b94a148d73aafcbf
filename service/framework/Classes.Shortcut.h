#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vask/DateTimeUtils.h"
#include "vask/Logger.h"

// Shortcuts the whole service uses to write the weekly log file, the system and action logs and
// rejected status documents. None of them raises.
class TVaskKestroShortcut {
 public:
  TVaskKestroShortcut() = delete;

  // The weekly file name for a local date: <data folder>/Korvane_week<N>.log, N the ISO week without the year.
  static std::string WeeklyLogFName(TDateTime localDate);
  static std::string WeeklyLogFName();  // for today
  static void LogToFile(std::string_view aText, TLogLevel aLogLevel);
  // The file line when asked, then a system-log row while the service is ready.
  static void SystemLog(std::string_view aText, bool aLogToFile, TLogLevel aLogLevel);
  // An action-log row {"type", "operation", "controller_id"}, all as text; a failed insert becomes a file line.
  // While a TActionLogsAfter lives on the calling thread, the row waits for it.
  static void ActionLog(int aType, std::string_view aOperation, int aControllerID);
  // Declared before a lock that polls or answers from memory need: the action-log rows the thread makes under
  // that lock are written when the outermost of these goes, after the lock, so the lock never waits for the
  // database.
  class TActionLogsAfter {
   public:
    TActionLogsAfter();
    ~TActionLogsAfter();
    TActionLogsAfter(const TActionLogsAfter&) = delete;
    TActionLogsAfter& operator=(const TActionLogsAfter&) = delete;
  };
  // Writes aContents into "debug/" beside the current log file; the name is stripped of path characters.
  static void SaveBadStatusXML(std::string_view aFileName, std::string_view aContents);

  // Inserts one row into a log table (the log collection's creation of a record); it may throw.
  using TLogRowInsert = std::function<void(const nlohmann::ordered_json& row)>;
  // The container installs the log collections' inserts once they exist and removes them (empty functions)
  // before it frees the collections. Without an insert no row is written.
  static void SetLogRowInserts(TLogRowInsert systemLog, TLogRowInsert actionLog);
};
