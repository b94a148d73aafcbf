#include "devices/Classes.ReadingsWriter.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <exception>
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
  const auto value = std::find(statement.fields.begin(), statement.fields.end(), Record::fdValue);
  statement.valueOf = static_cast<std::size_t>(value - statement.fields.begin());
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
  for (TLane& lane : fLanes) fThreads.emplace_back([this, &lane](std::stop_token stop) { Execute(stop, lane); });
}

TVaskKestroReadingsWriter::~TVaskKestroReadingsWriter() {
  // The threads write everything still queued before they end.
  for (auto& thread : fThreads) thread.request_stop();
  for (auto& thread : fThreads)
    if (thread.joinable()) thread.join();
  for (TLane& lane : fLanes) {
    lane.blocks.clear();
    lane.turn.reset();
    fDatabase.FreeQuery(std::move(lane.query));
  }
}

bool TVaskKestroReadingsWriter::Enqueue(std::vector<TRow>&& aRows) {
  if (aRows.empty()) return true;
  std::unique_lock lock(fLock);
  const bool room = fRoom.wait_for(lock, fOptions.enqueueTimeout,
                                   [&] { return fQueue.empty() || fQueue.size() + aRows.size() <= fOptions.capacity; });
  if (!room) return false;
  if (fQueue.empty()) fFirstQueued = std::chrono::steady_clock::now();
  for (TRow& row : aRows) fQueue.push_back(std::move(row));
  fEnqueued += aRows.size();
  aRows.clear();
  fWake.notify_all();
  // Waiting workers are woken one at a time, each passing on what room is left: thousands of them woken at
  // once for a few places would only keep the kernel busy.
  if (fQueue.size() < fOptions.capacity) fRoom.notify_one();
  return true;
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
  std::unique_lock lock(fLock);
  for (;;) {
    fWake.wait(lock, aStop, [&] { return !fQueue.empty(); });
    if (fQueue.empty()) {
      if (aStop.stop_requested()) return;  // nothing left
      continue;
    }
    // Rows gather for an interval from the first of them, unless a batch is full, someone flushes or the writer
    // stops. Counted from the rows, not from this thread's waking: two threads still commit once an interval.
    const auto ready = [&] { return fQueue.empty() || fQueue.size() >= fOptions.batchSize || fFlushTo > fDone; };
    while (!ready() && !aStop.stop_requested() && std::chrono::steady_clock::now() < fFirstQueued + fOptions.interval)
      fWake.wait_until(lock, aStop, fFirstQueued + fOptions.interval, ready);
    if (fQueue.empty()) continue;  // another thread took them
    const std::size_t count = std::min(fQueue.size(), fOptions.batchSize);
    std::vector<TRow> batch(std::make_move_iterator(fQueue.begin()),
                            std::make_move_iterator(fQueue.begin() + static_cast<std::ptrdiff_t>(count)));
    fQueue.erase(fQueue.begin(), fQueue.begin() + static_cast<std::ptrdiff_t>(count));
    const std::uint64_t first = fTaken;
    fTaken += count;
    lock.unlock();
    Write(aLane, batch, aStop);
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

void TVaskKestroReadingsWriter::Write(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop) {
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
        return;
      }
      uncertain = false;
      if (rowByRow)
        WriteRowByRow(aLane, aBatch);
      else
        WriteBlocks(aLane, aBatch);
      fDatabase.TellAvailable();
      if (fUnavailable.exchange(false))
        TVaskKestroShortcut::SystemLog("ReadingsWriter: the database is back; the waiting readings are stored", true,
                                       llInfo);
      return;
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
        return;
      }
      uncertain = uncertain || sent;
      error = e.what();
    } catch (...) {
      ResetQueries(aLane);
      aLane.commitSent = false;
      if (!std::exchange(rowByRow, true)) continue;
      TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(aBatch.size()) + " readings were dropped",
                                     true, llError);
      return;
    }
    if (conflict) {
      if (!std::exchange(conflictLogged, true))
        TVaskKestroShortcut::SystemLog(
            "ReadingsWriter: " + std::to_string(aBatch.size()) + " readings wait for a concurrent change: " + error,
            true, llInfo);
    } else {
      // Before logging, whose row would otherwise wait for the database too.
      fDatabase.TellUnavailable();
      if (!fUnavailable.exchange(true))
        TVaskKestroShortcut::SystemLog(
            "ReadingsWriter: the database is unavailable; readings wait to be stored: " + error, true, llError);
    }
    if (aStop.stop_requested()) {
      if (!aLane.giveUpAt) aLane.giveUpAt = Clock::now() + fOptions.stopRetry;
      if (Clock::now() >= *aLane.giveUpAt || fDatabase.CallsEnded()) {
        TVaskKestroShortcut::SystemLog("ReadingsWriter: " + std::to_string(aBatch.size()) +
                                           " readings were dropped: the database is unavailable at the end: " + error,
                                       true, llError);
        return;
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

void TVaskKestroReadingsWriter::WriteBlocks(TLane& aLane, std::vector<TRow>& aBatch) {
  TFbQuery& query = Query(aLane);
  const TVaskKestroItemsDataTurn::THold turn(Turn(aLane));  // released after the transaction
  TFbTransaction transaction(query.Connection());
  BeginBatch(aLane);
  const int columns = static_cast<int>(fStatement.columns.size());
  for (std::size_t done = 0; done < aBatch.size();) {
    const std::size_t left = aBatch.size() - done;
    const std::size_t rows =
        *std::find_if(std::begin(BlockSizes), std::end(BlockSizes), [&](std::size_t size) { return size <= left; });
    TFbQuery& block = Block(aLane, rows);
    for (std::size_t r = 0; r < rows; ++r) BindRow(fStatement, block, aBatch[done + r], static_cast<int>(r) * columns);
    block.Execute();
    done += rows;
  }
  Commit(aLane, transaction);
}

void TVaskKestroReadingsWriter::WriteRowByRow(TLane& aLane, std::vector<TRow>& aBatch) {
  TFbQuery& query = Query(aLane);
  std::vector<std::tuple<const TRow*, std::string, bool>> refused;  // the row, why, whether its item is gone
  {
    const TVaskKestroItemsDataTurn::THold turn(Turn(aLane));  // released after the transaction
    TFbTransaction transaction(query.Connection());
    BeginBatch(aLane);
    // A failed statement leaves the transaction usable: only that row is lost. A database that went away
    // meanwhile is no refusal: the whole batch is tried again.
    for (const TRow& row : aBatch) {
      try {
        BindRow(fStatement, query, row);
        query.Execute();
      } catch (const std::exception& e) {
        if (FbUnavailable(e)) throw;
        const auto* fb = dynamic_cast<const EFbError*>(&e);
        refused.emplace_back(&row, e.what(), fb != nullptr && fb->UserException() == "E_NO_ITEM");
      }
    }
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
  const auto column = [&](TVaskKestroItemDataRecord::TField aField) {
    const auto it = std::find(fStatement.fields.begin(), fStatement.fields.end(), aField);
    return it == fStatement.fields.end() ? -1 : static_cast<int>(it - fStatement.fields.begin());
  };
  const int item = column(TVaskKestroItemDataRecord::fdItemID), ts = column(TVaskKestroItemDataRecord::fdTS);
  if (item < 0 || ts < 0 || aLane.firstNewID.empty()) return false;
  // A committed batch took ids above the generator's value at its start; its first and last rows are looked for
  // there, by the index on item and time.
  TFbQuery probe(Query(aLane).SharedConnection());
  probe.SetSQL("SELECT COUNT(*) FROM " + fStatement.table + " WHERE " + fStatement.columns[item] + " = ? AND " +
               fStatement.columns[ts] + " = ? AND id > ?");
  for (const TRow* row : {&aBatch.front(), &aBatch.back()}) {
    const std::string& itemID = (*row)[static_cast<std::size_t>(item)];
    const std::string& time = (*row)[static_cast<std::size_t>(ts)];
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
