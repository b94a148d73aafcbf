#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "framework/Classes.PeriodicThread.h"
#include "vask/DateTimeUtils.h"

class TVaskKestroDatabase;
class TVaskKestroSettings;

// Wakes every five minutes; cleaning has no work yet (old export files stay where they are).
class TVaskKestroCleaner {
 public:
  static constexpr std::chrono::milliseconds DefaultInterval{300000};

  explicit TVaskKestroCleaner(std::chrono::milliseconds aInterval = DefaultInterval);

 private:
  void Clean() {}

  std::unique_ptr<TVaskKestroPeriodicThread> fThread;  // last
};

// Checks every minute, and once at its start, whether the automatic backup is due: on a day of
// database\backup's weekday mask (Monday bit 0 to Sunday bit 6), at or after its time of day, and not yet done
// at or after today's backup time. The backup goes into "<folder>/<MON..SUN>_kestro.fbk", one file per
// weekday, each replaced a week later. It is written to a temporary file first, which replaces that weekday's
// file only once the backup succeeded: a failed backup never costs the last good one. A failure is logged
// and tried again at the next check. Destroying it (the service's stop) ends a running backup at once as
// failed and removes its partial file, rather than wait for the backup or for a server that stopped answering.
//
// aClock gives the local time; tests pass their own.
class TVaskKestroDatabaseBackup {
 public:
  static constexpr std::chrono::milliseconds DefaultInterval{60000};

  TVaskKestroDatabaseBackup(TVaskKestroDatabase& aDatabase, TVaskKestroSettings& aSettings,
                            std::function<TDateTime()> aClock = &Now,
                            std::chrono::milliseconds aInterval = DefaultInterval);
  ~TVaskKestroDatabaseBackup();
  TVaskKestroDatabaseBackup(const TVaskKestroDatabaseBackup&) = delete;
  TVaskKestroDatabaseBackup& operator=(const TVaskKestroDatabaseBackup&) = delete;

  // "MON" to "SUN".
  static std::string WeekdayAbbreviation(TDateTime aDate);

 private:
  void CheckSchedule();

  TVaskKestroDatabase& fDatabase;
  TVaskKestroSettings& fSettings;
  std::function<TDateTime()> fClock;
  std::stop_source fStop;
  std::unique_ptr<TVaskKestroPeriodicThread> fThread;  // last
};
