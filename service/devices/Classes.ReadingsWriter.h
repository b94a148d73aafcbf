#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class TFbQuery;
class TFbTransaction;
class TVaskKestroDatabase;
class TVaskKestroItemDataRecord;

// Stores the readings of every worker through one attachment and a few prepared statements: a thread gathers
// the rows enqueued for a short while and commits them in one transaction, so that a poll costs neither a
// commit nor a prepare of its own. The rows go in blocks of several rows per statement (the engine's cost per
// statement outweighs a single-row INSERT), the rest of a batch as single rows.
//
// A batch that the database refuses is written again row by row in a fresh transaction; a row that fails then
// (its item was deleted meanwhile) is logged and dropped, the others are stored. A batch that fails because the
// database is unavailable (unreachable, attachment lost, statement past its deadline) is kept and tried again
// on a new attachment, with back-off, until the database is back; meanwhile the rows that arrive wait in the
// queue. The queue is bounded: Enqueue waits for room, so that workers slow down rather than the queue growing
// while the database lags or is away. Only at the end, with the database still away after stopRetry, are the
// rows left dropped (and logged).
//
// Locking: fLock guards the queue and the counters; the database is written without it.
class TVaskKestroReadingsWriter {
 public:
  // One reading: the values of Statement().props in order, "" for NULL.
  using TRow = std::vector<std::string>;

  // The reading properties the model props directory maps to columns, and the INSERT that stores them.
  struct TStatement {
    std::vector<std::string> props;
    std::string table;
    std::vector<std::string> columns;
    std::string sql;
  };
  // An EXECUTE BLOCK inserting aRows rows, its parameters row after row in the order of props.
  static std::string BlockSQL(const TStatement& aStatement, std::size_t aRows);
  // Rows per statement, largest first; a batch is cut into the largest that fit. Eight rows cost the least per
  // row: the engine's work per statement is spread thin enough, and larger blocks cost more per row again (in
  // instructions, a block of 32 about 2.5% more, of 128 about a quarter; bench/run-writer-bench).
  static constexpr std::size_t BlockSizes[] = {8, 1};
  static TStatement BuildStatement();
  static TRow RowOf(const TStatement& aStatement, const TVaskKestroItemDataRecord& aReading);
  // Binds the row to the positional parameters from aFirst on.
  static void BindRow(TFbQuery& aQuery, const TRow& aRow, int aFirst = 0);

  // A writer that falls behind takes bigger batches: a commit writes every index page its batch touched (about
  // one per item), so large transactions are what keeps up with thousands of items a second.
  struct TOptions {
    std::size_t capacity = 500000;                    // rows the queue holds at most
    std::size_t batchSize = 250000;                   // rows per transaction at most; this many written at once
    std::chrono::milliseconds interval{250};          // how long rows gather before they are written
    std::chrono::milliseconds enqueueTimeout{10000};  // how long Enqueue waits for room
    std::chrono::milliseconds retryMin{100};          // first wait after the database was unavailable
    std::chrono::milliseconds retryMax{5000};         // the waits double up to this
    std::chrono::milliseconds stopRetry{10000};       // how long the end still tries with the database away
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
  // Runs after every commit of a batch: a test makes it throw to stand for an answer lost on its way back.
  static inline std::function<void()> AfterCommitForTest;
  // Returns once every row enqueued before the call is committed or, having failed alone, dropped.
  void Flush();

 private:
  void Execute(std::stop_token aStop);
  void Write(std::vector<TRow>& aBatch, std::stop_token aStop);
  void WriteBlocks(std::vector<TRow>& aBatch);
  void WriteRowByRow(std::vector<TRow>& aBatch);
  // Inside the batch's transaction: notes the readings' last id, so that a batch whose commit went out can be
  // recognised among the rows stored after it.
  void NoteFirstNewID();
  void Commit(TFbTransaction& aTransaction);
  bool Landed(const std::vector<TRow>& aBatch);
  TFbQuery& Query();
  // The statement of aRows rows, on the attachment of Query().
  TFbQuery& Block(std::size_t aRows);
  void ResetQueries();

  TVaskKestroDatabase& fDatabase;
  TOptions fOptions;
  TStatement fStatement;
  std::unique_ptr<TFbQuery> fQuery;  // the writer thread's only: single rows, and the attachment of the blocks
  std::map<std::size_t, std::unique_ptr<TFbQuery>> fBlocks;  // rows per statement -> statement
  bool fUnavailable = false;  // the writer thread's only: the last write found the database away
  bool fCommitSent = false;   // the writer thread's only: the failure came after the commit went out
  std::string fFirstNewID;    // the writer thread's only: the readings' id generator when the batch began
  std::optional<std::chrono::steady_clock::time_point> fGiveUpAt;  // the writer thread's only: when stopping

  std::mutex fLock;
  std::condition_variable_any fWake;  // rows or a flush for the thread
  std::condition_variable fRoom;      // room in the queue
  std::condition_variable fStored;    // rows done
  std::deque<TRow> fQueue;
  std::uint64_t fEnqueued = 0;  // rows ever queued
  std::uint64_t fDone = 0;      // rows ever written or dropped
  std::uint64_t fFlushTo = 0;   // a Flush waits until fDone reaches this
  std::jthread fThread;         // last: starts once everything above is ready
};
