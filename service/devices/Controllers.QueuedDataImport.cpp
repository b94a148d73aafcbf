#include "devices/Controllers.QueuedDataImport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Controllers.DataExtractor.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ItemsDataTurn.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

// Only the readings of one item between two of its log rows are replaced: a point the log has no value of
// keeps what was pushed, and a reading outside the log's lines stays.
constexpr const char* DeleteItemRangeSQL =
    "DELETE FROM t_items_data WHERE f_item_id = :item_id AND f_ts >= :ts_from AND f_ts <= :ts_to";

constexpr TDateTime MinutesPerDay = 24 * 60;
// As long as the readings writer waits for its turn: a deletion of items in progress ends within it, and a log
// that waited longer stays queued.
constexpr std::chrono::seconds ImportTurnWait{10};
// How long rows that another transaction holds are waited for while the import holds its turn.
constexpr std::chrono::seconds TurnHeldRowWait{1};
// A device whose clock lost its time starts again in 2000 (or 1970); none of its readings is that old.
const TDateTime EarliestPlausibleClock = EncodeDate(2010, 1, 1);
// A clock some days ahead is a wrong zone or a clock set by hand; one a month ahead lost its date.
constexpr TDateTime LatestPlausibleAhead = 31;
// Two lines further apart than this are not one stretch of logging: the readings between them stay.
constexpr TDateTime LongestLineGap = 1.0 / 24;

// When the log was written into the queue, in UTC: none of its lines is later.
TDateTime UploadTime(const fs::path& aFile) {
  std::error_code ec;
  const auto written = fs::last_write_time(aFile, ec);
  if (ec) return NowUTC();
  return DateTimeFromTimePoint(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)),
      false);
}

// The line time as the device wrote it, so that the line can be found in the file.
std::string LineTime(TDateTime aTs) { return FormatDateTime("dd.mm.yyyy,hh:nn:ss", aTs); }

// The database's message is a line per detail ("Dynamic SQL Error", "-SQL error code = -303", ...): the cause
// is in the last ones, which a log line cut at its first line break would lose.
std::string OneLine(std::string_view aText) {
  std::string out;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '\n' && aText[i] != '\r') {
      out += aText[i];
      continue;
    }
    while (i + 1 < aText.size() && (aText[i + 1] == '\n' || aText[i + 1] == '\r' || aText[i + 1] == '-')) ++i;
    out += "; ";
  }
  return out;
}

// Devices write their logs in UTF-8 or in Latin-1 ("°" as one byte): a text that is not UTF-8 is Latin-1. A
// text longer than its column is cut to it, as a status document's is, and noted in aNotes.
void PrepareRow(TVaskKestroItemDataRecord& aRow, std::vector<TVaskKestroControllerDataExtractor::TNote>& aNotes) {
  for (std::size_t i = 0; i < TVaskKestroItemDataRecord::FieldCount; ++i) {
    std::string& text = aRow.Text(static_cast<TVaskKestroItemDataRecord::TField>(i));
    if (!IsValidUtf8(text)) text = RepairUtf8(text);
  }
  TVaskKestroControllerDataExtractor::CutToColumns(aRow, aNotes);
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

std::string TVaskKestroQueuedDataImport::Refusal(const std::string& aFileName, const std::string& aDeviceName) {
  struct TReading {};
  std::size_t lines = 0;
  try {
    TVaskKestroControllerDataExtractor::ReadDataLog(aFileName, aDeviceName,
                                                    [&](TDateTime, std::vector<TVaskKestroItemDataRecord>& aRows) {
                                                      ++lines;
                                                      if (!aRows.empty()) throw TReading();
                                                    });
  } catch (const TReading&) {
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
  // A firmware with fewer channels than the model's log writes shorter lines, which the model's reader skips.
  if (lines == 0) return "no line of it has the fields and the time of a data line of a " + aDeviceName + " log";
  return "none of its " + std::to_string(lines) + " data lines holds a reading";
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

  // A device with a zone of its own logs in it; else in this machine's, whose offset may differ between the lines
  // (summer time) and now. The hour the autumn change repeats is told apart by the order of the lines and the
  // time of the upload, once every line is known; both reads of the log then give each line the same time.
  const bool ownZone = fController.TimeZoneOwn();
  const TDateTime zone = fController.TimeZone() / MinutesPerDay;
  const TDateTime latest = NowUTC() + LatestPlausibleAhead;
  // Whether the line's clock is plausible, judged by its later reading in the repeated hour.
  const auto plausible = [&](TDateTime aLocal) {
    const TDateTime at = ownZone ? aLocal - zone : UtcTimesOfLocal(aLocal).second;
    return at >= EarliestPlausibleClock && at <= latest;
  };
  std::vector<TDateTime> lineTimes;  // of the plausible lines in file order: wall times, then UTC

  // The log is read twice, one line at a time: first for its lines' times and the points each line has rows
  // of, then, in the transaction, for its rows; a log costs the memory of one line and a few bytes per line.
  using TExtractor = TVaskKestroControllerDataExtractor;
  struct TPoint {
    std::string unit;  // of its last row
    std::size_t rows = 0;
    std::size_t index = 0;  // in a line's set of points
  };
  struct TLine {
    TDateTime ts;          // UTC
    std::uint32_t points;  // index of its set of points: the lines of a log have a handful of different ones
  };
  std::map<std::string, TPoint> points;  // by uid: a model's log has a few dozen
  std::vector<std::vector<bool>> pointSets;
  std::map<std::vector<bool>, std::uint32_t> pointSetIndex;
  std::vector<TLine> lines;
  std::size_t rowCount = 0, wrongClocks = 0;
  TDateTime firstWrongClock = 0;
  std::vector<bool> linePoints;
  std::vector<TExtractor::TNote> notes;
  std::map<std::string, TExtractor::TNote> cutTexts;  // the first cut text of each point's field
  // A file that cannot be read would otherwise stay first in the queue and hold up every later cycle.
  try {
    TExtractor::ReadDataLog(
        aFile.string(), fController.Name(), [&](TDateTime aTs, std::vector<TVaskKestroItemDataRecord>& aRows) {
          if (!plausible(aTs)) {
            if (wrongClocks++ == 0) firstWrongClock = aTs;
            return;
          }
          lineTimes.push_back(aTs);
          rowCount += aRows.size();
          linePoints.assign(points.size(), false);
          for (auto& row : aRows) {
            PrepareRow(row, notes);
            for (auto& note : notes) cutTexts.try_emplace(note.element, std::move(note));
            notes.clear();
            auto [it, added] = points.try_emplace(row.UID2());
            TPoint& point = it->second;
            if (added) {
              point.index = points.size() - 1;
              linePoints.resize(points.size(), false);
            }
            point.unit = row.Dimension();
            ++point.rows;
            linePoints[point.index] = true;
          }
          const auto set = pointSetIndex.try_emplace(linePoints, static_cast<std::uint32_t>(pointSets.size()));
          if (set.second) pointSets.push_back(linePoints);
          lines.push_back({aTs, set.first->second});
        });
    if (ownZone)
      for (TDateTime& at : lineTimes) at -= zone;
    else
      lineTimes = UtcTimesOfLocalLines(lineTimes, UploadTime(aFile));
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].ts = lineTimes[i];
  } catch (const std::exception& e) {
    Log(what + "Unexpected error " + file + "! " + e.what());
    Reject(aFile, aOptions.batchPath);
    return true;
  }
  // Once per point and field: a unit too long is on every line.
  for (const auto& [element, note] : cutTexts)
    Log(what + "a text of the data log " + file + " is longer than its column! " + note.Text(), llWarning);
  if (wrongClocks > 0)
    Log(what + "Skipped " + std::to_string(wrongClocks) + " line(s) of " + file +
        " whose clock is wrong, the first at " + LineTime(firstWrongClock) + "!");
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

  const auto start = std::chrono::steady_clock::now();

  std::map<std::string, std::string> units;  // the last row of a point gives its unit
  std::size_t inserts = 0;
  // The stretches of lines, in the order of their true times, that each imported point has a row on every line
  // of: its stored readings there are what the log replaces.
  struct TRange {
    std::int32_t itemID;
    TDateTime from, to;
  };
  std::vector<TRange> ranges;
  std::stable_sort(lines.begin(), lines.end(), [](const TLine& a, const TLine& b) { return a.ts < b.ts; });
  for (const auto& [uid, point] : points) {
    const auto id = itemIDs.find(uid);
    if (id == itemIDs.end()) continue;  // points without an item, inactive items
    units[uid] = point.unit;
    inserts += point.rows;
    std::optional<TRange> open;
    for (const TLine& line : lines) {
      const std::vector<bool>& set = pointSets[line.points];
      const bool has = point.index < set.size() && set[point.index];
      if (has && open && line.ts - open->to <= LongestLineGap) {
        open->to = line.ts;
        continue;
      }
      if (open) ranges.push_back(*open);
      open.reset();
      if (has) open = TRange{id->second, line.ts, line.ts};
    }
    if (open) ranges.push_back(*open);
  }
  if (inserts == 0) {
    Log(what + "No data to insert " + file + "!");
    Reject(aFile, aOptions.batchPath);
    return true;
  }

  // Polled readings of the period still queued would otherwise land after the delete and stay beside the log's.
  TVaskKestroReadingsWriter* const writer = TVaskKestroDeviceSlots::ReadingsWriter.get();
  if (writer) writer->Flush();
  auto query = database.CreateQuery(TVaskKestroDatabase::TWork::Import);
  std::string failedAt;  // the line and point being stored when the database failed
  // The rows the database refused, by point: an item deleted since the map was taken refuses every row of it.
  struct TDropped {
    std::size_t rows = 0;
    std::string why;  // the first refusal
    bool gone = false;
  };
  std::map<std::string, TDropped> dropped;
  try {
    // The turn against deletions of items first: a deletion then waits for the import, or the import for the
    // deletion and then finds the item gone, instead of each waiting for the other's rows. Held apart from the
    // import's transaction and released after it, as the readings writer holds its turns.
    // Where each attachment caches its own pages, the import takes its turn at the table with the writer's lanes,
    // the way they take theirs with each other: inserting side by side, each would hand the table's pages to the
    // other through the disk, and both would crawl. Taken first, as the writer takes it.
    std::optional<TVaskKestroReadingsWriter::TTableTurn::THold> table;
    TVaskKestroItemsDataTurn turn(database, ImportTurnWait);
    const TVaskKestroItemsDataTurn::THold hold(turn);
    const auto deleteRanges = [&] {
      query->SetSQL(DeleteItemRangeSQL);
      for (const TRange& range : ranges) {
        query->SetParam("item_id", static_cast<std::int64_t>(range.itemID));
        query->SetParam("ts_from", FormatDBTimestamp(range.from));
        query->SetParam("ts_to", FormatDBTimestamp(range.to));
        query->Execute();
      }
    };
    // Rows of the period that a client's transaction holds are not waited for with the turn held: every deletion
    // of items, of any controller, would wait behind the import for as long as the client keeps them. Met with the
    // turn, they are waited for once without it (the wait rolled back), and then the turn is taken again.
    std::optional<TFbTransaction> transaction;
    for (bool waited = false;;) {
      table.emplace(writer);
      transaction.emplace(query->Connection(), TurnHeldRowWait);
      turn.Take(TVaskKestroItemsDataTurn::TKind::Slot, query->SharedConnection());
      try {
        deleteRanges();
        break;
      } catch (const EFbError& e) {
        if (waited || e.Unavailable() || !e.Conflict()) throw;
      }
      transaction.reset();
      turn.Release();
      table.reset();
      waited = true;
      TFbTransaction wait(query->Connection());
      deleteRanges();
    }

    // Prepared once, executed for blocks of rows inside the one transaction (the engine's cost per statement
    // outweighs a single row's, and the turn is held for as short a while); uploaded text reaches the table only
    // as bound values. A row the database refuses costs only itself: a failed statement leaves the transaction
    // usable, and a block that failed is stored again row by row.
    using TWriter = TVaskKestroReadingsWriter;
    const TWriter::TStatement statement = TWriter::BuildStatement(TWriter::TSource::DataLog);
    query->SetSQL(statement.sql);
    constexpr std::size_t BlockRows = TWriter::BlockSizes[0];
    TFbQuery block(query->SharedConnection());
    block.SetSQL(TWriter::BlockSQL(statement, BlockRows));
    struct TPending {
      TWriter::TRow row;
      std::string uid;
      std::string line;  // "line <its time>, <uid>: " for the log
    };
    std::vector<TPending> pending;
    bool firstRow = true;
    const auto stored = [&] {
      if (AfterFirstRowForTest && std::exchange(firstRow, false)) AfterFirstRowForTest();
    };
    const auto gone = [&](const std::string& aUID) {
      const auto it = dropped.find(aUID);
      return it != dropped.end() && it->second.gone;
    };
    // No refusal of a row: the database away, a statement past its deadline or a concurrent change.
    const auto fault = [](const std::exception& e) {
      const auto* fb = dynamic_cast<const EFbError*>(&e);
      return fb == nullptr || fb->Unavailable() || fb->Conflict();
    };
    const auto refused = [&](const std::exception& e, const std::string& aUID) {
      if (fault(e)) throw;
      const auto& fb = dynamic_cast<const EFbError&>(e);
      TDropped& drop = dropped[aUID];
      if (drop.rows++ == 0) drop.why = OneLine(e.what());
      drop.gone = fb.UserException() == "E_NO_ITEM";
    };
    const auto storePending = [&] {
      if (pending.size() == BlockRows &&
          std::none_of(pending.begin(), pending.end(), [&](const TPending& p) { return gone(p.uid); })) {
        failedAt = pending.front().line;
        const int columns = static_cast<int>(statement.columns.size());
        for (std::size_t r = 0; r < BlockRows; ++r)
          TWriter::BindRow(statement, block, pending[r].row, static_cast<int>(r) * columns);
        try {
          block.Execute();
          stored();
          pending.clear();
          failedAt.clear();
          return;
        } catch (const std::exception& e) {
          if (fault(e)) throw;
        }
      }
      for (const TPending& p : pending) {
        if (gone(p.uid)) {
          ++dropped[p.uid].rows;
          continue;
        }
        failedAt = p.line;
        TWriter::BindRow(statement, *query, p.row);
        try {
          query->Execute();
          stored();
        } catch (const std::exception& e) {
          refused(e, p.uid);
        }
      }
      pending.clear();
      failedAt.clear();
    };
    std::size_t line = 0;
    TExtractor::ReadDataLog(
        aFile.string(), fController.Name(), [&](TDateTime aTs, std::vector<TVaskKestroItemDataRecord>& aRows) {
          if (!plausible(aTs) || line == lineTimes.size()) return;
          const std::string ts = FormatDBTimestamp(lineTimes[line++]);
          for (auto& row : aRows) {
            const auto id = itemIDs.find(row.UID2());
            if (id == itemIDs.end()) continue;
            if (gone(id->first)) {
              ++dropped[id->first].rows;
              continue;
            }
            PrepareRow(row, notes);
            notes.clear();
            row.SetItemID(std::to_string(id->second));
            row.Set(TVaskKestroItemDataRecord::fdTS, ts);
            pending.push_back(
                {TWriter::RowOf(statement, row), id->first, "line " + LineTime(aTs) + ", " + id->first + ": "});
            if (pending.size() == BlockRows) storePending();
          }
        });
    storePending();
    transaction->Commit();
  } catch (const std::exception& e) {
    database.FreeQuery(std::move(query));
    // The database away, the statement past its deadline or a concurrent change: the log is as good as it was,
    // and the device will not send it again. It stays queued and is imported again whole, which replaces what
    // a commit whose answer was lost may have stored.
    const auto* fb = dynamic_cast<const EFbError*>(&e);
    if (FbUnavailable(e) || (fb != nullptr && fb->Conflict())) {
      if (FbUnavailable(e)) database.TellUnavailable();
      Log(what + "The database did not complete the import of " + file + "; it stays queued! " + failedAt +
          OneLine(e.what()));
      return false;
    }
    Log(what + "Unexpected error " + file + "! " + failedAt + OneLine(e.what()));
    Reject(aFile, aOptions.batchPath);
    return true;
  }
  database.FreeQuery(std::move(query));
  for (const auto& [uid, refused] : dropped) {
    Log(what + std::to_string(refused.rows) + " row(s) of " + uid + " in " + file + " were dropped! " + refused.why,
        llWarning);
    if (refused.gone) units.erase(uid);
  }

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
        llInfo);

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

void TVaskKestroQueuedDataImport::Log(const std::string& aText, TLogLevel aLevel) {
  TVaskKestroShortcut::SystemLog(
      "Controller [" + std::to_string(fController.ID()) + "] " + fController.DisplayName() + aText, true, aLevel);
}
