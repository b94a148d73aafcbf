#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "firebird/Firebird.Error.h"
#include "vask/DateTimeUtils.h"

// The panel's SQL connection: one attachment per operation, made from the shared settings, freed when the
// operation ends. Character set UTF8, SQL dialect 3. A thin adaptor over the shared Firebird layer
// (units/firebird), whose errors it raises.
//
// An empty address opens the file with the embedded engine inside the panel. The service opens the same file
// with its embedded engine, so both run the engine in its shared mode (SuperClassic) with one lock folder
// beside the settings file: see PrepareSharedEmbeddedEngine.

using EPanelDatabaseError = EFbError;

// How long the panel waits for a database server, as the service does: attaching (the SQL connection and the
// services manager) gives up after it, so that a server that accepts and never answers fails the operation as
// unavailable instead of holding it; so does each call of a connection whose StatementDeadline says so. Long
// work (an export, a deletion, a script, an update) runs under LongWork: a call may go on for as long as the
// server keeps answering the layer's pings, and fails the deadline after the server's last answer.
inline constexpr std::chrono::milliseconds PanelCallDeadline{15000};
// The longest one call of long work may take while the server answers.
inline constexpr std::chrono::milliseconds PanelLongCallLimit{std::chrono::hours(24)};
// An attach to a server that took the connection and never answered ends at the deadline with what the client
// makes of it ("connection rejected by remote interface"): called with the attach's failure in flight, raises
// what happened instead when it came that late from an attach to a server begun at start; otherwise does nothing.
void RaiseIfUnanswered(const std::string& server, std::chrono::steady_clock::time_point start);
// Runs work on a connection that is attached: a failure that leaves the database unavailable (the server stopped
// answering for the deadline, the connection was lost) is raised as that, with the layer's text below.
template <class Work>
auto TellLostServer(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const EFbError& e) {
    if (!e.Unavailable()) throw;
    throw EPanelDatabaseError(
        std::string("The database server stopped answering, or the connection to it was lost: the work was stopped "
                    "and rolled back.\n") +
            e.what(),
        e.Code(), true);
  }
}
// The deadline of connections made from now on.
std::chrono::milliseconds PanelCallDeadlineNow();
void SetPanelCallDeadlineForTest(std::chrono::milliseconds deadline);

class TFbConnection;

// The user's cancel of long work, handed to the connections (and services) the work makes: Cancel, from any
// thread, ends the call each of them is in at once and fails every later call, so the work ends and what it
// had not committed is rolled back.
class TPanelCancel {
 public:
  void Cancel();
  bool Cancelled() const { return fCancelled; }
  // Raises EPanelCancelled once cancelled.
  void Check() const;
  // The connection's calls end with the cancel; Cancel comes to it at once when it was cancelled already.
  void Watch(const std::shared_ptr<TFbConnection>& connection);
  // The same for anything else that can be ended (a services action).
  void Watch(std::function<void()> onCancel);

 private:
  std::atomic<bool> fCancelled = false;
  mutable std::mutex fLock;
  std::vector<std::weak_ptr<TFbConnection>> fConnections;  // guarded by fLock
  std::vector<std::function<void()>> fOthers;              // guarded by fLock
};

// Work ended by the user's cancel.
class EPanelCancelled : public std::runtime_error {
 public:
  EPanelCancelled() : std::runtime_error("Cancelled by the user") {}
};

struct TPanelConnectionParams {
  std::string Server;  // "host" or "host/port"; empty for the embedded engine
  std::string User;
  std::string Password;
  std::string Path;
  std::string SettingsFolder;                      // with a trailing "/": where the shared engine's configuration lives
  std::chrono::milliseconds StatementDeadline{0};  // how long each call may take; 0: no limit
  std::chrono::milliseconds CallLimit{0};          // beyond it while the server answers pings (long work)
  std::shared_ptr<TPanelCancel> Cancel{};          // the user's cancel of the work, when it may be cancelled

  // The same for long work that the user may cancel: calls under the deadline and the long-call limit.
  TPanelConnectionParams LongWork(std::shared_ptr<TPanelCancel> cancel) const;
};

class TPanelStatement;
class TPanelCursor;

class TPanelConnection {
 public:
  explicit TPanelConnection(TPanelConnectionParams params);
  ~TPanelConnection();
  TPanelConnection(const TPanelConnection&) = delete;
  TPanelConnection& operator=(const TPanelConnection&) = delete;

  // The database string: "address:path", or the plain path for the embedded engine.
  std::string DatabaseString() const;
  void Connect();
  // The first column of the first row as text (NULL as empty, as the shared layer reads columns as text);
  // nullopt when there is no row. Inside the open transaction when there is one, else in one of its own.
  std::optional<std::string> SelectFirstValue(const std::string& sql);

  // One transaction at a time for statements that belong together, a snapshot of the database; the destructor
  // rolls back one left open.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;
  // Runs a statement in the open transaction; rows it returns (a SELECT in a script) are read and dropped. One
  // that ends the transaction itself (COMMIT in a script) leaves none open.
  void ExecSQL(const std::string& sql);
  // The same with the statement's "?" markers bound to texts, in order (the engine converts them).
  void ExecSQL(const std::string& sql, const std::vector<std::string>& params);
  // The major number of the database's on-disk structure.
  int OdsMajorVersion();
  // Prepares a statement to run many times; it lives no longer than the connection.
  std::unique_ptr<TPanelStatement> Prepare(const std::string& sql);
  // Runs a statement that returns no rows in the open transaction; the number of rows it changed.
  std::uint64_t ExecSQLRowsAffected(const std::string& sql);
  // Opens a query's rows in the open transaction. The cursor must go before the transaction ends.
  std::unique_ptr<TPanelCursor> OpenCursor(const std::string& sql);

  struct Impl;

 private:
  TPanelConnectionParams fParams;
  std::unique_ptr<Impl> fImpl;
};

// A statement prepared once and run many times in its connection's open transaction (the one open at each
// run), its "?" markers bound to texts in order, nullopt binding NULL; the engine converts each text to its
// marker's type, as it converts a literal.
class TPanelStatement {
 public:
  ~TPanelStatement();
  TPanelStatement(const TPanelStatement&) = delete;
  TPanelStatement& operator=(const TPanelStatement&) = delete;

  void Execute(std::span<const std::optional<std::string_view>> params);

  struct Impl;

 private:
  friend class TPanelConnection;
  explicit TPanelStatement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> fImpl;
};

// The kinds of column a cursor tells apart.
enum class TPanelFieldKind { Text, FixedText, Integer, Float, Date, Time, TimeStamp, Boolean, Blob, Array, Other };

struct TPanelField {
  std::string Name;  // as the catalogue stores it: upper case unless it was created quoted
  TPanelFieldKind Kind = TPanelFieldKind::Other;
  int Scale = 0;        // Integer: the power of ten its stored value is counted in (NUMERIC(9,2): -2)
  bool Binary = false;  // Text, FixedText: character set OCTETS, bytes rather than characters
};

// The rows of one query, read in the columns' own types, one row at a time (the engine sends them in batches).
class TPanelCursor {
 public:
  struct Impl;
  explicit TPanelCursor(std::unique_ptr<Impl> impl);
  ~TPanelCursor();
  TPanelCursor(const TPanelCursor&) = delete;
  TPanelCursor& operator=(const TPanelCursor&) = delete;

  const std::vector<TPanelField>& Fields() const;
  // The column of that name (letter case ignored), or -1.
  int FieldIndex(std::string_view name) const;
  // Steps to the next row; false after the last one.
  bool Next();
  // The current row's values; each reader is for its kinds of column only.
  bool IsNull(size_t field) const;
  std::string_view Text(size_t field) const;  // Text, FixedText (with its padding); UTF-8
  std::int64_t Integer(size_t field) const;   // Integer, as stored: its Scale says where the point goes
  double Float(size_t field) const;
  TDateTime DateTime(size_t field) const;  // Date, Time (on day 0), TimeStamp
  bool Boolean(size_t field) const;
  std::string BlobText(size_t field);  // Blob: its whole content

 private:
  std::unique_ptr<Impl> fImpl;
};

// The services address of a connection (the panel's backup, restore and validation): the database server and
// the database as the server sees it. Address and path are joined by ":" and cut at the first ":"; a text that
// begins with a drive ("C" and "\\Data\\DB.FDB") is a local path. An empty server is this machine's embedded
// engine.
struct TServicesAddress {
  std::string Server;
  std::string Database;
};
TServicesAddress PanelServicesAddress(const std::string& dbServer, const std::string& dbPath);
// True when the server runs on this machine (the embedded engine or a loopback address), so the files it
// writes can be checked from here.
bool IsLocalServer(const std::string& server);

// Points this process's embedded engine at a configuration of its own in <settingsFolder>firebird/ (the
// installed one with ServerMode = SuperClassic) and at the lock folder <settingsFolder>firebird/lock, writing
// them when missing. scripts/run starts the service with the same two folders. The engine then takes a shared
// lock on the database file and coordinates through the common lock folder, so the service and the panel may
// have the file open together; an engine in the exclusive mode (a service started otherwise) refuses the
// second opener instead, and no file is ever opened by two engines that do not share a lock folder.
// Takes effect before the process's first embedded attachment only; later calls change nothing.
void PrepareSharedEmbeddedEngine(const std::string& settingsFolder);

// Stops the engine's threads and closes its files before the process ends; false when the client still waits for a
// server that stopped answering (see FbShutdown): end the process with std::_Exit then.
bool ShutdownPanelDatabase();
