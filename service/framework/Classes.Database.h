#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firebird/Firebird.h"

// The service's one gateway to the database. Queries each run on an attachment and transaction of their own,
// so any thread can run one without waiting for another thread's statement; stored procedures get a
// transaction of their own on the one shared attachment (or an attachment of their own with the setting
// report\simultaneous). Connection values come from TVaskKestroServiceRegistry::Settings.
//
// Attaching is slow, so attachments of finished queries wait in a pool (at most caching\queryPoolSize of them)
// for the next CreateQuery. An attachment serves one query at a time and is never shared while in use.
//
// Every call on an attachment has StatementDeadline: one that takes longer is cancelled and its attachment
// dropped, and the caller gets an EFbError whose Unavailable() holds (the HTTP interface answers 503), so
// that a server that stops answering holds no thread for long. Long work says so (TWork): its statement runs on
// past the deadline while the server keeps answering pings on another attachment, up to its kind's Limit; a
// server that stops answering still fails it StatementDeadline after its last answer. An attachment that was
// cancelled or lost is never handed out again: the next query or stored procedure gets a new one.
//
// A stop ends every call by the time EndCallsBy names: calls running then are ended, later ones fail at once.
//
// Writes that can wait for a later occasion (log rows, a device's details) go through Attempt, so that a database
// that is away does not hold every thread that writes one for a deadline: once a statement found it unavailable,
// they raise EDatabaseAway at once, and one of them per AwayRetry tries again, until one is answered.
//
// Locking: the pool guards its idle list with its own mutex, held only to take or put an attachment, never
// across database I/O. fDBLock guards the shared attachment's pointer (held while it is replaced, which attaches).
// fThreadsLock guards fThreads. fAwayUntil is atomic.
class TVaskKestroDatabase {
 public:
  using TParams = std::vector<std::pair<std::string, std::string>>;

  // How long a statement waits for a server that does not answer; also the limit of short work.
  static constexpr std::chrono::milliseconds StatementDeadline{15000};

  // What a statement is for, which decides how long it may run while the server answers (Limit).
  enum class TWork {
    Short,       // answers to requests, log rows, loading: StatementDeadline
    Background,  // short statements that no request waits for (the readings writer's): StatementDeadline, but an
                 // attach may take BackgroundAttachLimit
    Report,      // a report's procedure (stored procedures): 10 minutes
    Export,      // the rows of a file export: 30 minutes
    Cascade,     // a deletion that takes millions of readings with it (a controller, items): 30 minutes
    Import,      // storing many rows in one statement or transaction (a data log): 30 minutes
  };
  static std::chrono::milliseconds Limit(TWork aWork);
  // How long an attach for Background work may take. A server just continued or restarted on a loaded machine
  // answers its first attaches slowly, and one that outlasted the statement deadline would fail and leave the
  // readings waiting for the writer's next try; an attach made while the server does not answer is answered as
  // soon as it does. A request's attach keeps the deadline, so that nobody waits longer for a server that is away.
  static constexpr std::chrono::seconds BackgroundAttachLimit{30};
  // Pages in the cache of a Background attachment (the readings writer's) where the engine gives each attachment a
  // cache of its own (its shared mode, 256 pages by default): a batch of readings touches a leaf page of their
  // index per item, and a cache smaller than those pages writes and reads them again all through the batch. Beside
  // 1,000 devices' readings a spool stored back with 256 pages never drained; with 2,048 the new readings slowed to
  // half once the table passed 3 million rows; 8,192 (64 MB) kept them at 37,000 a second (bench/run-writer-bench).
  static constexpr int BackgroundPageBuffers = 8192;
  // The deadline of database objects made from now on.
  static void SetStatementDeadlineForTest(std::chrono::milliseconds aDeadline);
  // How often a database that is away is tried by Attempt.
  static constexpr std::chrono::seconds AwayRetry{5};

  // Raised by Attempt instead of trying while the database is away.
  class EDatabaseAway : public EFbError {
   public:
    EDatabaseAway() : EFbError("The database is unavailable", 0, true) {}
  };

  // Connects the shared attachment; raises "Could not connect to database! %s" with the client's message.
  TVaskKestroDatabase();
  // Waits for running ThreadedQuery statements, then detaches everything.
  ~TVaskKestroDatabase();
  TVaskKestroDatabase(const TVaskKestroDatabase&) = delete;
  TVaskKestroDatabase& operator=(const TVaskKestroDatabase&) = delete;

  // Detaches the shared attachment and the idle ones, so that another program can open the database file
  // (the embedded engine lets one process at a time have it). CreateQuery keeps working.
  void Close();

  // A query on an attachment of its own, whose statements may run as long as aWork allows; raises "Could not
  // connect to database! %s". Destroying the query (or FreeQuery) ends its transaction and frees the attachment
  // for the next query.
  std::unique_ptr<TFbQuery> CreateQuery(TWork aWork = TWork::Short);
  void FreeQuery(std::unique_ptr<TFbQuery>&& aQuery);
  // A query for a selectable stored procedure (TFbQuery::SetStoredProcName) with a transaction of its own; its
  // statements are Report work. A shared attachment that was cancelled or lost is replaced first.
  std::unique_ptr<TFbQuery> CreateStoredProc();
  void FreeStoredProc(std::unique_ptr<TFbQuery>&& aStoredProc);

  // Runs the statement on a thread of its own and returns at once; a failure is logged at llError. Values
  // go as parameters (":name" in the statement).
  void ThreadedQuery(std::string aSQL, TParams aParams = {});
  // Waits until every ThreadedQuery statement started so far has ended.
  void WaitForThreadedQueries();

  // Online backup into aFileName through the services manager; returns when it has ended. Never raises: a
  // failure becomes an llError system-log row "DBBackup: " + message. Only a backup that the services manager
  // reported without error and that left a file that is not empty counts: it sets the latest-backup time.
  // Returns whether it counted. aPlace runs before the time is set (a scheduled backup moves its file into
  // place there); what it raises is such a failure too. The attach and every wait for the services manager have
  // StatementDeadline: a server that does not answer for that long fails the backup as unavailable. A stop
  // requested through aStop ends the backup at once as failed, whether the server answers or not.
  bool Backup(const std::string& aFileName, const std::function<void()>& aPlace = {}, std::stop_token aStop = {});

  // Runs aWrite unless the database is away (EDatabaseAway then); what it raises passes on, and tells whether
  // the database answered.
  template <class Write>
  void Attempt(const Write& aWrite) {
    if (!MayAttempt()) throw EDatabaseAway();
    try {
      aWrite();
    } catch (const std::exception& e) {
      if (FbUnavailable(e))
        TellUnavailable();
      else
        TellAvailable();
      throw;
    }
    TellAvailable();
  }
  // A statement found the database unavailable, or was answered: callers that try again on their own (the
  // readings writer) tell it, so that Attempt follows them.
  void TellUnavailable();
  void TellAvailable();
  // A statement found the database unavailable less than AwayRetry ago and none was answered since.
  bool Away() const;

  // From aWhen on (the earliest time given counts) no call waits for the database: calls still running then are
  // ended, later ones fail as unavailable at once. The service's stop sets it.
  void EndCallsBy(std::chrono::steady_clock::time_point aWhen);
  // Gives the calls until aWhen after all, unless the time given to EndCallsBy has passed.
  void PostponeCallsEnd(std::chrono::steady_clock::time_point aWhen);
  // The time given to EndCallsBy has passed.
  bool CallsEnded() const;
  // The database is reached through a server (the settings name one), not the embedded engine.
  bool OverNetwork() const { return fOverNetwork; }
  // The database as an attachment names it.
  const std::string& DatabaseName() const { return fParams.Database; }
  // The engine gives each attachment a page cache of its own (its shared mode, or a Classic server), as the shared
  // attachment last told.
  bool CachePerAttachment() const { return fCachePerAttachment; }

  class TPool;

 private:
  // The shared attachment, connected again when it was cancelled or lost.
  std::shared_ptr<TFbConnection> SharedAttachment();
  TFbConnectionParams SharedParams() const;

  // Connects the shared attachment and learns from it whether each attachment caches pages of its own.
  std::shared_ptr<TFbConnection> ConnectShared();

  TFbConnectionParams fParams;
  bool fOverNetwork = false;
  std::atomic<bool> fCachePerAttachment = false;
  std::shared_ptr<TPool> fPool;
  std::mutex fDBLock;
  std::shared_ptr<TFbConnection> fDB;  // the shared attachment; guarded by fDBLock

  struct TThreadedQuery {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // False (and takes the one try of this AwayRetry) while the database is away.
  bool MayAttempt();
  // When Attempt may try again, in steady-clock ticks; 0 while the database answers.
  std::atomic<std::chrono::steady_clock::rep> fAwayUntil{0};
  std::mutex fThreadsLock;
  std::vector<TThreadedQuery> fThreads;  // guarded by fThreadsLock
};
