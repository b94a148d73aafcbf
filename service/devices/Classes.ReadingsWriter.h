#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "devices/Classes.ReadingsSpool.h"
#include "firebird/Firebird.Statement.h"
#include "firebird/Firebird.TableTurn.h"
#include "framework/Classes.ItemsDataTurn.h"
#include "resources/Models.ItemData.h"

class TFbQuery;
class TFbTransaction;
class TVaskKestroDatabase;

// Stores the readings of every worker through a few prepared statements: a thread gathers the rows enqueued for
// a short while and commits them in one transaction, so that a poll costs neither a commit nor a prepare of its
// own. Several such threads (TOptions::threads), each with an attachment of its own, can take turns at the queue. The
// rows go in blocks of several rows per statement (the engine's cost per statement outweighs a single-row INSERT), the
// rest of a batch as single rows.
//
// A batch that the database refuses is written again row by row in a fresh transaction; a row that fails then
// (its item was deleted meanwhile) is logged and dropped, the others are stored. A batch that met a concurrent change
// (a deadlock, or deletions of items that kept taking the readings' turn) is kept and tried again whole. A batch that
// fails because the database is unavailable (unreachable, attachment lost, statement past its deadline) is kept and
// tried again on a new attachment, with back-off, until the database is back; meanwhile the rows that arrive wait in
// the queue. The queue is bounded: Enqueue waits for room, so that workers slow down rather than the queue growing
// while the database lags or is away.
//
// With a spool folder (TOptions::spool), what the queue cannot hold while the database is away, or while files
// wait to be stored back, goes on to files there (a thread of its own writes them), so that polling keeps its pace
// through a long outage and after it; past the files' size limit or the disk's free-space floor Enqueue waits for
// room again. A thread of its own, on an attachment of its own, stores the files back beside the new rows, oldest
// first, several in one transaction, which also records their names (t_stored_spool_files); a file is removed once
// that is committed, and a file found recorded (a crash before its removal) is removed without being stored again.
// At the end the threads write while the database takes rows, up to EndBy; what is left then, or at once when the
// database is away, goes to the files with the command statuses handed over by KeepStatuses, and the next start
// stores them. Without a spool folder, the rows left at the end with the database still away after stopRetry are
// dropped (and logged).
//
// Where the engine gives each attachment a page cache of its own (its shared mode, the embedded default beside the
// panel), lanes writing side by side would hand the table's last pages to each other through the disk at every
// statement (two lanes stored a fifth of one lane's rows a second): there the lanes take turns at the table, a
// transaction each, in the order they asked (TTableTurn).
//
// Locking: fLock guards the queue, the overflow, the statuses and the counters; the database and the files are
// written without it, each thread through its own lane. A lane's table turn is taken before, and released after,
// its transaction and the batch's turn against deletions; fLock is not held while waiting for it.
class TVaskKestroReadingsWriter {
 public:
  // One reading: the values of Statement().props in order, "" for NULL; then, for a value cut to its column, the
  // number of its whole text ("" for none).
  using TRow = std::vector<std::string>;

  // The reading's fields that a reading inserts, with their names, the type each is bound as and their columns,
  // and the INSERT that stores them. After the fields' columns comes the value's number (f_value_num), bound as a
  // double read from the value's text (ReadNumber): the reports average it, and the insert trigger then need not
  // test the text.
  struct TStatement {
    std::vector<TVaskKestroItemDataRecord::TField> fields;
    std::vector<std::string> props;
    std::vector<TFbFieldKind> kinds;  // Integer, Timestamp or Text, the number's Float; one per column
    std::string table;
    std::vector<std::string> columns;  // the fields' columns, then the number's
    std::string sql;
    bool emptyIsNull = true;                // BindRow binds "" as NULL, else as an empty text
    std::string fixedColumns, fixedValues;  // set alike in every row, after the bound ones (", f_log_type", ", 1")
    std::size_t valueOf = 0;                // the value's place in a row
    // The field's place in a row; nullopt when the statement does not insert it.
    std::optional<std::size_t> PlaceOf(TVaskKestroItemDataRecord::TField aField) const;
  };
  // Where the rows come from: status documents (polled or pushed), or a device's data log, whose rows are marked
  // as the log's (f_log_type 1) and keep an empty text as such, as the import has always stored them.
  enum class TSource { Status, DataLog };
  // An EXECUTE BLOCK inserting aRows rows, its parameters row after row in the order of columns, each declared
  // with its kind's type.
  static std::string BlockSQL(const TStatement& aStatement, std::size_t aRows);
  // Rows per statement, largest first; a batch is cut into the largest that fit. Eight rows cost the least per
  // row: the engine's work per statement is spread thin enough, and larger blocks cost more per row again (in
  // instructions, a block of 32 about 2.5% more, of 128 about a quarter; bench/run-writer-bench).
  static constexpr std::size_t BlockSizes[] = {8, 1};
  // Over a network each statement also waits for its round trip: there blocks of 64 rows store about twice the
  // rows a second of blocks of 8 (on loopback, bench/run-writer-bench --server), and 128 or more hardly more.
  static constexpr std::size_t NetworkBlockRows = 64;
  static TStatement BuildStatement(TSource aSource = TSource::Status);
  static TRow RowOf(const TStatement& aStatement, const TVaskKestroItemDataRecord& aReading);
  // Binds the row to the positional parameters from aFirst on, each value as its kind: "" as NULL (or as an
  // empty text, see TStatement::emptyIsNull), an integer
  // or a time stamp ("dd.mm.yyyy hh:nn:ss" with up to three digits of a fraction) as such, which the engine
  // takes without parsing. A text of another form goes as text, for the engine to convert or refuse. The value's
  // number goes as a double when the value reads as a number (ReadNumber, the rule of READING_NUMBER), else as
  // NULL.
  static void BindRow(const TStatement& aStatement, TFbQuery& aQuery, const TRow& aRow, int aFirst = 0);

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
    // Writer threads, each with its own attachment. One: where one keeps up (1,000 devices at 1 s), two cost a
    // third more CPU per poll (1.94 against 1.45 ms, bench/run-poll-bench); only a writer that is behind gains
    // from a second (about a quarter more rows/s in bench/run-writer-bench with batches of 7,000 rows, at half
    // as much CPU per row again). Attaching has its deadline either way.
    std::size_t threads = 1;
    // How long a batch waits for its turn while items are deleted (a client's deletion that has not committed):
    // then it waits as for the database, without taking it for away, below the statement deadline.
    std::chrono::seconds turnWait{10};
    // The spool: its folder (empty: none), size limit and the free space it leaves on the disk.
    std::filesystem::path spool{};
    std::uint64_t spoolMaxBytes = 0;
    std::uint64_t spoolFreeFloor = 0;
    std::size_t spoolFileRows = 50000;  // readings per file
    std::size_t restoreRows = 50000;    // readings per transaction when stored back (whole files, at least one)
    std::size_t stopBatchSize = 50000;  // rows per transaction at the end, to keep within EndBy
    // Rows per statement at most: 0 takes BlockSizes' largest on the embedded engine, NetworkBlockRows over a
    // network.
    std::size_t blockRows = 0;
    // Stores one command status (its row's JSON text) that an earlier run left in the spool: false while the
    // database is away. Empty: files with statuses wait.
    std::function<bool(const std::string&)> storeStatus{};
  };
  // What went through the spool, for the log and the benchmarks.
  struct TSpoolCounts {
    std::uint64_t spilled = 0;   // readings the full queue sent to files while running
    std::uint64_t atEnd = 0;     // readings written to files at the end
    std::uint64_t restored = 0;  // readings stored back from files
    std::uint64_t dropped = 0;   // readings neither stored nor kept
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
  // Changes the options of the service's writer, before it starts.
  static inline std::function<void(TOptions&)> ConfigureForTest;
  // Runs after every commit of a batch: a test makes it throw to stand for an answer lost on its way back.
  static inline std::function<void()> AfterCommitForTest;
  // Returns once every row enqueued before the call is committed, spooled or, having failed alone, dropped.
  void Flush();
  // The end's deadline for writing to the database: what is not stored by then goes to the spool.
  void EndBy(std::chrono::steady_clock::time_point aWhen);
  // Command statuses that could not be stored (their rows' JSON texts, in order): kept in the spool at the end.
  void KeepStatuses(std::vector<std::string> aStatuses);
  TSpoolCounts SpoolCounts() const;
  // Whether files wait in the spool (or are being stored back).
  bool SpoolWaiting() const;

  // Lanes waiting for the table are served first come, first served: the store-back's long transactions do not
  // starve the new rows, nor the new rows the store-back. Another writer of the table in this process (the data
  // log import) takes its turns with them, holding one from before its transaction until after it ended; the
  // holder then takes the table's turn among processes (TFbTableTurn: the panel's import). While another writer
  // has the table, a full queue hands new rows on to the spool, as with the database away, so that polling keeps
  // its pace through a long import; so it does through the transaction of the lane that had to wait for it, which
  // re-reads the pages the other wrote.
  class TTableTurn {
   public:
    // Another writer's turn: waits for it where the lanes take turns (aWriter may be null: no turn then);
    // released at the scope's end.
    class THold {
     public:
      explicit THold(TVaskKestroReadingsWriter* aWriter) : THold(aWriter, false) {}
      ~THold();
      THold(const THold&) = delete;
      THold& operator=(const THold&) = delete;

     private:
      friend class TVaskKestroReadingsWriter;
      THold(TVaskKestroReadingsWriter* aWriter, bool aLane);
      TVaskKestroReadingsWriter* fWriter = nullptr;  // set while the turn is held
      bool fLane = false;
    };
    // Runs (under the turn's lock) when a hold has to wait for another's.
    static inline std::function<void()> WaitingForTest;

   private:
    friend class TVaskKestroReadingsWriter;
    std::mutex fLock;
    std::condition_variable fNext;
    std::uint64_t fTickets = 0;  // turns asked for
    std::uint64_t fServing = 0;  // the ticket whose turn it is
    // Another writer than a lane has the table, here or in another process, or had it before the lane's
    // transaction under way.
    std::atomic<bool> fOtherHolds = false;
    bool fOtherHeld = false;  // the last holder was another writer here (read and written by the ticket's holder)
    std::unique_ptr<TFbTableTurn> fFile;  // the turn among processes, made by the first holder
  };

 private:
  // What one writer thread owns: its attachment with the statements, and the state of the batch it writes.
  struct TLane {
    std::unique_ptr<TFbQuery> query;                                // single rows, and the attachment of the blocks
    std::map<std::size_t, std::unique_ptr<TFbQuery>> blocks;        // rows per statement -> statement
    bool commitSent = false;                                        // the failure came after the commit went out
    std::string firstNewID;                                         // the readings' id generator when the batch began
    std::unique_ptr<TVaskKestroItemsDataTurn> turn;                 // the batch's turn against deletions of items
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;  // when stopping
    // The spool files whose rows the batch stores: their names are recorded in its transaction, which a stop
    // abandons (they stay in their files).
    std::vector<std::string> files;
  };

  void Execute(std::stop_token aStop, TLane& aLane);
  // Wakes workers waiting in Enqueue, once the queue may hand rows on to the spool.
  void WakeWaitingForRoom();
  // False only at the end, when the batch is left for the spool (the database away, or EndBy passed).
  bool Write(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop);
  bool Spools() const { return fSpool != nullptr && fSpool->Usable(); }
  // Writes rows (or statuses) to spool files of spoolFileRows each; false with aWhy when a file failed, the rows
  // from aDone on are then not kept.
  bool SpoolRows(std::vector<TRow>& aRows, std::size_t& aDone, std::string& aWhy);
  // At the end: the rows to the spool, or dropped and logged.
  void KeepAtEnd(std::vector<TRow>& aRows);
  // The overflow's thread: writes what the full queue handed over to spool files.
  void Spill(std::stop_token aStop);
  bool SpillsLocked() const;
  void PushLocked(std::vector<TRow>& aRows);
  // The store-back's thread: stores the spool files while there are any.
  void Restoring(std::stop_token aStop);
  // Stores the oldest spool files back; false when they stay (the end came, or the database is away).
  bool Restore(TLane& aLane, std::stop_token aStop);
  // Whether the spool file's name is recorded as stored; nullopt when the database did not answer.
  std::optional<bool> Recorded(TLane& aLane, const std::string& aName);
  bool IsRecorded(TLane& aLane, const std::string& aName);
  // Removes the records of files removed since (and those left long ago by a crash), in a transaction of its own;
  // failures wait for the next time.
  void ForgetRecords(TLane& aLane);
  // Inside a transaction: deletes those records.
  void DeleteRecords(TLane& aLane);
  bool StoreStatuses(const std::vector<std::string>& aStatuses);
  void WriteBlocks(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop);
  // Inside the batch's transaction, last: records the names of its spool files, and deletes the records of those
  // removed before.
  void RecordFiles(TLane& aLane);
  void WriteRowByRow(TLane& aLane, std::vector<TRow>& aBatch, std::stop_token aStop);
  // Inside the batch's transaction, first: takes the batch's turn against deletions of items (held until the lane's
  // turn is released, after the transaction), then notes the id.
  void BeginBatch(TLane& aLane);
  // Inside the batch's transaction: notes the readings' last id, so that a batch whose commit went out can be
  // recognised among the rows stored after it.
  void NoteFirstNewID(TLane& aLane);
  void Commit(TLane& aLane, TFbTransaction& aTransaction);
  bool Landed(TLane& aLane, const std::vector<TRow>& aBatch);
  TFbQuery& Query(TLane& aLane);
  // The statement of aRows rows, on the attachment of Query().
  TFbQuery& Block(TLane& aLane, std::size_t aRows);
  static void ResetQueries(TLane& aLane);
  TVaskKestroItemsDataTurn& Turn(TLane& aLane);
  // Under fLock: the rows from aFirst on, aCount of them, are done; fDone moves over every batch done before.
  void Finished(std::uint64_t aFirst, std::size_t aCount);
  // Orders rows item by item, each item's rows kept in their order.
  void SortByItem(std::vector<TRow>& aRows) const;

  TVaskKestroDatabase& fDatabase;
  TOptions fOptions;
  TStatement fStatement;
  std::vector<std::size_t> fBlockSizes;    // rows per statement, largest first, down to 1
  std::vector<TLane> fLanes;               // one per thread; sized before the threads start
  std::atomic<bool> fUnavailable = false;  // the last write found the database away
  TTableTurn fTableTurn;

  mutable std::mutex fLock;
  std::condition_variable_any fWake;  // rows or a flush for the thread
  std::condition_variable fRoom;      // room in the queue
  std::condition_variable fStored;    // rows done
  std::deque<TRow> fQueue;
  std::chrono::steady_clock::time_point fFirstQueued;  // when the queue last received rows while empty
  std::uint64_t fEnqueued = 0;                         // rows ever queued
  std::uint64_t fTaken = 0;                            // rows ever taken from the queue
  // Rows ever written or dropped, the first of them all, in queue order: a batch done before an earlier one
  // waits in fFinished (first row -> end) until that one is done too.
  std::uint64_t fDone = 0;
  std::map<std::uint64_t, std::uint64_t> fFinished;
  std::uint64_t fFlushTo = 0;  // a Flush waits until fDone reaches this

  std::unique_ptr<TVaskKestroReadingsSpool> fSpool;
  std::atomic<std::chrono::steady_clock::rep> fEndBy{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::condition_variable_any fSpillWake;                            // rows in the overflow
  std::deque<TRow> fOverflow;                                        // guarded by fLock: rows for the spool
  std::vector<std::pair<std::uint64_t, std::size_t>> fOverflowRuns;  // guarded by fLock: their numbers (first, count)
  bool fSpoolRefuses = false;           // guarded by fLock: the last file failed; the queue pushes back
  bool fSpoolWaiting = false;           // guarded by fLock: files wait to be stored back
  bool fSpilling = false;               // guarded by fLock: the overflow's thread writes a file
  std::vector<std::string> fStatuses;   // guarded by fLock: for the spool at the end
  TSpoolCounts fCounts;                 // guarded by fLock
  std::uint64_t fRestoredStatuses = 0;  // guarded by fLock
  TLane fRestoreLane;                   // the store-back's, used by its thread alone
  std::vector<std::string> fForget;     // the store-back's: names of files removed whose records remain
  bool fForgotOld = false;              // the store-back's: the records left long ago are removed
  std::jthread fSpillThread;
  std::jthread fRestoreThread;
  std::vector<std::jthread> fThreads;  // last: start once everything above is ready
};
