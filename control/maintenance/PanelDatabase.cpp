/*
 * Adapts the shared Firebird layer to what the panel needs: attaching with deadlines, one explicit
 * transaction at a time, prepared statements, typed cursors and a cancel that reaches calls in
 * progress. Connect translates the panel's parameters into the layer's, prepares the embedded
 * engine when no server is named, and keeps the attachment after it succeeds. Statements and
 * cursors then each wrap a TFbQuery on that attachment and check first that a transaction is open;
 * SelectFirstValue needs just the attachment. Two process-wide atomics hold the deadline for new
 * connections and whether ShutdownPanelDatabase has anything to stop.
 */
#include "maintenance/PanelDatabase.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "firebird/Firebird.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

// Looks one level below /usr/lib, where multiarch systems have a folder for each architecture, and
// takes the first one holding firebird.msg. An empty path means none was found; the caller then
// makes no links and writes no include.
fs::path InstalledFirebirdHome() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const auto home = entry.path() / "firebird" / "3.0";
    if (fs::exists(home / "firebird.msg", ec)) return home;
  }
  return {};
}

// Set by Connect before it attaches and cleared by ShutdownPanelDatabase.
std::atomic<bool> gEngineUsed = false;
// Read when a connection is made or LongWork copies its parameters, so a change does not reach
// connections already attached.
std::atomic<std::chrono::milliseconds> gCallDeadline{PanelCallDeadline};

}  // namespace

std::chrono::milliseconds PanelCallDeadlineNow() { return gCallDeadline; }

void SetPanelCallDeadlineForTest(std::chrono::milliseconds deadline) { gCallDeadline = deadline; }

void RaiseIfUnanswered(const std::string& server, std::chrono::steady_clock::time_point start) {
  const auto deadline = PanelCallDeadlineNow();
  if (Trim(server).empty() || deadline.count() <= 0) return;
  // An attach that fails sooner was refused for some other reason, and the caller's own error
  // tells more. The tenth of slack allows for a client that gives up slightly early: with 15,000
  // ms the limit is 13,500 ms.
  if (std::chrono::steady_clock::now() - start < deadline * 9 / 10) return;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline).count();
  // The last argument marks the error as unavailable, which is what TellLostServer tests for.
  throw EPanelDatabaseError("The database server " + Trim(server) + " took the connection but did not answer within " +
                                std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"),
                            0, true);
}

void TPanelCancel::Cancel() {
  // The flag must be set before the lists are read. Watch does the reverse, adding its entry
  // before it reads the flag, so a connection registered during a cancel is caught by one side or
  // the other, possibly by both.
  fCancelled = true;
  std::vector<std::shared_ptr<TFbConnection>> connections;
  std::vector<std::function<void()>> others;
  {
    // The lists are copied so that the calls below run without the lock, and a callback may itself
    // call Watch. The shared pointers keep the connections alive until they have been told.
    std::lock_guard guard(fLock);
    for (const auto& weak : fConnections)
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
    others = fOthers;
  }
  for (const auto& connection : connections) connection->CancelCalls();
  for (const auto& other : others) other();
}

void TPanelCancel::Check() const {
  if (fCancelled) throw EPanelCancelled();
}

void TPanelCancel::Watch(const std::shared_ptr<TFbConnection>& connection) {
  {
    std::lock_guard guard(fLock);
    // Drops connections that are gone, so that work opening many of them does not make the list
    // grow without end.
    std::erase_if(fConnections, [](const auto& weak) { return weak.expired(); });
    fConnections.push_back(connection);
  }
  if (fCancelled) connection->CancelCalls();
}

void TPanelCancel::Watch(std::function<void()> onCancel) {
  {
    std::lock_guard guard(fLock);
    // Callbacks are not removed again, so each must stay callable for as long as Cancel may be
    // called, even after its own action has ended. It may also run more than once.
    fOthers.push_back(onCancel);
  }
  if (fCancelled) onCancel();
}

// Returns a changed copy and leaves these parameters as they were, so the same settings still
// serve short operations.
TPanelConnectionParams TPanelConnectionParams::LongWork(std::shared_ptr<TPanelCancel> cancel) const {
  TPanelConnectionParams params = *this;
  params.StatementDeadline = PanelCallDeadlineNow();
  params.CallLimit = PanelLongCallLimit;
  params.Cancel = std::move(cancel);
  return params;
}

void PrepareSharedEmbeddedEngine(const std::string& settingsFolder) {
  static std::once_flag once;
  // The first call's folder counts for the whole process. If that call throws, call_once does not
  // count it as done and a later call tries again.
  std::call_once(once, [&] {
    const fs::path root = fs::path(settingsFolder) / "firebird";
    fs::create_directories(root / "lock");
    const fs::path home = InstalledFirebirdHome();
    for (const char* file : {"firebird.msg", "plugins.conf", "databases.conf"}) {
      std::error_code ec;
      // A link that cannot be made is passed over, as the error code is not looked at, whereas
      // failing to create the folders above throws.
      if (!home.empty() && !fs::exists(root / file, ec)) fs::create_symlink(home / file, root / file, ec);
    }
    // An existing file is left as it is, including changes made to it by hand.
    if (!fs::exists(root / "firebird.conf")) {
      std::ofstream conf(root / "firebird.conf");
      conf << "# Written by KorvaneControl (scripts/run writes the same): the service and the control panel open\n"
              "# the embedded database together, so the engine runs in its shared mode.\n";
      if (!home.empty()) conf << "include " << (home / "firebird.conf").string() << "\n";
      conf << "ServerMode = SuperClassic\n";
    }
    // Both, always: two engines with different lock folders must never open one file together.
    setenv("FIREBIRD", root.c_str(), 1);
    setenv("FIREBIRD_LOCK", (root / "lock").c_str(), 1);
  });
}

// True without touching the client when no attach was tried since the last shutdown. The exchange
// also makes a second call return at once.
bool ShutdownPanelDatabase() { return !gEngineUsed.exchange(false) || FbShutdown(); }

struct TPanelConnection::Impl {
  std::shared_ptr<TFbConnection> connection;  // from Connect

  TFbConnection& Attached() const {
    if (!connection) throw EPanelDatabaseError("Not connected to the database");
    return *connection;
  }
  // The statements that run in the caller's transaction.
  TFbConnection& InTransaction() const {
    // Attached comes first, so a missing connection is reported as such and not as a missing
    // transaction.
    TFbConnection& c = Attached();
    if (!c.InTransaction()) throw EPanelDatabaseError("No transaction is open");
    return c;
  }
};

TPanelConnection::TPanelConnection(TPanelConnectionParams params) : fParams(std::move(params)), fImpl(new Impl) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TPanelConnection::~TPanelConnection() = default;

std::string TPanelConnection::DatabaseString() const { return FbDatabaseString(fParams.Server, fParams.Path); }

void TPanelConnection::Connect() {
  // Calling Connect again on an attached connection does nothing.
  if (fImpl->connection) return;
  if (fParams.Cancel) fParams.Cancel->Check();
  // Before the layer loads the client's dispatcher: the embedded engine reads its configuration once.
  if (fParams.Server.empty()) PrepareSharedEmbeddedEngine(fParams.SettingsFolder);
  // Set before the attempt, since even an attach that fails may have started the client.
  gEngineUsed = true;
  TFbConnectionParams params;
  params.Database = DatabaseString();
  params.User = fParams.User;
  params.Password = fParams.Password;
  // The client fetches rows in batches that fit a few network buffers: with the largest buffer a batch of wide
  // rows (an export of readings) holds several times as many rows, and the export waits less.
  params.Config = "TcpRemoteBufferSize = 32767";
  // Attaching gives up after the deadline; the client's own limit is minutes.
  const auto connect = std::chrono::ceil<std::chrono::seconds>(PanelCallDeadlineNow());
  params.Config += "\nConnectionTimeout = " + std::to_string(connect.count());
  // The panel may run on another machine than the server: the database's TIME_ZONE_INT setting stamps its rows.
  params.SetsUtcOffset = false;
  params.CallDeadline = fParams.StatementDeadline;
  params.CallLimit = fParams.CallLimit;
  auto connection = std::make_shared<TFbConnection>(std::move(params));
  // Registered before attaching, so that a cancel can also end the attach itself.
  if (fParams.Cancel) fParams.Cancel->Watch(connection);
  const auto start = std::chrono::steady_clock::now();
  try {
    connection->Connect();
  } catch (const EFbError&) {
    // Replaces the client's error when the server stayed silent; if it returns, the original error
    // goes on.
    RaiseIfUnanswered(fParams.Server, start);
    throw;
  }
  // Stored after success only, so a failed attempt leaves the object unconnected and Connect may
  // be tried again.
  fImpl->connection = std::move(connection);
}

void TPanelConnection::StartTransaction() {
  TFbConnection& c = fImpl->Attached();
  // Checked here so that a forgotten Commit or Rollback shows up as an error instead of joining
  // two pieces of work.
  if (c.InTransaction()) throw EPanelDatabaseError("A transaction is already open");
  c.StartTransaction(TFbIsolation::Snapshot);
}

void TPanelConnection::Commit() { fImpl->InTransaction().Commit(); }

void TPanelConnection::Rollback() {
  // Does not raise when there is no connection, unlike Commit, so error handlers can call it at
  // any point.
  if (fImpl->connection) fImpl->connection->Rollback();
}

bool TPanelConnection::InTransaction() const { return fImpl->connection && fImpl->connection->InTransaction(); }

void TPanelConnection::ExecSQL(const std::string& sql) { fImpl->InTransaction().ExecSQLDroppingRows(sql); }

void TPanelConnection::ExecSQL(const std::string& sql, const std::vector<std::string>& params) {
  // Called for its check alone. The query below is built on the connection and not on the
  // transaction, so this is what keeps it from running outside one.
  fImpl->InTransaction();
  TFbQuery query(fImpl->connection);
  query.SetSQL(sql);
  for (size_t i = 0; i < params.size(); ++i) query.SetParamText(static_cast<int>(i), params[i]);
  query.Execute();
}

int TPanelConnection::OdsMajorVersion() { return fImpl->Attached().OdsMajorVersion(); }

std::optional<std::string> TPanelConnection::SelectFirstValue(const std::string& sql) {
  fImpl->Attached();
  TFbQuery query(fImpl->connection);
  query.SetSQL(sql);
  query.Open();
  std::optional<std::string> value;
  // A NULL gives an empty string and a missing row gives nullopt, so callers can tell the two
  // apart.
  if (!query.Eof() && query.FieldCount() > 0) value = query.AsString(0);
  query.Close();
  return value;
}

std::uint64_t TPanelConnection::ExecSQLRowsAffected(const std::string& sql) {
  fImpl->InTransaction();
  TFbQuery query(fImpl->connection);
  query.SetSQL(sql);
  query.Execute();
  return static_cast<std::uint64_t>(query.RowsAffected());
}

TServicesAddress PanelServicesAddress(const std::string& dbServer, const std::string& dbPath) {
  std::string joined = dbServer + ":" + dbPath;
  // A single letter before the colon and a backslash right after it mark a drive: "C" and
  // "\Data\DB.FDB" join to C:\Data\DB.FDB, which stays whole. Cutting at the colon would make "C"
  // the server.
  if (joined.find(':') == 1 && joined.find('\\') == 2) return {"localhost", joined};
  TServicesAddress address;
  // NextToken takes the server off the front and leaves the rest in joined: "db1" with
  // "/data/a.fdb" gives those two parts back, and an empty server stays empty.
  address.Server = NextToken(joined, ':');
  address.Database = joined;
  return address;
}

bool IsLocalServer(const std::string& server) {
  std::string host = Trim(server);
  // Without a "/" find returns npos and the whole text is kept; "localhost/3051" becomes
  // "localhost".
  host = host.substr(0, host.find('/'));  // "host/port"
  return host.empty() || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct TPanelStatement::Impl {
  TFbQuery query;
};

TPanelStatement::TPanelStatement(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

TPanelStatement::~TPanelStatement() = default;

std::unique_ptr<TPanelStatement> TPanelConnection::Prepare(const std::string& sql) {
  fImpl->InTransaction();
  auto impl = std::unique_ptr<TPanelStatement::Impl>(new TPanelStatement::Impl{TFbQuery(fImpl->connection)});
  impl->query.SetSQL(sql);
  // The constructor is private and open to TPanelConnection as a friend, so make_unique could not
  // call it.
  return std::unique_ptr<TPanelStatement>(new TPanelStatement(std::move(impl)));
}

void TPanelStatement::Execute(std::span<const std::optional<std::string_view>> params) {
  TFbQuery& query = fImpl->query;
  // Checked at each run, because the transaction open at Prepare may have ended since.
  if (!query.Connection().InTransaction()) throw EPanelDatabaseError("No transaction is open");
  if (params.size() != static_cast<size_t>(query.ParamCount()))
    throw EPanelDatabaseError("The statement takes " + std::to_string(query.ParamCount()) + " values, not " +
                              std::to_string(params.size()));
  // Every marker is bound anew, so no value from the previous run is carried over.
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i])
      query.SetParamText(static_cast<int>(i), *params[i]);
    else
      query.SetParamNull(static_cast<int>(i));
  }
  query.Execute();
}

namespace {

TPanelFieldKind KindOf(const TFbFieldType& type) {
  switch (type.Kind) {
    case TFbFieldKind::Text: return type.Fixed ? TPanelFieldKind::FixedText : TPanelFieldKind::Text;
    // Whole and scaled numbers share one kind and are told apart by the field's Scale: 12.34 in a
    // NUMERIC(9,2) arrives as 1234 with scale -2.
    case TFbFieldKind::Integer:
    case TFbFieldKind::Numeric: return TPanelFieldKind::Integer;
    case TFbFieldKind::Float: return TPanelFieldKind::Float;
    case TFbFieldKind::Date: return TPanelFieldKind::Date;
    case TFbFieldKind::Time: return TPanelFieldKind::Time;
    case TFbFieldKind::Timestamp: return TPanelFieldKind::TimeStamp;
    case TFbFieldKind::Boolean: return TPanelFieldKind::Boolean;
    case TFbFieldKind::TextBlob:
    case TFbFieldKind::Blob: return TPanelFieldKind::Blob;
    case TFbFieldKind::Array: return TPanelFieldKind::Array;
    case TFbFieldKind::Other: break;
  }
  return TPanelFieldKind::Other;
}

}  // namespace

struct TPanelCursor::Impl {
  TFbQuery query;
  std::vector<TPanelField> fields;
  bool started = false;  // Open has read the first row already
};

// The column descriptions are collected once, right after opening, so Fields is usable before the
// first Next and also when the query has no rows.
std::unique_ptr<TPanelCursor> TPanelConnection::OpenCursor(const std::string& sql) {
  fImpl->InTransaction();
  auto impl = std::unique_ptr<TPanelCursor::Impl>(new TPanelCursor::Impl{TFbQuery(fImpl->connection), {}, false});
  TFbQuery& query = impl->query;
  query.SetSQL(sql);
  query.Open();
  for (int i = 0; i < query.FieldCount(); ++i) {
    const TFbFieldType type = query.FieldType(i);
    impl->fields.push_back({query.FieldName(i), KindOf(type), type.Scale, type.Binary});
  }
  return std::make_unique<TPanelCursor>(std::move(impl));
}

TPanelCursor::TPanelCursor(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

TPanelCursor::~TPanelCursor() = default;

const std::vector<TPanelField>& TPanelCursor::Fields() const { return fImpl->fields; }

int TPanelCursor::FieldIndex(std::string_view name) const { return fImpl->query.FieldIndex(name); }

bool TPanelCursor::Next() {
  // The first call finds started false and does not step, as that would skip the row Open has
  // read. A loop of the form while (Next()) thus sees each row, and none for an empty result.
  if (std::exchange(fImpl->started, true)) fImpl->query.Next();
  return !fImpl->query.Eof();
}

bool TPanelCursor::IsNull(size_t field) const { return fImpl->query.IsNull(static_cast<int>(field)); }

std::string_view TPanelCursor::Text(size_t field) const { return fImpl->query.TextView(static_cast<int>(field)); }

std::int64_t TPanelCursor::Integer(size_t field) const { return fImpl->query.AsInteger(static_cast<int>(field)); }

double TPanelCursor::Float(size_t field) const { return fImpl->query.AsDouble(static_cast<int>(field)); }

TDateTime TPanelCursor::DateTime(size_t field) const { return fImpl->query.AsDateTime(static_cast<int>(field)); }

bool TPanelCursor::Boolean(size_t field) const { return fImpl->query.AsBoolean(static_cast<int>(field)); }

std::string TPanelCursor::BlobText(size_t field) {
  const int index = static_cast<int>(field);
  const TFbFieldKind kind = fImpl->query.FieldKind(index);
  // Checks the column's type itself, while the other readers leave that to the caller, who can
  // look at Fields.
  if (kind != TFbFieldKind::Blob && kind != TFbFieldKind::TextBlob)
    throw EPanelDatabaseError("Column " + fImpl->query.FieldName(index) + " is no blob");
  return fImpl->query.AsString(index);
}
