#include "shell/Classes.Housekeeping.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "framework/Classes.Database.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"

namespace {

// Monday 1 to Sunday 7; day 0 was a Saturday.
int IsoWeekday(TDateTime aDate) {
  const long long day = static_cast<long long>(std::floor(aDate));
  return static_cast<int>(((day + 5) % 7 + 7) % 7) + 1;
}

// The time of day in milliseconds, so that 00:05 read back from the settings file equals 00:05 of the clock.
long long MillisecondsOfDay(TDateTime aValue) { return std::llround((aValue - std::floor(aValue)) * 86400000.0); }

}  // namespace

TVaskKestroCleaner::TVaskKestroCleaner(std::chrono::milliseconds aInterval)
    : fThread(std::make_unique<TVaskKestroPeriodicThread>(
          "cleaner", aInterval, [this] { Clean(); },
          [](const std::exception& e) {
            TVaskKestroShortcut::SystemLog(std::string("Error when trying to clean file "
                                                       "exports! ") +
                                               e.what(),
                                           true, llError);
          })) {}

TVaskKestroDatabaseBackup::TVaskKestroDatabaseBackup(TVaskKestroDatabase& aDatabase, TVaskKestroSettings& aSettings,
                                                     std::function<TDateTime()> aClock,
                                                     std::chrono::milliseconds aInterval)
    : fDatabase(aDatabase),
      fSettings(aSettings),
      fClock(std::move(aClock)),
      fThread(std::make_unique<TVaskKestroPeriodicThread>(
          "db-backup", aInterval, [this] { CheckSchedule(); },
          [](const std::exception& e) {
            TVaskKestroShortcut::SystemLog(
                std::string("Error when trying to check database backup schedule! ") + e.what(), true, llError);
          })) {}

TVaskKestroDatabaseBackup::~TVaskKestroDatabaseBackup() {
  fStop.request_stop();
  fThread.reset();
}

std::string TVaskKestroDatabaseBackup::WeekdayAbbreviation(TDateTime aDate) {
  static const char* const names[] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
  return names[IsoWeekday(aDate) - 1];
}

void TVaskKestroDatabaseBackup::CheckSchedule() {
  const TDateTime now = fClock();
  const int weekday = IsoWeekday(now);
  if ((fSettings.DBBackupDays() & (1u << (weekday - 1))) == 0) return;
  const long long scheduled = MillisecondsOfDay(fSettings.DBBackupTime());
  if (MillisecondsOfDay(now) < scheduled) return;
  const TDateTime todaysBackup = std::floor(now) + scheduled / 86400000.0;
  if (todaysBackup <= fSettings.DBBackupLatest()) return;

  const std::filesystem::path file =
      std::filesystem::path(fSettings.DBBackupDirectory()) / (WeekdayAbbreviation(now) + "_kestro.fbk");
  std::filesystem::path partial = file;
  partial += ".part";
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  // The file is in place (replacing last week's in one step) before the backup counts as taken.
  if (!fDatabase.Backup(
          partial.string(), [&] { std::filesystem::rename(partial, file); }, fStop.get_token())) {
    std::filesystem::remove(partial, ignored);
    // A backup the stop cut off may still be opening its file on the engine's side: what appears for a moment
    // after is removed too, so that no partial file outlives the stop.
    for (int i = 0; fStop.stop_requested() && i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::filesystem::remove(partial, ignored);
    }
    return;
  }
  // The schedule's own clock, so that the rest of this day's checks find it done.
  fSettings.SetDBBackupLatest(fClock());
}
