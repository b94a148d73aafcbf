#include "devices/Classes.ReadingsWriter.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Models.Base.h"
#include "resources/Models.ItemData.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

namespace {

// A store-back's transaction given up for the end: its rows stay in their files.
struct TAbandoned {};

}  // namespace

TVaskKestroReadingsWriter::TStatement TVaskKestroReadingsWriter::BuildStatement(TSource aSource) {
  auto& directory = *TVaskKestroServiceRegistry::ModelPropsDirectory;
  // A reading registers its layout, which the writer may need before any collection built one.
  TVaskKestroModel::New<TVaskKestroItemData>(directory);
  // Each field bound as its column's type: the item and the time as what their columns hold, so that the engine
  // parses nothing per row.
  using Record = TVaskKestroItemDataRecord;
  TStatement statement;
  for (std::size_t i = 0; i < Record::FieldCount; ++i) {
    const Record::TFieldInfo& field = Record::Fields[i];
    if (!field.inserted) continue;
    statement.fields.push_back(static_cast<Record::TField>(i));
    statement.props.emplace_back(field.name);
    statement.kinds.push_back(field.kind);
    statement.columns.emplace_back(field.column);
  }
  statement.valueOf = statement.PlaceOf(Record::fdValue).value_or(statement.fields.size());
  statement.kinds.push_back(TFbFieldKind::Float);
  statement.columns.emplace_back("f_value_num");
  statement.table = directory.GetDBTableName("itemsdata");
  std::string values;
  statement.sql = "INSERT INTO " + statement.table + " (";
  for (std::size_t i = 0; i < statement.columns.size(); ++i) {
    statement.sql += (i ? ", " : "") + statement.columns[i];
    values += std::string(i ? ", " : "") + "?";
  }
  if (aSource == TSource::DataLog) {
    statement.fixedColumns = ", f_log_type";
    statement.fixedValues = ", 1";
    statement.emptyIsNull = false;
  }
  statement.sql += statement.fixedColumns + ") VALUES (" + values + statement.fixedValues + ")";
  return statement;
}

std::optional<std::size_t> TVaskKestroReadingsWriter::TStatement::PlaceOf(
    TVaskKestroItemDataRecord::TField aField) const {
  const auto it = std::find(fields.begin(), fields.end(), aField);
  if (it == fields.end()) return std::nullopt;
  return static_cast<std::size_t>(it - fields.begin());
}

std::string TVaskKestroReadingsWriter::BlockSQL(const TStatement& aStatement, std::size_t aRows) {
  // An integer goes in as BIGINT, so that the INSERT converts it to its column as the single-row INSERT does,
  // refusing a value the column cannot hold; 64 characters hold the text of every text column (the widest is
  // VARCHAR(64)).
  const auto type = [](TFbFieldKind aKind) {
    return aKind == TFbFieldKind::Integer     ? " BIGINT = ?"
           : aKind == TFbFieldKind::Timestamp ? " TIMESTAMP = ?"
           : aKind == TFbFieldKind::Float     ? " DOUBLE PRECISION = ?"
                                              : " VARCHAR(64) = ?";
  };
  std::string columns;
  for (std::size_t c = 0; c < aStatement.columns.size(); ++c) columns += (c ? ", " : "") + aStatement.columns[c];
  std::string inputs, body;
  for (std::size_t r = 0; r < aRows; ++r) {
    body += "INSERT INTO " + aStatement.table + " (" + columns + aStatement.fixedColumns + ") VALUES (";
    for (std::size_t c = 0; c < aStatement.columns.size(); ++c) {
      const std::string name = "P" + std::to_string(r * aStatement.columns.size() + c);
      inputs += std::string(inputs.empty() ? "" : ", ") + name + type(aStatement.kinds[c]);
      body += std::string(c ? ", " : "") + ":" + name;
    }
    body += aStatement.fixedValues + ");\n";
  }
  return "EXECUTE BLOCK (" + inputs + ") AS BEGIN\n" + body + "END";
}

TVaskKestroReadingsWriter::TRow TVaskKestroReadingsWriter::RowOf(const TStatement& aStatement,
                                                                 const TVaskKestroItemDataRecord& aReading) {
  TRow row;
  row.reserve(aStatement.props.size());
  for (const TVaskKestroItemDataRecord::TField field : aStatement.fields) row.push_back(aReading.Text(field));
  if (const auto& number = aReading.UncutValueNumber()) row.push_back(*number);
  return row;
}

void TVaskKestroReadingsWriter::BindRow(const TStatement& aStatement, TFbQuery& aQuery, const TRow& aRow, int aFirst) {
  const std::size_t fields = std::min(aRow.size(), aStatement.fields.size());
  for (std::size_t i = 0; i < fields; ++i) {
    const int position = aFirst + static_cast<int>(i);
    const std::string& text = aRow[i];
    if (text.empty() && aStatement.emptyIsNull) {
      aQuery.SetParamNull(position);
      continue;
    }
    switch (aStatement.kinds[i]) {
      case TFbFieldKind::Integer: {
        std::int64_t value;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) {
          aQuery.SetParam(position, value);
          continue;
        }
        break;
      }
      case TFbFieldKind::Timestamp: {
        TDateTime value;
        if (TryParseCanonicalDBTimestamp(text, value)) {
          aQuery.SetParamTimestamp(position, value);
          continue;
        }
        break;
      }
      default: break;
    }
    aQuery.SetParam(position, text);
  }
  const int number = aFirst + static_cast<int>(fields);
  // A value cut to its column carries the number of its whole text after the fields.
  const std::size_t numberOf = aRow.size() > fields ? fields : aStatement.valueOf;
  const auto value = numberOf < aRow.size() ? ReadNumber(aRow[numberOf]) : std::nullopt;
  if (value)
    aQuery.SetParamDouble(number, *value);
  else
    aQuery.SetParamNull(number);
}

TVaskKestroReadingsWriter::TVaskKestroReadingsWriter(TVaskKestroDatabase& aDatabase)
    : TVaskKestroReadingsWriter(aDatabase, TOptions{}) {}

TVaskKestroReadingsWriter::TVaskKestroReadingsWriter(TVaskKestroDatabase& aDatabase, TOptions aOptions)
    : fDatabase(aDatabase),
      fOptions(aOptions),
      fStatement(BuildStatement()),
      fLanes(std::max<std::size_t>(1, aOptions.threads)) {
  fOptions.spoolFileRows = std::max<std::size_t>(1, fOptions.spoolFileRows);
  const std::size_t most = fOptions.blockRows > 0    ? fOptions.blockRows
                           : aDatabase.OverNetwork() ? NetworkBlockRows
                                                     : BlockSizes[0];
  for (const std::size_t size : {most, BlockSizes[0], std::size_t{1}})
    if (size <= most && (fBlockSizes.empty() || size < fBlockSizes.back())) fBlockSizes.push_back(size);
  if (!fOptions.spool.empty()) {
    fSpool = std::make_unique<TVaskKestroReadingsSpool>(
        TVaskKestroReadingsSpool::TOptions{fOptions.spool, fOptions.spoolMaxBytes, fOptions.spoolFreeFloor},
        fStatement.props);
    if (!fSpool->Usable()) {
      TVaskKestroShortcut::SystemLog("ReadingsWriter: no spool: " + fSpool->Refusal() +
                                         "; readings that the database cannot take wait in memory only",
                                     true, llError);
    } else if (auto files = fSpool->Files(); !files.empty()) {
      // Command statuses before anything loads the commands of the controllers: they find them stored.
      std::erase_if(files, [&](const std::filesystem::path& file) {
        TVaskKestroReadingsSpool::TContent content;
        std::uint64_t held = 0;
        std::string why;
        if (fSpool->Read(file, content, held, why) != TVaskKestroReadingsSpool::TRead::Whole || !content.rows.empty() ||
            !StoreStatuses(content.statuses))
          return false;
        fSpool->Remove(file);
        fRestoredStatuses += content.statuses.size();
        return true;
      });
      if (fRestoredStatuses > 0)
        TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(fRestoredStatuses) +
                                           " command statuses came back from the spool and are stored",
                                       true, llInfo);
      fRestoredStatuses = 0;
    }
    if (const auto files = fSpool->Usable() ? fSpool->Files() : std::vector<std::filesystem::path>{}; !files.empty()) {
      fSpoolWaiting = true;
      TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(files.size()) + " spool files (" +
                                         std::to_string(fSpool->Bytes() / 1024) + " KB) wait to be stored",
                                     true, llInfo);
    }
  }
  for (TLane& lane : fLanes) fThreads.emplace_back([this, &lane](std::stop_token stop) { Execute(stop, lane); });
  if (fSpool) fSpillThread = std::jthread([this](std::stop_token stop) { Spill(stop); });
  if (Spools()) fRestoreThread = std::jthread([this](std::stop_token stop) { Restoring(stop); });
}

TVaskKestroReadingsWriter::~TVaskKestroReadingsWriter() {
  // The threads write what is still queued while the database takes it, up to EndBy; the rest goes to the spool.
  fRestoreThread.request_stop();
  for (auto& thread : fThreads) thread.request_stop();
  for (auto& thread : fThreads)
    if (thread.joinable()) thread.join();
  if (fRestoreThread.joinable()) fRestoreThread.join();
  if (fSpillThread.joinable()) {
    fSpillThread.request_stop();
    fSpillThread.join();
  }
  std::vector<TRow> left;
  std::vector<std::string> statuses;
  {
    std::lock_guard lock(fLock);
    left.assign(std::make_move_iterator(fQueue.begin()), std::make_move_iterator(fQueue.end()));
    fQueue.clear();
    statuses.swap(fStatuses);
  }
  KeepAtEnd(left);
  if (!statuses.empty()) {
    std::string why = fSpool ? fSpool->Refusal() : "no spool";
    TVaskKestroReadingsSpool::TContent content;
    content.statuses = std::move(statuses);
    if (Spools() && fSpool->Write(content, why))
      TVaskKestroShortcut::SystemLog(
          "ReadingsWriter: " + std::to_string(content.statuses.size()) + " command statuses went to the spool", true,
          llInfo);
    else
      TVaskKestroShortcut::SystemLog(
          "ReadingsWriter: " + std::to_string(content.statuses.size()) + " command statuses are lost: " + why, true,
          llError);
  }
  const TSpoolCounts counts = SpoolCounts();
  if (counts.atEnd > 0)
    TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(counts.atEnd) +
                                       " readings went to the spool at the end; the next start stores them",
                                   true, llInfo);
  const auto free = [this](TLane& aLane) {
    aLane.blocks.clear();
    aLane.turn.reset();
    fDatabase.FreeQuery(std::move(aLane.query));
  };
  for (TLane& lane : fLanes) free(lane);
  free(fRestoreLane);
}

void TVaskKestroReadingsWriter::EndBy(std::chrono::steady_clock::time_point aWhen) {
  fEndBy = aWhen.time_since_epoch().count();
  // The end is the new rows': the files are safe where they are, and the next start stores them.
  fRestoreThread.request_stop();
  fWake.notify_all();
}

void TVaskKestroReadingsWriter::KeepStatuses(std::vector<std::string> aStatuses) {
  std::lock_guard lock(fLock);
  std::move(aStatuses.begin(), aStatuses.end(), std::back_inserter(fStatuses));
}

TVaskKestroReadingsWriter::TSpoolCounts TVaskKestroReadingsWriter::SpoolCounts() const {
  std::lock_guard lock(fLock);
  return fCounts;
}

bool TVaskKestroReadingsWriter::SpoolWaiting() const {
  std::lock_guard lock(fLock);
  return fSpoolWaiting || !fOverflow.empty() || fSpilling;
}

bool TVaskKestroReadingsWriter::SpillsLocked() const { return Spools() && !fSpoolRefuses; }

void TVaskKestroReadingsWriter::PushLocked(std::vector<TRow>& aRows) {
  if (fQueue.empty()) fFirstQueued = std::chrono::steady_clock::now();
  for (TRow& row : aRows) fQueue.push_back(std::move(row));
  fEnqueued += aRows.size();
  aRows.clear();
  fWake.notify_all();
  // Waiting workers are woken one at a time, each passing on what room is left: thousands of them woken at
  // once for a few places would only keep the kernel busy.
  if (fQueue.size() < fOptions.capacity) fRoom.notify_one();
}

bool TVaskKestroReadingsWriter::Enqueue(std::vector<TRow>&& aRows) {
  if (aRows.empty()) return true;
  std::unique_lock lock(fLock);
  const auto room = [&] { return fQueue.empty() || fQueue.size() + aRows.size() <= fOptions.capacity; };
  // With the database away, a full queue hands the rows on to the spool instead of holding up polling, and so it
  // does while the spool is stored back (the new rows then wait their turn behind the files) and while another
  // writer has the table. Otherwise a database that merely lags slows the workers to its pace, as the spool would
  // only grow meanwhile.
  const auto overflowRoom = [&] {
    return (fUnavailable || fSpoolWaiting || fTableTurn.fOtherHolds) && SpillsLocked() &&
           fOverflow.size() < 2 * fOptions.spoolFileRows;
  };
  if (!fRoom.wait_for(lock, fOptions.enqueueTimeout, [&] { return room() || overflowRoom(); })) return false;
  if (room()) {
    PushLocked(aRows);
    return true;
  }
  // Numbered as taken now, done once in a file.
  fOverflowRuns.emplace_back(fTaken, aRows.size());
  fTaken += aRows.size();
  fEnqueued += aRows.size();
  for (TRow& row : aRows) fOverflow.push_back(std::move(row));
  aRows.clear();
  fSpillWake.notify_all();
  return true;
}

void TVaskKestroReadingsWriter::Spill(std::stop_token aStop) {
  pthread_setname_np(pthread_self(), "readings-spool");
  std::unique_lock lock(fLock);
  bool toldRefusal = false;
  for (;;) {
    fSpillWake.wait_for(lock, aStop, std::chrono::seconds{2},
                        [&] { return fOverflow.size() >= fOptions.spoolFileRows; });
    if (fOverflow.empty()) {
      if (aStop.stop_requested()) return;
      continue;
    }
    std::vector<TRow> rows(std::make_move_iterator(fOverflow.begin()), std::make_move_iterator(fOverflow.end()));
    fOverflow.clear();
    auto runs = std::move(fOverflowRuns);
    fOverflowRuns.clear();
    fSpilling = true;
    lock.unlock();
    std::size_t done = 0;
    std::string why;
    const bool written = SpoolRows(rows, done, why);
    lock.lock();
    fSpilling = false;
    for (const auto& [first, count] : runs) Finished(first, count);
    fStored.notify_all();
    fRoom.notify_all();
    fCounts.spilled += done;
    if (done > 0) {
      fSpoolWaiting = true;
      fWake.notify_all();
    }
    if (written) {
      toldRefusal = false;
      continue;
    }
    // Past the limit, the floor, or a disk that fails: the queue takes the rest and pushes back from now on.
    fSpoolRefuses = true;
    if (!std::exchange(toldRefusal, true))
      TVaskKestroShortcut::SystemLog(
          "ReadingsWriter: the spool takes no more readings (" + why + "); polling waits for the database to take them",
          true, llError);
    std::vector<TRow> rest(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(done)),
                           std::make_move_iterator(rows.end()));
    PushLocked(rest);
  }
}

bool TVaskKestroReadingsWriter::SpoolRows(std::vector<TRow>& aRows, std::size_t& aDone, std::string& aWhy) {
  aDone = 0;
  if (!Spools()) {
    aWhy = fSpool ? fSpool->Refusal() : "no spool";
    return false;
  }
  while (aDone < aRows.size()) {
    const std::size_t count = std::min(fOptions.spoolFileRows, aRows.size() - aDone);
    const auto from = aRows.begin() + static_cast<std::ptrdiff_t>(aDone);
    TVaskKestroReadingsSpool::TContent content;
    content.rows.assign(std::make_move_iterator(from),
                        std::make_move_iterator(from + static_cast<std::ptrdiff_t>(count)));
    if (!fSpool->Write(content, aWhy)) {
      std::move(content.rows.begin(), content.rows.end(), from);
      return false;
    }
    aDone += count;
  }
  return true;
}

void TVaskKestroReadingsWriter::KeepAtEnd(std::vector<TRow>& aRows) {
  if (aRows.empty()) return;
  std::size_t done = 0;
  std::string why;
  SpoolRows(aRows, done, why);
  std::lock_guard lock(fLock);
  fCounts.atEnd += done;
  if (done == aRows.size()) return;
  fCounts.dropped += aRows.size() - done;
  TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(aRows.size() - done) +
                                     " readings were dropped: the database is unavailable at the end and the spool "
                                     "cannot keep them: " +
                                     why,
                                 true, llError);
}

bool TVaskKestroReadingsWriter::StoreStatuses(const std::vector<std::string>& aStatuses) {
  if (aStatuses.empty()) return true;
  if (!fOptions.storeStatus) return false;
  for (const std::string& status : aStatuses)
    if (!fOptions.storeStatus(status)) return false;
  return true;
}

void TVaskKestroReadingsWriter::Restoring(std::stop_token aStop) {
  pthread_setname_np(pthread_self(), "spool-restore");
  std::chrono::milliseconds delay = fOptions.retryMin;
  std::unique_lock lock(fLock);
  for (;;) {
    fWake.wait(lock, aStop, [&] { return fSpoolWaiting; });
    if (aStop.stop_requested()) return;
    lock.unlock();
    bool stored = false;
    try {
      stored = Restore(fRestoreLane, aStop);
    } catch (const std::exception& e) {
      TVaskKestroShortcut::SystemLog(std::string("ReadingsWriter: storing the spool back failed: ") + e.what(), true,
                                     llError);
    }
    lock.lock();
    if (stored) {
      delay = fOptions.retryMin;
      continue;
    }
    // The database away: after a pause. (Files that wait for the next start have cleared fSpoolWaiting.)
    fWake.wait_for(lock, aStop, delay, [] { return false; });
    delay = std::min(delay * 2, fOptions.retryMax);
  }
}

bool TVaskKestroReadingsWriter::Restore(TLane& aLane, std::stop_token aStop) {
  const auto files = fSpool->Files();
  if (files.empty()) {
    ForgetRecords(aLane);
    std::lock_guard lock(fLock);
    // A file that the overflow wrote since the listing keeps the store-back going.
    if (!fSpool->Files().empty()) return true;
    fSpoolWaiting = false;
    fSpoolRefuses = false;
    if (fCounts.restored > 0 || fRestoredStatuses > 0)
      TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(fCounts.restored) + " readings and " +
                                         std::to_string(fRestoredStatuses) +
                                         " command statuses came back from the spool and are stored",
                                     true, llInfo);
    return true;
  }
  const auto waitForNextStart = [this] {
    std::lock_guard lock(fLock);
    fSpoolWaiting = false;
    return false;
  };
  const auto& file = files.front();
  const auto recorded = Recorded(aLane, file.filename().string());
  if (!recorded) return false;
  TVaskKestroReadingsSpool::TContent content;
  std::uint64_t held = 0;
  std::string why;
  const auto read = fSpool->Read(file, content, held, why);
  if (*recorded) {
    // Its rows were committed, but the file outlived that (a crash, or a removal that failed): it goes without
    // being stored again.
    if (!StoreStatuses(content.statuses)) return waitForNextStart();
    if (!(read == TVaskKestroReadingsSpool::TRead::Cut ? fSpool->MoveToBad(file) : fSpool->Remove(file)))
      return waitForNextStart();
    fForget.push_back(file.filename().string());
    TVaskKestroShortcut::SystemLog("ReadingsWriter: the spool file " + file.filename().string() + " (" +
                                       std::to_string(held) +
                                       " readings) was stored before; it is removed, not stored again",
                                   true, llWarning);
    return true;
  }
  // Whole files of readings alone are stored together, up to restoreRows in one transaction: an outage leaves
  // many small ones, and a commit per file would cost more than their rows.
  std::vector<std::filesystem::path> together{file};
  for (std::size_t next = 1; read == TVaskKestroReadingsSpool::TRead::Whole && content.statuses.empty() &&
                             next < files.size() && content.rows.size() < fOptions.restoreRows;
       ++next) {
    const auto nextRecorded = Recorded(aLane, files[next].filename().string());
    if (!nextRecorded || *nextRecorded) break;
    TVaskKestroReadingsSpool::TContent more;
    std::string whyNot;
    if (fSpool->Read(files[next], more, held, whyNot) != TVaskKestroReadingsSpool::TRead::Whole ||
        !more.statuses.empty())
      break;
    std::move(more.rows.begin(), more.rows.end(), std::back_inserter(content.rows));
    together.push_back(files[next]);
  }
  if (read == TVaskKestroReadingsSpool::TRead::Bad) {
    const bool moved = fSpool->MoveToBad(file);
    TVaskKestroShortcut::SystemLog("ReadingsWriter: the spool file " + file.filename().string() + " cannot be read (" +
                                       why + "); " + std::to_string(held) + " readings " +
                                       (moved ? "moved with it to bad/" : "stay in it, as it cannot be moved to bad/"),
                                   true, llError);
    return moved ? true : waitForNextStart();
  }
  SortByItem(content.rows);
  if (!content.rows.empty()) {
    for (const auto& stored : together) aLane.files.push_back(stored.filename().string());
    const std::size_t forgotten = fForget.size();  // their records go in the same transaction
    const bool written = Write(aLane, content.rows, aStop);
    aLane.files.clear();
    if (!written) return false;
    fForget.erase(fForget.begin(), fForget.begin() + static_cast<std::ptrdiff_t>(forgotten));
    fForgotOld = true;
  }
  if (!StoreStatuses(content.statuses)) return waitForNextStart();
  if (read == TVaskKestroReadingsSpool::TRead::Cut) {
    if (fSpool->MoveToBad(file) && !content.rows.empty()) fForget.push_back(file.filename().string());
    TVaskKestroShortcut::SystemLog("ReadingsWriter: the spool file " + file.filename().string() + " is " + why + "; " +
                                       std::to_string(content.rows.size()) +
                                       " readings are stored, the file moved to bad/",
                                   true, llError);
  } else {
    for (const auto& stored : together)
      if (fSpool->Remove(stored) && !content.rows.empty()) fForget.push_back(stored.filename().string());
  }
  std::lock_guard lock(fLock);
  fCounts.restored += content.rows.size();
  fRestoredStatuses += content.statuses.size();
  fSpoolRefuses = false;  // room again
  return true;
}

void TVaskKestroReadingsWriter::SortByItem(std::vector<TRow>& aRows) const {
  // Stored item by item, the index on item and time takes the rows page by page rather than one page per row
  // (about a sixth less time per row, bench/run-writer-bench --spool). Each reading keeps its own time.
  const auto place = fStatement.PlaceOf(TVaskKestroItemDataRecord::fdItemID);
  if (!place) return;
  const std::size_t column = *place;
  std::vector<std::pair<std::int64_t, std::size_t>> order;  // item, place
  order.reserve(aRows.size());
  for (std::size_t i = 0; i < aRows.size(); ++i) {
    std::int64_t item = std::numeric_limits<std::int64_t>::max();  // none or no number: last, as they came
    if (const TRow& row = aRows[i]; column < row.size())
      std::from_chars(row[column].data(), row[column].data() + row[column].size(), item);
    order.emplace_back(item, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<TRow> sorted;
  sorted.reserve(aRows.size());
  for (const auto& entry : order) sorted.push_back(std::move(aRows[entry.second]));
  aRows = std::move(sorted);
}

bool TVaskKestroReadingsWriter::IsRecorded(TLane& aLane, const std::string& aName) {
  TFbQuery probe(Query(aLane).SharedConnection());
  probe.SetSQL("SELECT COUNT(*) FROM t_stored_spool_files WHERE f_name = ?");
  probe.SetParam(0, aName);
  probe.Open();
  const bool found = !probe.Eof() && probe.AsString(0) != "0";
  probe.Close();
  return found;
}

std::optional<bool> TVaskKestroReadingsWriter::Recorded(TLane& aLane, const std::string& aName) {
  try {
    return IsRecorded(aLane, aName);
  } catch (const std::exception& e) {
    ResetQueries(aLane);  // the attachment may be the cause
    if (FbUnavailable(e)) {
      fDatabase.TellUnavailable();
    } else {
      TVaskKestroShortcut::SystemLog(
          "ReadingsWriter: the spool file " + aName + " cannot be looked up among those stored: " + e.what(), true,
          llError);
    }
    return std::nullopt;
  }
}

void TVaskKestroReadingsWriter::DeleteRecords(TLane& aLane) {
  TFbQuery forget(Query(aLane).SharedConnection());
  if (!fForgotOld) {
    // Left by a crash between a file's removal and the deletion of its record: no file of that name comes back.
    forget.SetSQL("DELETE FROM t_stored_spool_files WHERE f_stored < DATEADD(-30 DAY TO UTC_NOW())");
    forget.Execute();
  }
  forget.SetSQL("DELETE FROM t_stored_spool_files WHERE f_name = ?");
  for (const std::string& name : fForget) {
    forget.SetParam(0, name);
    forget.Execute();
  }
}

void TVaskKestroReadingsWriter::ForgetRecords(TLane& aLane) {
  if (fForget.empty() && fForgotOld) return;
  try {
    TFbTransaction transaction(Query(aLane).Connection());
    DeleteRecords(aLane);
    transaction.Commit();
    fForget.clear();
    fForgotOld = true;
  } catch (const std::exception&) {
    ResetQueries(aLane);  // tried again with the next files
  }
}

void TVaskKestroReadingsWriter::RecordFiles(TLane& aLane) {
  if (aLane.files.empty()) return;
  TFbQuery record(Query(aLane).SharedConnection());
  record.SetSQL("INSERT INTO t_stored_spool_files (f_name, f_stored) VALUES (?, UTC_NOW())");
  for (const std::string& name : aLane.files) {
    record.SetParam(0, name);
    record.Execute();
  }
  DeleteRecords(aLane);
}

void TVaskKestroReadingsWriter::Flush() {
  std::unique_lock lock(fLock);
  const std::uint64_t target = fEnqueued;
  if (fDone >= target) return;
  fFlushTo = std::max(fFlushTo, target);
  fWake.notify_all();
  fStored.wait(lock, [&] { return fDone >= target; });
}

void TVaskKestroReadingsWriter::Execute(std::stop_token aStop, TLane& aLane) {
  pthread_setname_np(pthread_self(), "readings-writer");
  using Clock = std::chrono::steady_clock;
  const auto pastEnd = [&] { return Clock::now().time_since_epoch().count() >= fEndBy.load(); };
  std::unique_lock lock(fLock);
  for (;;) {
    fWake.wait(lock, aStop, [&] { return !fQueue.empty(); });
    if (fQueue.empty()) {
      if (aStop.stop_requested()) return;  // nothing left
      continue;
    }
    const bool stopping = aStop.stop_requested();
    // At the end, once the database is away or the time is up, the rest goes to the spool as it is.
    if (stopping && Spools() && (fUnavailable || pastEnd())) {
      std::vector<TRow> rest(std::make_move_iterator(fQueue.begin()), std::make_move_iterator(fQueue.end()));
      fQueue.clear();
      const std::uint64_t first = fTaken;
      fTaken += rest.size();
      lock.unlock();
      KeepAtEnd(rest);
      lock.lock();
      Finished(first, rest.size());
      fStored.notify_all();
      continue;
    }
    // Rows gather for an interval from the first of them, unless a batch is full, someone flushes or the writer
    // stops. Counted from the rows, not from this thread's waking: two threads still commit once an interval.
    const auto ready = [&] { return fQueue.empty() || fQueue.size() >= fOptions.batchSize || fFlushTo > fDone; };
    while (!ready() && !aStop.stop_requested() && Clock::now() < fFirstQueued + fOptions.interval)
      fWake.wait_until(lock, aStop, fFirstQueued + fOptions.interval, ready);
    if (fQueue.empty()) continue;  // another thread took them
    // The end may have come during that wait: the rows then go to the spool as above, not to the database.
    if (!stopping && aStop.stop_requested() && Spools() && (fUnavailable || pastEnd())) continue;
    // At the end, smaller transactions, so that one does not run far past the end's deadline.
    std::size_t most = fOptions.batchSize;
    if (aStop.stop_requested() && Spools()) most = std::min(most, fOptions.stopBatchSize);
    const std::size_t count = std::min(fQueue.size(), most);
    std::vector<TRow> batch(std::make_move_iterator(fQueue.begin()),
                            std::make_move_iterator(fQueue.begin() + static_cast<std::ptrdiff_t>(count)));
    fQueue.erase(fQueue.begin(), fQueue.begin() + static_cast<std::ptrdiff_t>(count));
    const std::uint64_t first = fTaken;
    fTaken += count;
    // The batch's place is free now, not once it is written: a slow transaction would otherwise hold polling up
    // for as long as it takes.
    fRoom.notify_one();
    lock.unlock();
    if (!Write(aLane, batch, aStop)) KeepAtEnd(batch);
    lock.lock();
    Finished(first, count);
    fStored.notify_all();
    fRoom.notify_one();
  }
}

void TVaskKestroReadingsWriter::Finished(std::uint64_t aFirst, std::size_t aCount) {
  fFinished.emplace(aFirst, aFirst + aCount);
  for (auto it = fFinished.begin(); it != fFinished.end() && it->first == fDone; it = fFinished.erase(it))
    fDone = it->second;
}

TFbQuery& TVaskKestroReadingsWriter::Query(TLane& aLane) {
  if (!aLane.query) {
    aLane.query = fDatabase.CreateQuery(TVaskKestroDatabase::TWork::Background);
    aLane.query->SetSQL(fStatement.sql);
  }
  return *aLane.query;
}

TVaskKestroReadingsWriter::TTableTurn::THold::THold(TVaskKestroReadingsWriter* aWriter, bool aLane) {
  if (aWriter == nullptr || !aWriter->fDatabase.CachePerAttachment()) return;
  TTableTurn& turn = aWriter->fTableTurn;
  {
    std::unique_lock lock(turn.fLock);
    const std::uint64_t ticket = turn.fTickets++;
    if (turn.fServing != ticket && WaitingForTest) WaitingForTest();
    turn.fNext.wait(lock, [&] { return turn.fServing == ticket; });
    if (!turn.fFile)
      turn.fFile = std::make_unique<TFbTableTurn>(aWriter->fDatabase.DatabaseName(), aWriter->fStatement.table);
  }
  // Only the ticket's holder uses the file's turn (and fOtherHeld).
  fWriter = aWriter;
  fLane = aLane;
  bool afterOther = std::exchange(turn.fOtherHeld, false);
  if (!turn.fFile->TryTake()) {
    // Another process (the panel's import) has the table.
    turn.fOtherHolds = true;
    aWriter->WakeWaitingForRoom();
    turn.fFile->Take();
    afterOther = true;
  }
  // A lane's batch that waited for another writer is written by an attachment that first re-reads what the other
  // wrote: polling is not held up for that either.
  turn.fOtherHolds = !fLane || afterOther;
  if (turn.fOtherHolds) aWriter->WakeWaitingForRoom();
}

TVaskKestroReadingsWriter::TTableTurn::THold::~THold() {
  if (fWriter == nullptr) return;
  TTableTurn& turn = fWriter->fTableTurn;
  turn.fFile->Release();
  turn.fOtherHolds = false;
  {
    std::lock_guard lock(turn.fLock);
    turn.fOtherHeld = !fLane;
    ++turn.fServing;
  }
  turn.fNext.notify_all();
}

void TVaskKestroReadingsWriter::WakeWaitingForRoom() {
  {
    std::lock_guard lock(fLock);  // a worker waiting for room now spills
  }
  fRoom.notify_all();
}

TFbQuery& TVaskKestroReadingsWriter::Block(TLane& aLane, std::size_t aRows) {
  TFbQuery& single = Query(aLane);
  if (aRows == 1) return single;
  auto& block = aLane.blocks[aRows];
  if (!block) {
    block = std::make_unique<TFbQuery>(single.SharedConnection());
    block->SetSQL(BlockSQL(fStatement, aRows));
  }
  return *block;
}

TVaskKestroItemsDataTurn& TVaskKestroReadingsWriter::Turn(TLane& aLane) {
  if (!aLane.turn)
    aLane.turn = std::make_unique<TVaskKestroItemsDataTurn>(fDatabase, fOptions.turnWait,
                                                            TVaskKestroDatabase::TWork::Background);
  return *aLane.turn;
}

void TVaskKestroReadingsWriter::ResetQueries(TLane& aLane) {
  aLane.blocks.clear();
  aLane.query.reset();
  aLane.turn.reset();
}

bool TVaskKestroReadingsWriter::Write(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop) {
  using Clock = std::chrono::steady_clock;
  bool rowByRow = false;
  // The commit went out before the database went away: the engine may have committed the batch with its answer
  // lost, and writing it again would store every reading twice.
  bool uncertain = false;
  std::chrono::milliseconds delay = fOptions.retryMin;
  bool conflictLogged = false;
  for (;;) {
    std::string error;
    bool conflict = false;
    try {
      if (uncertain && Landed(aLane, aBatch)) {
        fDatabase.TellAvailable();
        if (fUnavailable.exchange(false))
          TVaskKestroShortcut::SystemLog("ReadingsWriter: the database is back; the waiting readings are stored", true,
                                         llInfo);
        return true;
      }
      uncertain = false;
      if (rowByRow)
        WriteRowByRow(aLane, aBatch, aStop);
      else
        WriteBlocks(aLane, aBatch, aStop);
      fDatabase.TellAvailable();
      if (fUnavailable.exchange(false))
        TVaskKestroShortcut::SystemLog("ReadingsWriter: the database is back; the waiting readings are stored", true,
                                       llInfo);
      return true;
    } catch (const TAbandoned&) {
      aLane.commitSent = false;
      return false;
    } catch (const std::exception& e) {
      // The attachment may be the cause: the next attempt makes a new one.
      ResetQueries(aLane);
      const bool sent = std::exchange(aLane.commitSent, false);
      // Met a concurrent change (a deletion of items that holds the readings' turn long, a deadlock): no row is at
      // fault, so the whole batch goes again after a pause, as when the database was away.
      const auto* fb = dynamic_cast<const EFbError*>(&e);
      conflict = fb != nullptr && fb->Conflict();
      if (!FbUnavailable(e) && !conflict) {
        // The database refused the batch: row by row, the rows it refuses are dropped and the others stored.
        if (!std::exchange(rowByRow, true)) continue;
        TVaskKestroShortcut::SystemLog(
            "ReadingsWriter: " + std::to_string(aBatch.size()) + " readings were dropped: " + e.what(), true, llError);
        return true;
      }
      uncertain = uncertain || sent;
      error = e.what();
    } catch (...) {
      ResetQueries(aLane);
      aLane.commitSent = false;
      if (!std::exchange(rowByRow, true)) continue;
      TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(aBatch.size()) + " readings were dropped",
                                     true, llError);
      return true;
    }
    if (conflict) {
      if (!std::exchange(conflictLogged, true))
        TVaskKestroShortcut::SystemLog(
            "ReadingsWriter: " + std::to_string(aBatch.size()) + " readings wait for a concurrent change: " + error,
            true, llInfo);
    } else {
      // Before logging, whose row would otherwise wait for the database too.
      fDatabase.TellUnavailable();
      if (!fUnavailable.exchange(true)) {
        WakeWaitingForRoom();
        TVaskKestroShortcut::SystemLog(
            "ReadingsWriter: the database is unavailable; readings wait to be stored: " + error, true, llError);
      }
    }
    // A store-back at the end leaves its files for the next start, whatever it met.
    if (aStop.stop_requested() && !aLane.files.empty()) return false;
    if (aStop.stop_requested() && !conflict && Spools()) {
      // Unless it may have landed: the spool would store it twice. Else the spool keeps it for the next start.
      if (!uncertain || fDatabase.CallsEnded()) return false;
    }
    if (aStop.stop_requested()) {
      if (!aLane.giveUpAt) aLane.giveUpAt = Clock::now() + fOptions.stopRetry;
      if (Clock::now() >= *aLane.giveUpAt || fDatabase.CallsEnded()) {
        TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(aBatch.size()) +
                                           " readings were dropped: the database is unavailable at the end: " + error,
                                       true, llError);
        return true;
      }
    }
    {
      // Stop-aware while running; once stopping, the remaining tries still keep their pace.
      std::unique_lock lock(fLock);
      if (aStop.stop_requested())
        fWake.wait_for(lock, delay, [] { return false; });
      else
        fWake.wait_for(lock, aStop, delay, [] { return false; });
    }
    delay = std::min(delay * 2, fOptions.retryMax);
  }
}

void TVaskKestroReadingsWriter::WriteBlocks(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop) {
  TFbQuery& query = Query(aLane);
  const TTableTurn::THold table(this, true);
  const TVaskKestroItemsDataTurn::THold turn(Turn(aLane));  // released after the transaction
  TFbTransaction transaction(query.Connection());
  BeginBatch(aLane);
  const int columns = static_cast<int>(fStatement.columns.size());
  for (std::size_t done = 0; done < aBatch.size();) {
    const std::size_t left = aBatch.size() - done;
    const std::size_t rows =
        *std::find_if(fBlockSizes.begin(), fBlockSizes.end(), [&](std::size_t size) { return size <= left; });
    if (!aLane.files.empty() && aStop.stop_requested()) throw TAbandoned();
    TFbQuery& block = Block(aLane, rows);
    for (std::size_t r = 0; r < rows; ++r) BindRow(fStatement, block, aBatch[done + r], static_cast<int>(r) * columns);
    block.Execute();
    done += rows;
  }
  RecordFiles(aLane);
  Commit(aLane, transaction);
}

void TVaskKestroReadingsWriter::WriteRowByRow(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop) {
  TFbQuery& query = Query(aLane);
  std::vector<std::tuple<const TRow*, std::string, bool>> refused;  // the row, why, whether its item is gone
  {
    const TTableTurn::THold table(this, true);
    const TVaskKestroItemsDataTurn::THold turn(Turn(aLane));  // released after the transaction
    TFbTransaction transaction(query.Connection());
    BeginBatch(aLane);
    // A failed statement leaves the transaction usable: only that row is lost. A database that went away
    // meanwhile is no refusal: the whole batch is tried again.
    for (const TRow& row : aBatch) {
      if (!aLane.files.empty() && aStop.stop_requested()) throw TAbandoned();
      try {
        BindRow(fStatement, query, row);
        query.Execute();
      } catch (const std::exception& e) {
        if (FbUnavailable(e)) throw;
        const auto* fb = dynamic_cast<const EFbError*>(&e);
        refused.emplace_back(&row, e.what(), fb != nullptr && fb->UserException() == "E_NO_ITEM");
      }
    }
    RecordFiles(aLane);
    Commit(aLane, transaction);
  }
  // Readings of items deleted meanwhile (a controller deleted while its device pushes) come by the hundred: one
  // line per batch tells of them. Any other refusal is a fault of its own reading, logged with it.
  const auto line = [](const std::string& aItem, const std::string& aWhy) {
    return "ReadingsWriter: a reading of item " + aItem + " was dropped: " + aWhy;
  };
  std::vector<std::pair<std::string, std::string>> missing;  // item, why
  for (const auto& [row, why, itemGone] : refused) {
    const std::string item = row->empty() ? std::string("?") : row->front();
    if (itemGone)
      missing.emplace_back(item, why);
    else
      TVaskKestroShortcut::SystemLog(line(item, why), true, llError);
  }
  if (missing.size() == 1) TVaskKestroShortcut::SystemLog(line(missing[0].first, missing[0].second), true, llError);
  if (missing.size() < 2) return;
  std::vector<std::string> items;
  for (const auto& entry : missing)
    if (std::find(items.begin(), items.end(), entry.first) == items.end()) items.push_back(entry.first);
  constexpr std::size_t Named = 10;
  std::string named;
  for (std::size_t i = 0; i < std::min(items.size(), Named); ++i) named += (i == 0 ? "item " : ", item ") + items[i];
  if (items.size() > Named) named += " and " + std::to_string(items.size() - Named) + " more";
  TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(missing.size()) +
                                     " readings of deleted items were dropped (" + named + "): " + missing[0].second,
                                 true, llError);
}

void TVaskKestroReadingsWriter::BeginBatch(TLane& aLane) {
  // The batch's turn against deletions of items is noted for the transaction, so that each reading's trigger
  // finds it noted rather than taking it.
  Turn(aLane).Take(TVaskKestroItemsDataTurn::TKind::Slot, Query(aLane).SharedConnection());
  NoteFirstNewID(aLane);
}

void TVaskKestroReadingsWriter::NoteFirstNewID(TLane& aLane) {
  TFbQuery probe(Query(aLane).SharedConnection());
  probe.SetSQL("SELECT GEN_ID(gen_" + fStatement.table + ", 0) FROM RDB$DATABASE");
  probe.Open();
  aLane.firstNewID = probe.Eof() ? std::string("0") : probe.AsString(0);
}

void TVaskKestroReadingsWriter::Commit(TLane& aLane, TFbTransaction& aTransaction) {
  aLane.commitSent = true;
  aTransaction.Commit();
  if (AfterCommitForTest) AfterCommitForTest();
  aLane.commitSent = false;
}

bool TVaskKestroReadingsWriter::Landed(TLane& aLane, const std::vector<TRow>& aBatch) {
  if (aBatch.empty()) return true;
  if (!aLane.files.empty()) return IsRecorded(aLane, aLane.files.front());
  const auto itemPlace = fStatement.PlaceOf(TVaskKestroItemDataRecord::fdItemID);
  const auto tsPlace = fStatement.PlaceOf(TVaskKestroItemDataRecord::fdTS);
  if (!itemPlace || !tsPlace || aLane.firstNewID.empty()) return false;
  const std::size_t item = *itemPlace, ts = *tsPlace;
  // A committed batch took ids above the generator's value at its start; its first and last rows are looked for
  // there, by the index on item and time.
  TFbQuery probe(Query(aLane).SharedConnection());
  probe.SetSQL("SELECT COUNT(*) FROM " + fStatement.table + " WHERE " + fStatement.columns[item] + " = ? AND " +
               fStatement.columns[ts] + " = ? AND id > ?");
  for (const TRow* row : {&aBatch.front(), &aBatch.back()}) {
    const std::string& itemID = (*row)[item];
    const std::string& time = (*row)[ts];
    if (itemID.empty() || time.empty()) return false;
    probe.SetParam(0, itemID);
    probe.SetParam(1, time);
    probe.SetParam(2, aLane.firstNewID);
    probe.Open();
    const bool found = !probe.Eof() && probe.AsString(0) != "0";
    probe.Close();
    if (!found) return false;
  }
  return true;
}
