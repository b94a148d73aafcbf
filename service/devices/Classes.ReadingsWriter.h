#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class TFbQuery;
class TVaskKestroDatabase;
class TVaskKestroModel;

// Stores the readings of every worker through one attachment and one prepared INSERT: a thread gathers the
// rows enqueued for a short while and commits them in one transaction, so that a poll costs neither a commit
// nor a prepare of its own.
//
// A batch that fails is written again row by row in a fresh transaction; a row that fails then (its item was
// deleted meanwhile) is logged and dropped, the others are stored. The queue is bounded: Enqueue waits for
// room, so that workers slow down rather than the queue growing while the database lags.
//
// Locking: fLock guards the queue and the counters; the database is written without it.
class TVaskKestroReadingsWriter {
 public:
  // One reading: the values of Statement().props in order, "" for NULL.
  using TRow = std::vector<std::string>;

  // The reading properties the model props directory maps to columns, and the INSERT that stores them.
  struct TStatement {
    std::vector<std::string> props;
    std::string sql;
  };
  static TStatement BuildStatement();
  static TRow RowOf(const TStatement& aStatement, const TVaskKestroModel& aReading);
  static void BindRow(TFbQuery& aQuery, const TRow& aRow);

  struct TOptions {
    std::size_t capacity = 100000;                    // rows the queue holds at most
    std::size_t batchSize = 5000;                     // rows per transaction at most; this many written at once
    std::chrono::milliseconds interval{50};           // how long rows gather before they are written
    std::chrono::milliseconds enqueueTimeout{10000};  // how long Enqueue waits for room
  };

  explicit TVaskKestroReadingsWriter(TVaskKestroDatabase& aDatabase);
  TVaskKestroReadingsWriter(TVaskKestroDatabase& aDatabase, TOptions aOptions);
  // Writes what is pending, then ends the thread and frees the attachment.
  ~TVaskKestroReadingsWriter();
  TVaskKestroReadingsWriter(const TVaskKestroReadingsWriter&) = delete;
  TVaskKestroReadingsWriter& operator=(const TVaskKestroReadingsWriter&) = delete;

  const TStatement& Statement() const { return fStatement; }

  // Queues the rows, waiting while the queue is full (rows larger than the whole queue wait for it to be
  // empty). False when no room came within the timeout: the rows are then left to the caller, untouched.
  bool Enqueue(std::vector<TRow>&& aRows);
  // Returns once every row enqueued before the call is committed or, having failed alone, dropped.
  void Flush();

 private:
  void Execute(std::stop_token aStop);
  void Write(std::vector<TRow>& aBatch);
  void WriteRowByRow(std::vector<TRow>& aBatch);
  TFbQuery& Query();

  TVaskKestroDatabase& fDatabase;
  TOptions fOptions;
  TStatement fStatement;
  std::unique_ptr<TFbQuery> fQuery;  // the writer thread's only

  std::mutex fLock;
  std::condition_variable_any fWake;  // rows or a flush for the thread
  std::condition_variable fRoom;      // room in the queue, rows done
  std::deque<TRow> fQueue;
  std::uint64_t fEnqueued = 0;  // rows ever queued
  std::uint64_t fDone = 0;      // rows ever written or dropped
  std::uint64_t fFlushTo = 0;   // a Flush waits until fDone reaches this
  std::jthread fThread;         // last: starts once everything above is ready
};
