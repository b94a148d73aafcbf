#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firebird/Firebird.Error.h"

// Database strings: a plain path opens the file with the embedded engine; "host:path" and "host/port:path"
// go to a Firebird server.

// A time from which the calls of the attachments that share it end: a call still running then has its connection
// closed under it at once, and a new call or attach fails as unavailable without asking the server. A program's
// stop sets it, so that a server that answers nothing holds the stop no longer than the program allows.
class TFbCallBound {
 public:
  using TClock = std::chrono::steady_clock;
  void EndBy(TClock::time_point when);
  // Moves a time set later, unless it has passed: calls that ended stay ended.
  void Postpone(TClock::time_point when);
  bool Passed(TClock::time_point now = TClock::now()) const;
  // The time set, or TClock::time_point::max() while none is.
  TClock::time_point When() const;

 private:
  std::atomic<TClock::rep> fEndBy{0};  // 0 while unset
};

struct TFbConnectionParams {
  std::string Database;
  std::string User;
  std::string Password;
  // Path or name of the client library to load; empty uses the one the program is linked with.
  std::string ClientLibrary;
  // How long one call on the attachment may take (0: no limit). A call still running then is cancelled, and
  // when it has not returned FbCancelGrace later (a server that answers nothing), the attachment's connection
  // is closed under it; either way it raises an Unavailable() error and the attachment is not used again.
  // Attaching gives up after the same time, unless AttachLimit says otherwise.
  std::chrono::milliseconds CallDeadline{0};
  // Configuration lines for this attachment (firebird.conf syntax), e.g. the client's network buffer size.
  std::string Config{};
  // Pages the attachment's cache holds (0: the engine's setting). Where the engine shares one cache among the
  // attachments, only the first attachment's counts.
  int PageBuffers = 0;
  // Whether attaching sets the session's "UTC_OFFSET" from this machine's clock. A program on another machine
  // than the server leaves it unset, so that the database's TIME_ZONE_INT setting stamps its rows.
  bool SetsUtcOffset = true;
  // How long one call may run while the server still answers (0 or less than CallDeadline: CallDeadline), for
  // long work (a report, an export, a deletion of millions of rows). Past CallDeadline such a call goes on only
  // while another attachment to the database keeps answering pings: when the server stops answering, the call
  // ends CallDeadline after its last answer. SetCallLimit changes it for the calls that follow.
  std::chrono::milliseconds CallLimit{0};
  // Shared by the attachments whose calls a program's stop must end (nullptr: none).
  std::shared_ptr<TFbCallBound> Bound{};
  // How long attaching to a server may take as a whole, its first answer included (0: CallDeadline): a server that
  // has not answered by then, or stopped answering amid the attach, fails it as unavailable.
  std::chrono::milliseconds AttachLimit{0};
};

// Read committed sees each row as last committed; a snapshot sees the database as it was when the transaction
// started, for reads that must agree with each other (a count and the rows counted). SnapshotNoWait is a snapshot
// whose statements fail at once on a row another transaction holds, as a client such as isql may choose: the
// service uses none, the tests play such a client with it.
enum class TFbIsolation { ReadCommitted, Snapshot, SnapshotNoWait };

inline constexpr std::chrono::milliseconds FbCancelGrace{1000};

// The database string for a server and a path: the plain path (embedded engine) when server is empty.
std::string FbDatabaseString(std::string_view server, std::string_view path);

// Ends the client's connections and the embedded engine's threads (all client libraries in use), so that a
// process ends with its databases closed cleanly. Nothing may use the Firebird layer afterwards. False when that
// took longer than aBound: the client then still waits for a server that stopped answering (an attach abandoned at
// its deadline has no bound of its own), and the caller ends the process with std::_Exit rather than wait, since
// a normal exit would free the library under that wait.
bool FbShutdown(std::chrono::milliseconds aBound = std::chrono::seconds(5));

// One attachment to a database. Character set UTF8, SQL dialect 3.
//
// Statements run on queries (TFbQuery) made over the connection. Each statement commits on its own, unless
// StartTransaction (or a TFbTransaction) opened a transaction for a batch: then every statement of the
// connection's queries runs in it until Commit or Rollback.
//
// An attachment sets the session's "UTC_OFFSET" context variable (minutes local time is ahead of UTC), which
// the database's triggers read to stamp rows in UTC, unless its parameters say otherwise.
//
// Locking: Firebird serialises calls on one attachment, so queries on one connection may run on several
// threads. Impl::lock guards the attachment pointer and the batch transaction against Connect/Disconnect. The
// deadline watchdog takes only its own lock and the connection's busy lock, never Impl::lock, which a blocked
// call may hold.
class TFbConnection {
 public:
  explicit TFbConnection(TFbConnectionParams params);
  ~TFbConnection();
  TFbConnection(const TFbConnection&) = delete;
  TFbConnection& operator=(const TFbConnection&) = delete;

  const TFbConnectionParams& Params() const { return fParams; }
  // The server part of the database string, empty for the embedded engine.
  std::string ServerName() const;

  void Connect();
  // Creates the database file (UTF8, the given page size) and stays attached to it.
  void CreateDatabase(int pageSize = 8192);
  // Detaches; an open batch transaction is rolled back.
  void Disconnect();
  bool Connected() const;
  // Asks the server whether the attachment still works; false also when not connected. aWithin (when above 0 and
  // below the calls' deadline): the ping is cancelled as a call at its deadline would be, that much after it began.
  bool Ping(std::chrono::milliseconds aWithin = {});
  // The longest the next calls may run while the server answers (TFbConnectionParams::CallLimit).
  void SetCallLimit(std::chrono::milliseconds limit);
  // From any thread: ends the call in progress at once, as its deadline would (the engine's cancel, and the
  // connection closed FbCancelGrace later when the server does not answer that), gives up an attach to a server
  // that is waiting, and fails every later call without asking the server. The calls raise an Unavailable() error; an
  // open transaction is the engine's to roll back, and is when the attachment goes.
  void CancelCalls();
  // Sets "UTC_OFFSET" again when the local offset changed since it was last set (daylight saving).
  void SyncUtcOffset();
  // The major version of the database file's on-disk structure.
  int OdsMajorVersion();
  // Whether the engine gives each attachment a page cache of its own (its shared mode, embedded or a server's
  // Classic/SuperClassic): attachments that write the same pages then hand them to each other through the disk.
  bool CachePerAttachment();

  // aLockWait: how long a read committed transaction waits for a row another transaction holds (default
  // FbClient::LockTimeoutSeconds); the wait ends in an EFbError whose Conflict() holds.
  void StartTransaction(TFbIsolation isolation = TFbIsolation::ReadCommitted,
                        std::chrono::seconds aLockWait = std::chrono::seconds(0));
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // Runs one statement without parameters and rows (DDL, EXECUTE BLOCK), in the batch transaction when one is
  // open, else committed on its own. A statement that ends the batch transaction itself (COMMIT, ROLLBACK in a
  // script) leaves none open.
  void ExecSQL(std::string_view sql);
  // The same for a statement of a script, which may also return rows (a SELECT, a procedure's values): they are
  // read to the end and dropped.
  void ExecSQLDroppingRows(std::string_view sql);

  struct Impl;

 private:
  friend class TFbQuery;
  Impl& GetImpl() const { return *fImpl; }
  // An integer item of the database's information (isc_info_...); aWhat names it in the error when missing.
  int InfoInteger(unsigned char aItem, const char* aWhat);

  TFbConnectionParams fParams;
  std::unique_ptr<Impl> fImpl;
};

// The batch transaction of a connection for one scope: every writer of several rows stores them through one,
// so that they land together or not at all. Leaving the scope without Commit rolls the rows back.
class TFbTransaction {
 public:
  // aLockWait as for TFbConnection::StartTransaction.
  explicit TFbTransaction(TFbConnection& connection, std::chrono::seconds aLockWait = std::chrono::seconds(0));
  ~TFbTransaction();
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  // A commit that fails leaves the transaction open, for the scope's end to roll back.
  void Commit();
  void Rollback();

 private:
  TFbConnection& fConnection;
};

// Cancels the database calls of the threads that run under it, on whatever attachment they use: what no one waits
// for any more (a request whose client left) stops its statement at once instead of at its limit. The call in
// progress is cancelled as the deadline cancels one (it fails as unavailable, and its attachment is not used
// again), unless another thread's call shares its attachment, which the engine may be running instead; every
// later call of a thread under it fails at once.
//
// Locking: fLock guards the calls in progress and the flag; under it only a connection's busyLock is taken.
class TFbCancellation {
 public:
  TFbCancellation() = default;
  TFbCancellation(const TFbCancellation&) = delete;
  TFbCancellation& operator=(const TFbCancellation&) = delete;

  // From any thread, also while no call runs.
  void Cancel();
  bool Cancelled() const;

  // The calls of this thread are under aCancellation until the scope ends; scopes nest, the innermost counts.
  class TScope {
   public:
    explicit TScope(TFbCancellation& aCancellation);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

   private:
    TFbCancellation* fOuter;
  };

  // For the connections' calls: the cancellation of this thread (nullptr: none), and a call beginning and ending
  // under it (nested calls on one attachment count each).
  static TFbCancellation* Current();
  void Begin(TFbConnection::Impl& aConnection);
  void End(TFbConnection::Impl& aConnection) noexcept;

 private:
  mutable std::mutex fLock;
  bool fCancelled = false;                   // guarded by fLock
  std::vector<TFbConnection::Impl*> fCalls;  // guarded by fLock: the connections of the calls in progress
};
