#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/DataRow.h"
#include "vask/DateTimeUtils.h"

// The service's thin layer over the Firebird client's C++ interface: attachments, statements with parameters
// bound as text, result rows read as text, selectable stored procedures, one-transaction batches and the
// services manager. Nothing outside Firebird.cpp sees the client's own headers.
//
// Database strings: a plain path opens the file with the embedded engine; "host:path" and "host/port:path"
// go to a Firebird server.

// A failure reported by the client or the engine. what() is Firebird's own message text (its lines joined by
// "\n"); callers decide by its codes (Code(), UniqueViolation(), UserException()).
class EFbError : public std::runtime_error {
 public:
  // unavailable: the database could not be reached at all (a failed attach), whatever the code.
  explicit EFbError(const std::string& message, std::intptr_t code = 0, bool unavailable = false);
  // The first error code of the engine's status (isc_...), 0 for failures of this layer itself.
  std::intptr_t Code() const { return fCode; }
  // A unique or primary key, or a unique index, refused a duplicate value.
  bool UniqueViolation() const;
  // The name of the user exception a trigger or procedure raised ("E_SU_USER"), empty for other failures.
  const std::string& UserException() const { return fUserException; }
  void SetUserException(std::string aName) { fUserException = std::move(aName); }
  // The attachment is gone (network failure, server shut down): it must not be used again.
  bool ConnectionLost() const;
  // The database did not serve the statement: it could not be reached, the attachment was lost, or the
  // statement was cancelled at its deadline. Nothing was wrong with the statement; it may succeed later.
  bool Unavailable() const;

 private:
  std::intptr_t fCode;
  bool fUnavailable;
  std::string fUserException;
};

// An EFbError whose Unavailable() holds.
bool FbUnavailable(const std::exception& error);

struct TFbConnectionParams {
  std::string Database;
  std::string User;
  std::string Password;
  // Path or name of the client library to load; empty uses the one the program is linked with.
  std::string ClientLibrary;
  // How long one call on the attachment may take (0: no limit). A call still running then is cancelled, and
  // when it has not returned FbCancelGrace later (a server that answers nothing), the attachment's connection
  // is closed under it; either way it raises an Unavailable() error and the attachment is not used again.
  // Attaching gives up after the same time.
  std::chrono::milliseconds CallDeadline{0};
};

inline constexpr std::chrono::milliseconds FbCancelGrace{1000};

// The database string for a server and a path: the plain path (embedded engine) when server is empty.
std::string FbDatabaseString(std::string_view server, std::string_view path);

// Ends the client's connections and the embedded engine's threads (all client libraries in use), so that a
// process ends with its databases closed cleanly. Nothing may use the Firebird layer afterwards.
void FbShutdown();

// One attachment to a database. Character set UTF8, SQL dialect 3.
//
// Statements run on queries (TFbQuery) made over the connection. Each statement commits on its own, unless
// StartTransaction opened a transaction for a batch: then every statement of the connection's queries runs in
// it until Commit or Rollback.
//
// Every attachment sets the session's "UTC_OFFSET" context variable (minutes local time is ahead of UTC), which
// the database's triggers read to stamp rows in UTC.
//
// Locking: Firebird serialises calls on one attachment, so queries on one connection may run on several
// threads. fLock guards the attachment pointer and the batch transaction against Connect/Disconnect. The
// deadline watchdog takes only its own lock and the connection's busy lock, never fLock, which a blocked call
// may hold.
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
  // Asks the server whether the attachment still works; false also when not connected.
  bool Ping();
  // Sets "UTC_OFFSET" again when the local offset changed since it was last set (daylight saving).
  void SyncUtcOffset();

  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // Runs one statement without parameters and rows (DDL, EXECUTE BLOCK), in the batch transaction when one is
  // open, else committed on its own.
  void ExecSQL(std::string_view sql);

  struct Impl;

 private:
  friend class TFbQuery;
  Impl& GetImpl() const { return *fImpl; }

  TFbConnectionParams fParams;
  std::unique_ptr<Impl> fImpl;
};

enum class TFbFieldKind { Text, Integer, Numeric, Float, Date, Time, Timestamp, Boolean, TextBlob, Blob, Other };

// One statement on a connection, IBDAC-style: set the SQL text, set parameters by name (":name" in the text)
// or by position ("?"), then Open (rows) or Execute (no rows), walk the rows and read columns by name.
//
// Parameters are bound as text and the engine converts them to the parameter's type ("dd.mm.yyyy hh:nn:ss",
// numbers with "."). An empty text binds NULL to a parameter that is not text: models hold NULL columns as
// empty text and write them back unchanged.
//
// Columns read as text: NULL as "", TIMESTAMP as "dd.mm.yyyy hh:nn:ss", DATE as "dd.mm.yyyy", TIME as
// "hh:nn:ss", numbers with ".", BOOLEAN as "True"/"False", CHAR without its trailing blanks, text BLOBs whole
// (read when first asked for).
//
// The query's own transaction starts with Open or Execute; Execute commits it (rolls it back on failure), Close
// commits it after the rows were read. In a batch transaction of the connection nothing is committed here.
//
// A query is used by one thread at a time.
class TFbQuery final : public IVaskDataRow {
 public:
  explicit TFbQuery(std::shared_ptr<TFbConnection> connection);
  ~TFbQuery() override;
  TFbQuery(const TFbQuery&) = delete;
  TFbQuery& operator=(const TFbQuery&) = delete;

  TFbConnection& Connection() const { return *fConnection; }
  const std::shared_ptr<TFbConnection>& SharedConnection() const { return fConnection; }

  // Sets the statement text; closes the query and clears the parameters.
  void SetSQL(std::string sql);
  const std::string& SQL() const { return fSQL; }
  // Makes the query call a selectable stored procedure: SELECT * FROM name(:param, ...) with the procedure's
  // own input parameter names, looked up in the database.
  void SetStoredProcName(std::string_view name);

  void SetParam(std::string_view name, std::string_view value);
  void SetParam(std::string_view name, std::int64_t value);
  void SetParamNull(std::string_view name);
  // Positional parameters ("?" in the text), from 0.
  void SetParam(int position, std::string_view value);
  void SetParamNull(int position);
  void ClearParams();
  // The parameter names of the statement text in order of first appearance, as written.
  std::vector<std::string> ParamNames() const;

  // Runs a statement that returns rows and positions on the first row.
  void Open();
  // Runs a statement that returns no rows; values of a RETURNING clause become the current row.
  void Execute();
  void Close();
  bool Active() const { return fActive; }
  bool Eof() const { return fEof; }
  void Next();
  // 0 with no row, 1 with exactly one, 2 with more (reads at most one row ahead).
  int RecordCount();
  // Rows changed by the last Execute.
  std::int64_t RowsAffected() const { return fRowsAffected; }

  // The current row (IVaskDataRow). Indexes out of range raise EFbError.
  int FieldCount() const override;
  std::string FieldName(int index) const override;
  int FieldIndex(std::string_view name) const override;
  bool IsNull(int index) const override;
  bool IsTimestamp(int index) const override;
  std::string AsString(int index) const override;
  // The value of the named column; a column the row does not have raises EFbError.
  std::string FieldByName(std::string_view name) const;
  TFbFieldKind FieldKind(int index) const;
  // Date, time and time-stamp columns as the system's day count (with milliseconds); 0 for NULL.
  TDateTime AsDateTime(int index) const;

  struct Impl;

 private:
  void CheckField(int index) const;
  void Prepare();
  void BeginTransaction();
  void EndTransaction(bool commit);
  void Run(bool keepOpen);

  std::shared_ptr<TFbConnection> fConnection;
  std::string fSQL;
  std::unique_ptr<Impl> fImpl;
  bool fActive = false;
  bool fEof = true;
  std::int64_t fRowsAffected = 0;
};

// The services manager of a server (or of the embedded engine when Server is empty).
struct TFbServiceParams {
  std::string Server;  // "host" or "host/port"; empty for the embedded engine
  std::string User;
  std::string Password;
  std::string ClientLibrary;
};

// Runs one service action at a time to its end. Output lines (verbose output, validation reports) go to the
// callback as they arrive; a failure the service reports raises EFbError with its message.
class TFbServices {
 public:
  using TLineHandler = std::function<void(const std::string& line)>;

  explicit TFbServices(TFbServiceParams params);
  ~TFbServices();
  TFbServices(const TFbServices&) = delete;
  TFbServices& operator=(const TFbServices&) = delete;

  void Attach();
  void Detach();
  bool Attached() const;

  // Online backup of database (a path as the server sees it) into backupFile. Verbose when onLine is set.
  void Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine = {});
  // Restores backupFile into database; replace allows overwriting an existing file.
  void Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize = 8192,
               const TLineHandler& onLine = {});
  // Full validation of the database; every line of the report goes to onLine.
  void Validate(const std::string& database, const TLineHandler& onLine);

  // How long one wait for the service's output may take on the server before it answers again.
  static constexpr int PollSeconds = 1;

  struct Impl;

 private:
  void Run(const std::vector<unsigned char>& request, const TLineHandler& onLine);

  TFbServiceParams fParams;
  std::unique_ptr<Impl> fImpl;
};
