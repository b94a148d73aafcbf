#include "devices/Controllers.QueuedDataImport.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Controllers.DataExtractor.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Firebird.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DeleteRangeSQL =
    "DELETE FROM   t_items_data idd WHERE   idd.f_ts >= :ts_from AND   idd.f_ts <= :ts_to AND   EXISTS(     "
    "SELECT       ii.id     FROM       t_items ii     WHERE       ii.id = idd.f_item_id AND       "
    "ii.f_controller_id = :ctr_id   )";

// Uploaded text reaches the table only as bound values.
constexpr const char* InsertRowSQL =
    "INSERT INTO t_items_data   (     f_item_id, f_seq, f_value, f_value_bin, f_unit, f_multiplier,     "
    "f_offset, f_pulse_width, f_control, f_alarm, f_alarm_state,     f_min, f_max, f_hys, f_ts, f_log_type   ) "
    "VALUES   (    :item_id, :seq, :val, :val_bin, :unt, :mlt,     :offset, :pulse_width, :ctrl, :alarm, "
    ":alarm_state,     :min, :max, :hys, :ts, 1  )";

constexpr TDateTime MinutesPerDay = 24 * 60;

// A stored time: the device's local time moved back by the time-zone shift.
std::string StoredTS(TDateTime aLocal, int aShiftMinutes) {
  return FormatDBTimestamp(aLocal - aShiftMinutes / MinutesPerDay);
}

}  // namespace

TVaskKestroQueuedDataImport::TVaskKestroQueuedDataImport(IVaskKestroQueuedDataController& aController)
    : fController(aController) {}

bool TVaskKestroQueuedDataImport::ProcessQueuedData() {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  if (settings == nullptr || !TVaskKestroServiceRegistry::Database || !TVaskKestroServiceRegistry::ModelPropsDirectory)
    return false;
  return ProcessQueuedData({settings->DataCollectorBatchPath(), settings->DbgCollectControllerCSVs()});
}

bool TVaskKestroQueuedDataImport::ProcessQueuedData(const TOptions& aOptions) {
  auto file = NextFile(aOptions.batchPath);
  return file && Import(*file, aOptions);
}

std::optional<fs::path> TVaskKestroQueuedDataImport::NextFile(const std::string& aBatchPath) {
  // The id ends at the "_": controller 7 takes neither "17_..." nor "70_..." files.
  const std::string prefix = std::to_string(fController.ID()) + "_";
  std::error_code ec;
  // Every worker looks once per poll: an unchanged folder that held nothing for this controller is not read
  // again. Only a change well before the last reading is trusted, as the folder's time may be coarser than
  // the gap between that reading and a file arriving just after it.
  const auto changed = fs::last_write_time(aBatchPath, ec);
  if (ec) return std::nullopt;
  if (fNothingSince && changed == *fNothingSince) return std::nullopt;
  fNothingSince.reset();
  const bool settled = changed < fs::file_time_type::clock::now() - std::chrono::seconds(1);
  fs::directory_iterator it(aBatchPath, ec);
  if (ec) return std::nullopt;
  std::set<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        !SameTextAscii(std::string_view(name).substr(name.size() - 4), ".csv"))
      continue;
    // Anything else of that name is taken, so that what cannot be read ends in "bad/" instead of lingering.
    std::error_code typeError;
    if (!it->is_directory(typeError)) names.insert(name);
  }
  // Forget the remembered files that have gone meanwhile, so the memory stays as small as the folder.
  std::erase_if(fStuck, [&](const std::string& name) { return names.count(name) == 0; });
  for (const auto& name : names)  // the upload time in the name makes name order the upload order
    if (fStuck.count(name) == 0) return fs::path(aBatchPath) / name;
  if (settled) fNothingSince = changed;
  return std::nullopt;
}

bool TVaskKestroQueuedDataImport::Import(const fs::path& aFile, const TOptions& aOptions) {
  const std::string file = aFile.filename().string();
  const std::string what = " - Process Queued Data: ";
  auto& database = *TVaskKestroServiceRegistry::Database;
  // The log waits in the queue while the database is away: the flush of the readings would wait for it, and
  // polling with it.
  if (database.Away()) return false;

  // The log is read twice, one line at a time: first for its period and the points it has rows of, then, in
  // the transaction, for its rows; a log of any size costs the memory of one line.
  using TExtractor = TVaskKestroControllerDataExtractor;
  struct TPoint {
    std::string unit;  // of its last row
    std::size_t rows = 0;
  };
  TExtractor::TItemsDataRaw period;
  std::map<std::string, TPoint> points;  // by uid: a model's log has a few dozen
  std::size_t rowCount = 0;
  // A file that cannot be read would otherwise stay first in the queue and hold up every later cycle.
  try {
    TExtractor::ReadDataLog(aFile.string(), fController.Name(),
                            [&](TDateTime aTs, std::vector<TVaskKestroItemDataFlat>& aRows) {
                              period.Cover(aTs);
                              rowCount += aRows.size();
                              for (const auto& row : aRows) {
                                TPoint& point = points[row.uid];
                                point.unit = row.unt;
                                ++point.rows;
                              }
                            });
  } catch (const std::exception& e) {
    Log(what + "Unexpected error " + file + "! " + e.what());
    Reject(aFile, aOptions.batchPath);
    return true;
  }
  if (rowCount == 0) {
    Log(what + "No data " + file + "!");
    Reject(aFile, aOptions.batchPath);
    return true;
  }

  std::map<std::string, std::int32_t> itemIDs;
  fController.GetItemsMapUID2ToID(itemIDs, true);
  if (itemIDs.empty()) {
    Log(what + "No active items " + file + "!");
    Reject(aFile, aOptions.batchPath);
    return true;
  }

  const int shift = fController.TimeZoneOwn() ? fController.TimeZone() : LocalUtcOffsetMinutes(NowUTC());
  const auto start = std::chrono::steady_clock::now();

  std::map<std::string, std::string> units;  // the last row of a point gives its unit
  std::size_t inserts = 0;
  for (const auto& [uid, point] : points) {
    if (itemIDs.count(uid) == 0) continue;  // points without an item, inactive items
    units[uid] = point.unit;
    inserts += point.rows;
  }
  if (inserts == 0) {
    Log(what + "No data to insert " + file + "!");
    Reject(aFile, aOptions.batchPath);
    return true;
  }

  // Polled readings of the period still queued would otherwise land after the delete and stay beside the log's.
  if (TVaskKestroReadingsWriter* writer = TVaskKestroDeviceSlots::ReadingsWriter.get()) writer->Flush();
  auto query = database.CreateQuery();
  try {
    TFbTransaction transaction(query->Connection());
    query->SetSQL(DeleteRangeSQL);
    query->SetParam("ctr_id", static_cast<std::int64_t>(fController.ID()));
    query->SetParam("ts_from", StoredTS(period.tsmin, shift));
    query->SetParam("ts_to", StoredTS(period.tsmax, shift));
    query->Execute();

    // Prepared once, executed per row inside the one transaction.
    query->SetSQL(InsertRowSQL);
    TExtractor::ReadDataLog(aFile.string(), fController.Name(),
                            [&](TDateTime, std::vector<TVaskKestroItemDataFlat>& aRows) {
                              for (const auto& row : aRows) {
                                const auto id = itemIDs.find(row.uid);
                                if (id == itemIDs.end()) continue;
                                query->SetParam("item_id", static_cast<std::int64_t>(id->second));
                                query->SetParam("seq", row.seq);
                                query->SetParam("val", row.val);
                                query->SetParam("val_bin", row.val_bin);
                                query->SetParam("unt", row.unt);
                                query->SetParam("mlt", row.mlt);
                                query->SetParam("offset", row.offset);
                                query->SetParam("pulse_width", row.pulse_width);
                                query->SetParam("ctrl", row.ctrl);
                                query->SetParam("alarm", row.alarm);
                                query->SetParam("alarm_state", row.alarm_state);
                                query->SetParam("min", row.min);
                                query->SetParam("max", row.max);
                                query->SetParam("hys", row.hys);
                                query->SetParam("ts", StoredTS(row.ts, shift));
                                query->Execute();
                              }
                            });
    transaction.Commit();
  } catch (const std::exception& e) {
    database.FreeQuery(std::move(query));
    Log(what + "Unexpected error " + file + "! " + e.what());
    Reject(aFile, aOptions.batchPath);
    return true;
  }
  database.FreeQuery(std::move(query));

  std::error_code ec;
  std::string error;
  if (aOptions.keepProcessed) {
    if (!MoveTo(aFile, aOptions.batchPath, "done", true, error)) {
      Log(what + "Can't move processed file " + file + "! " + error);
      fStuck.insert(file);
      return true;
    }
  } else if (fs::remove(aFile, ec); ec) {
    Log(what + "Can't delete processed file " + file + "! " + std::to_string(ec.value()));
    fStuck.insert(file);
    return true;
  }

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  if (seconds.count() > 2)
    Log(" - Large amount of data loaded! " + std::to_string(rowCount) + " records for ~" +
            std::to_string(seconds.count()) + " seconds.",
        true);

  fController.SetItemsDimension(units);
  return true;
}

bool TVaskKestroQueuedDataImport::MoveTo(const fs::path& aFile, const std::string& aBatchPath, const char* aSubFolder,
                                         bool aReplace, std::string& aError) {
  std::error_code ec;
  bool moved;
  if (aReplace) {
    fs::rename(aFile, fs::path(aBatchPath) / aSubFolder / aFile.filename(), ec);
    moved = !ec;
  } else {
    moved =
        !MoveFileUnique(aFile, fs::path(aBatchPath) / aSubFolder, aFile.stem().string(), aFile.extension().string(), ec)
             .empty();
  }
  aError = std::to_string(ec.value());
  return moved;
}

void TVaskKestroQueuedDataImport::Reject(const fs::path& aFile, const std::string& aBatchPath) {
  // A rejected log may be the only copy of its readings: one of the same name already there (an upload in the
  // same second as one taken before it) is kept, and this one gets a suffix.
  std::string error;
  if (MoveTo(aFile, aBatchPath, "bad", false, error)) return;
  const std::string file = aFile.filename().string();
  Log(" - Process Queued Data: Move bad CSV failed " + file + "! " + error);
  fStuck.insert(file);
}

void TVaskKestroQueuedDataImport::Log(const std::string& aText, bool aInfo) {
  TVaskKestroShortcut::SystemLog(
      "Controller [" + std::to_string(fController.ID()) + "] " + fController.DisplayName() + aText, true,
      aInfo ? llInfo : llError);
}
