#include "maintenance/PanelDatabase.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <type_traits>

#include "maintenance/PanelSignals.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

using namespace Firebird;

namespace fs = std::filesystem;

namespace {

constexpr unsigned Dialect = 3;

// The engine's message text of a failed call.
[[noreturn]] void Raise(IMaster* master, const FbException& e) {
  char text[1024];
  master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
  throw EPanelDatabaseError(text);
}

// Runs call with a throwing status; an engine failure comes out as EPanelDatabaseError with its text.
template <class Call>
auto RunThrowing(IMaster* master, Call call) -> decltype(call(std::declval<ThrowStatusWrapper&>())) {
  ThrowStatusWrapper status(master->getStatus());
  try {
    if constexpr (std::is_void_v<decltype(call(status))>) {
      call(status);
      status.dispose();
    } else {
      auto result = call(status);
      status.dispose();
      return result;
    }
  } catch (const FbException& e) {
    status.dispose();
    Raise(master, e);
  }
}

fs::path InstalledFirebirdHome() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const auto home = entry.path() / "firebird" / "3.0";
    if (fs::exists(home / "firebird.msg", ec)) return home;
  }
  return {};
}

std::atomic<bool> gEngineUsed = false;

}  // namespace

// After an attachment, also one that failed: the engine may have taken SIGTERM and SIGINT.
TSignalHandlersKept::~TSignalHandlersKept() { ReassertSignalHandlers(); }

void PrepareSharedEmbeddedEngine(const std::string& settingsFolder) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const fs::path root = fs::path(settingsFolder) / "firebird";
    fs::create_directories(root / "lock");
    const fs::path home = InstalledFirebirdHome();
    for (const char* file : {"firebird.msg", "plugins.conf", "databases.conf"}) {
      std::error_code ec;
      if (!home.empty() && !fs::exists(root / file, ec)) fs::create_symlink(home / file, root / file, ec);
    }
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

void ShutdownPanelDatabase() {
  if (!gEngineUsed.exchange(false)) return;
  IMaster* master = fb_get_master_interface();
  IStatus* status = master->getStatus();
  CheckStatusWrapper wrapper(status);
  IProvider* dispatcher = master->getDispatcher();
  dispatcher->shutdown(&wrapper, 0, fb_shutrsn_app_stopped);
  dispatcher->release();
  status->dispose();
}

struct TPanelConnection::Impl {
  IMaster* master = fb_get_master_interface();
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;

  void RequireAttachment() const {
    if (att == nullptr) throw EPanelDatabaseError("Not connected to the database");
  }
  // Rolls back quietly: on a lost connection the handle is only released.
  void DropTransaction() {
    if (tra == nullptr) return;
    CheckStatusWrapper quiet(master->getStatus());
    tra->rollback(&quiet);
    if (quiet.getState() & IStatus::STATE_ERRORS) tra->release();
    quiet.dispose();
    tra = nullptr;
  }
  template <class Call>
  auto Run(Call call) -> decltype(call(std::declval<ThrowStatusWrapper&>())) {
    return RunThrowing(master, call);
  }
  // A statement may end the transaction it ran in (COMMIT, ROLLBACK) or start one: the engine answers with the
  // transaction that is open afterwards and has freed the one it ended, so only the answer may be used again.
  void Adopt(ITransaction* after) { tra = after; }
};

TPanelConnection::TPanelConnection(TPanelConnectionParams params) : fParams(std::move(params)), fImpl(new Impl) {}

TPanelConnection::~TPanelConnection() {
  fImpl->DropTransaction();
  if (fImpl->att == nullptr) return;
  IStatus* status = fImpl->master->getStatus();
  CheckStatusWrapper wrapper(status);
  fImpl->att->detach(&wrapper);
  if (wrapper.getState() & IStatus::STATE_ERRORS) fImpl->att->release();  // a lost connection cannot detach
  status->dispose();
}

std::string TPanelConnection::DatabaseString() const {
  return fParams.Server.empty() ? fParams.Path : fParams.Server + ":" + fParams.Path;
}

void TPanelConnection::Connect() {
  if (fParams.Server.empty()) PrepareSharedEmbeddedEngine(fParams.SettingsFolder);
  const TSignalHandlersKept keep;
  gEngineUsed = true;
  IMaster* master = fImpl->master;
  IXpbBuilder* dpb = nullptr;
  IProvider* provider = master->getDispatcher();
  try {
    fImpl->Run([&](ThrowStatusWrapper& status) {
      dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
      if (!fParams.User.empty()) dpb->insertString(&status, isc_dpb_user_name, fParams.User.c_str());
      if (!fParams.Password.empty()) dpb->insertString(&status, isc_dpb_password, fParams.Password.c_str());
      dpb->insertString(&status, isc_dpb_lc_ctype, "UTF8");
      dpb->insertInt(&status, isc_dpb_sql_dialect, Dialect);
      // The client fetches rows in batches that fit a few network buffers: with the largest buffer a batch of
      // wide rows (an export of readings) holds several times as many rows, and the export waits less.
      dpb->insertString(&status, isc_dpb_config, "TcpRemoteBufferSize = 32767");
      const std::string database = DatabaseString();
      fImpl->att =
          provider->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
    });
  } catch (...) {
    if (dpb != nullptr) dpb->dispose();
    provider->release();
    throw;
  }
  dpb->dispose();
  provider->release();
}

void TPanelConnection::StartTransaction() {
  fImpl->RequireAttachment();
  if (fImpl->tra != nullptr) throw EPanelDatabaseError("A transaction is already open");
  fImpl->tra = fImpl->Run([&](ThrowStatusWrapper& s) { return fImpl->att->startTransaction(&s, 0, nullptr); });
}

void TPanelConnection::Commit() {
  if (fImpl->tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  fImpl->Run([&](ThrowStatusWrapper& s) { fImpl->tra->commit(&s); });
  fImpl->tra = nullptr;
}

void TPanelConnection::Rollback() { fImpl->DropTransaction(); }

bool TPanelConnection::InTransaction() const { return fImpl->tra != nullptr; }

void TPanelConnection::ExecSQL(const std::string& sql) {
  if (fImpl->tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  fImpl->Run([&](ThrowStatusWrapper& s) {
    fImpl->Adopt(fImpl->att->execute(&s, fImpl->tra, 0, sql.c_str(), Dialect, nullptr, nullptr, nullptr, nullptr));
  });
}

void TPanelConnection::ExecSQL(const std::string& sql, const std::vector<std::string>& params) {
  if (fImpl->tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  IMessageMetadata* meta = nullptr;
  IMetadataBuilder* builder = nullptr;
  try {
    fImpl->Run([&](ThrowStatusWrapper& status) {
      builder = fImpl->master->getMetadataBuilder(&status, static_cast<unsigned>(params.size()));
      for (unsigned i = 0; i < params.size(); ++i) {
        builder->setType(&status, i, SQL_VARYING + 1);
        builder->setLength(&status, i, static_cast<unsigned>(std::max<size_t>(params[i].size(), 1)));
        builder->setCharSet(&status, i, 4);  // UTF8
      }
      meta = builder->getMetadata(&status);
      builder->release();
      builder = nullptr;
      std::string buffer(meta->getMessageLength(&status), '\0');
      for (unsigned i = 0; i < params.size(); ++i) {
        char* field = buffer.data() + meta->getOffset(&status, i);
        const auto length = static_cast<std::uint16_t>(params[i].size());
        std::memcpy(field, &length, sizeof length);
        std::memcpy(field + sizeof length, params[i].data(), params[i].size());
        const std::int16_t notNull = 0;
        std::memcpy(buffer.data() + meta->getNullOffset(&status, i), &notNull, sizeof notNull);
      }
      fImpl->Adopt(
          fImpl->att->execute(&status, fImpl->tra, 0, sql.c_str(), Dialect, meta, buffer.data(), nullptr, nullptr));
    });
  } catch (...) {
    if (builder != nullptr) builder->release();
    if (meta != nullptr) meta->release();
    throw;
  }
  meta->release();
}

int TPanelConnection::OdsMajorVersion() {
  fImpl->RequireAttachment();
  const unsigned char items[] = {isc_info_ods_version, isc_info_end};
  unsigned char buffer[64] = {};
  fImpl->Run([&](ThrowStatusWrapper& s) { fImpl->att->getInfo(&s, sizeof items, items, sizeof buffer, buffer); });
  if (buffer[0] != isc_info_ods_version) throw EPanelDatabaseError("The database did not tell its ODS version");
  const int length = buffer[1] | (buffer[2] << 8);
  return static_cast<int>(isc_portable_integer(buffer + 3, static_cast<short>(length)));
}

std::optional<std::string> TPanelConnection::SelectFirstValue(const std::string& sql) {
  fImpl->RequireAttachment();
  const bool ownTransaction = fImpl->tra == nullptr;
  IStatement* stmt = nullptr;
  IResultSet* rs = nullptr;
  IMessageMetadata* meta = nullptr;
  IMetadataBuilder* builder = nullptr;
  std::optional<std::string> result;
  try {
    if (ownTransaction) StartTransaction();
    ITransaction* tra = fImpl->tra;
    fImpl->Run([&](ThrowStatusWrapper& status) {
      stmt = fImpl->att->prepare(&status, tra, 0, sql.c_str(), Dialect, IStatement::PREPARE_PREFETCH_METADATA);
      IMessageMetadata* described = stmt->getOutputMetadata(&status);
      // Every column read as text: the engine converts whatever its type is.
      const unsigned count = described->getCount(&status);
      builder = described->getBuilder(&status);
      described->release();
      for (unsigned i = 0; i < count; ++i) {
        builder->setType(&status, i, SQL_VARYING + 1);
        builder->setLength(&status, i, 32000);
        builder->setCharSet(&status, i, 4);  // UTF8
      }
      meta = builder->getMetadata(&status);
      builder->release();
      builder = nullptr;
      rs = stmt->openCursor(&status, tra, nullptr, nullptr, meta, 0);
      std::string buffer(meta->getMessageLength(&status), '\0');
      if (count > 0 && rs->fetchNext(&status, buffer.data()) == IStatus::RESULT_OK) {
        const unsigned offset = meta->getOffset(&status, 0);
        const unsigned nullOffset = meta->getNullOffset(&status, 0);
        const bool isNull = *reinterpret_cast<const short*>(buffer.data() + nullOffset) != 0;
        const auto length = *reinterpret_cast<const unsigned short*>(buffer.data() + offset);
        result = isNull ? std::string() : std::string(buffer.data() + offset + sizeof(unsigned short), length);
      }
      rs->close(&status);
      rs = nullptr;
      stmt->free(&status);
      stmt = nullptr;
      meta->release();
      meta = nullptr;
    });
    if (ownTransaction) Commit();
  } catch (...) {
    if (rs != nullptr) rs->release();
    if (stmt != nullptr) stmt->release();
    if (builder != nullptr) builder->release();
    if (meta != nullptr) meta->release();
    if (ownTransaction) fImpl->DropTransaction();
    throw;
  }
  return result;
}

TServicesAddress PanelServicesAddress(const std::string& dbServer, const std::string& dbPath) {
  std::string joined = dbServer + ":" + dbPath;
  if (joined.find(':') == 1 && joined.find('\\') == 2) return {"localhost", joined};
  TServicesAddress address;
  address.Server = NextToken(joined, ':');
  address.Database = joined;
  return address;
}

bool IsLocalServer(const std::string& server) {
  std::string host = Trim(server);
  host = host.substr(0, host.find('/'));  // "host/port"
  return host.empty() || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct TPanelStatement::Impl {
  TPanelConnection::Impl& connection;
  IStatement* stmt = nullptr;
  IMessageMetadata* meta = nullptr;
  std::vector<unsigned> lengths;               // of each marker's text in meta, in bytes
  std::vector<unsigned> offsets, nullOffsets;  // of each marker's text and null flag in buffer
  std::string buffer;

  explicit Impl(TPanelConnection::Impl& c) : connection(c) {}
  // Describes every marker as UTF8 text of its length; the message buffer follows.
  void Describe(ThrowStatusWrapper& status) {
    IMetadataBuilder* builder = connection.master->getMetadataBuilder(&status, static_cast<unsigned>(lengths.size()));
    try {
      for (unsigned i = 0; i < lengths.size(); ++i) {
        builder->setType(&status, i, SQL_VARYING + 1);
        builder->setLength(&status, i, lengths[i]);
        builder->setCharSet(&status, i, 4);  // UTF8
      }
      IMessageMetadata* described = builder->getMetadata(&status);
      if (meta != nullptr) meta->release();
      meta = described;
    } catch (...) {
      builder->release();
      throw;
    }
    builder->release();
    buffer.assign(meta->getMessageLength(&status), '\0');
    offsets.resize(lengths.size());
    nullOffsets.resize(lengths.size());
    for (unsigned i = 0; i < lengths.size(); ++i) {
      offsets[i] = meta->getOffset(&status, i);
      nullOffsets[i] = meta->getNullOffset(&status, i);
    }
  }
};

TPanelStatement::TPanelStatement(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

TPanelStatement::~TPanelStatement() {
  if (fImpl->meta != nullptr) fImpl->meta->release();
  if (fImpl->stmt == nullptr) return;
  CheckStatusWrapper quiet(fImpl->connection.master->getStatus());
  fImpl->stmt->free(&quiet);
  if (quiet.getState() & IStatus::STATE_ERRORS) fImpl->stmt->release();
  quiet.dispose();
}

std::unique_ptr<TPanelStatement> TPanelConnection::Prepare(const std::string& sql) {
  fImpl->RequireAttachment();
  if (fImpl->tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  auto impl = std::make_unique<TPanelStatement::Impl>(*fImpl);
  auto statement = std::unique_ptr<TPanelStatement>(new TPanelStatement(std::move(impl)));
  TPanelStatement::Impl& s = *statement->fImpl;
  fImpl->Run([&](ThrowStatusWrapper& status) {
    s.stmt = fImpl->att->prepare(&status, fImpl->tra, 0, sql.c_str(), Dialect, 0);
    IMessageMetadata* input = s.stmt->getInputMetadata(&status);
    const unsigned count = input->getCount(&status);
    // A text marker takes its declared length; for others most texts are short, and a longer one widens its
    // marker when it comes.
    s.lengths.assign(count, 256);
    try {
      for (unsigned i = 0; i < count; ++i) {
        const unsigned type = input->getType(&status, i) & ~1u;
        if (type == SQL_VARYING || type == SQL_TEXT) s.lengths[i] = std::max(input->getLength(&status, i), 1u);
      }
    } catch (...) {
      input->release();
      throw;
    }
    input->release();
    s.Describe(status);
  });
  return statement;
}

void TPanelStatement::Execute(std::span<const std::optional<std::string_view>> params) {
  Impl& s = *fImpl;
  ITransaction* tra = s.connection.tra;
  if (tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  if (params.size() != s.lengths.size())
    throw EPanelDatabaseError("The statement takes " + std::to_string(s.lengths.size()) + " values, not " +
                              std::to_string(params.size()));
  constexpr size_t MaxLength = 32765;  // the longest text the engine takes
  bool widen = false;
  for (size_t i = 0; i < params.size(); ++i) {
    const size_t size = params[i] ? params[i]->size() : 0;
    if (size <= s.lengths[i]) continue;
    if (size > MaxLength) throw EPanelDatabaseError("A value of " + std::to_string(size) + " bytes is too long");
    s.lengths[i] = static_cast<unsigned>(std::min(MaxLength, std::max<size_t>(size, s.lengths[i] * 2)));
    widen = true;
  }
  s.connection.Run([&](ThrowStatusWrapper& status) {
    if (widen) s.Describe(status);
    for (unsigned i = 0; i < params.size(); ++i) {
      const std::int16_t isNull = params[i] ? 0 : -1;
      std::memcpy(s.buffer.data() + s.nullOffsets[i], &isNull, sizeof isNull);
      if (!params[i]) continue;
      char* field = s.buffer.data() + s.offsets[i];
      const auto length = static_cast<std::uint16_t>(params[i]->size());
      std::memcpy(field, &length, sizeof length);
      std::memcpy(field + sizeof length, params[i]->data(), params[i]->size());
    }
    s.connection.Adopt(s.stmt->execute(&status, tra, s.meta, s.buffer.data(), nullptr, nullptr));
  });
}
std::uint64_t TPanelConnection::ExecSQLRowsAffected(const std::string& sql) {
  if (fImpl->tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  IStatement* stmt = nullptr;
  try {
    return fImpl->Run([&](ThrowStatusWrapper& status) {
      stmt = fImpl->att->prepare(&status, fImpl->tra, 0, sql.c_str(), Dialect, 0);
      fImpl->Adopt(stmt->execute(&status, fImpl->tra, nullptr, nullptr, nullptr, nullptr));
      const ISC_UINT64 affected = stmt->getAffectedRecords(&status);
      stmt->free(&status);
      stmt = nullptr;
      return static_cast<std::uint64_t>(affected);
    });
  } catch (...) {
    if (stmt != nullptr) stmt->release();
    throw;
  }
}

namespace {

// The day a Firebird date counts from (17 November 1858) as a day of TDateTime.
constexpr int FirebirdDayZero = -15018;
constexpr double FirebirdTimeUnitsPerDay = 86400.0 * ISC_TIME_SECONDS_PRECISION;
constexpr unsigned CharSetOctets = 1, CharSetUtf8 = 4;

struct TFieldLayout {
  unsigned Type = 0;
  unsigned Offset = 0;
  unsigned NullOffset = 0;
  unsigned Length = 0;
  unsigned Chars = 0;  // FixedText: the declared number of characters
};

TPanelFieldKind KindOf(unsigned type) {
  switch (type) {
    case SQL_VARYING: return TPanelFieldKind::Text;
    case SQL_TEXT: return TPanelFieldKind::FixedText;
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: return TPanelFieldKind::Integer;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return TPanelFieldKind::Float;
    case SQL_TYPE_DATE: return TPanelFieldKind::Date;
    case SQL_TYPE_TIME: return TPanelFieldKind::Time;
    case SQL_TIMESTAMP: return TPanelFieldKind::TimeStamp;
    case SQL_BOOLEAN: return TPanelFieldKind::Boolean;
    case SQL_BLOB: return TPanelFieldKind::Blob;
    case SQL_ARRAY: return TPanelFieldKind::Array;
    default: return TPanelFieldKind::Other;
  }
}

// The first chars characters of UTF-8 text: a fixed-width column arrives padded to its byte length.
std::string_view FirstChars(std::string_view text, unsigned chars) {
  size_t i = 0;
  for (unsigned n = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (n++ == chars) break;
  }
  return text.substr(0, i);
}

template <class T>
T ReadAt(const std::string& buffer, unsigned offset) {
  T value;
  std::memcpy(&value, buffer.data() + offset, sizeof value);
  return value;
}

}  // namespace

struct TPanelCursor::Impl {
  IMaster* master = nullptr;
  IAttachment* att = nullptr;
  ITransaction* tra = nullptr;
  IStatement* stmt = nullptr;
  IResultSet* rs = nullptr;
  IMessageMetadata* meta = nullptr;
  std::vector<TPanelField> fields;
  std::vector<TFieldLayout> layout;
  std::string buffer;

  template <class Call>
  auto Run(Call call) -> decltype(call(std::declval<ThrowStatusWrapper&>())) {
    return RunThrowing(master, call);
  }
  ~Impl() {
    CheckStatusWrapper quiet(master->getStatus());
    if (rs != nullptr) {
      rs->close(&quiet);
      if (quiet.getState() & IStatus::STATE_ERRORS) rs->release();
    }
    quiet.init();
    if (stmt != nullptr) {
      stmt->free(&quiet);
      if (quiet.getState() & IStatus::STATE_ERRORS) stmt->release();
    }
    if (meta != nullptr) meta->release();
    quiet.dispose();
  }
};

std::unique_ptr<TPanelCursor> TPanelConnection::OpenCursor(const std::string& sql) {
  if (fImpl->tra == nullptr) throw EPanelDatabaseError("No transaction is open");
  auto impl = std::make_unique<TPanelCursor::Impl>();
  impl->master = fImpl->master;
  impl->att = fImpl->att;
  impl->tra = fImpl->tra;
  impl->Run([&](ThrowStatusWrapper& status) {
    impl->stmt = impl->att->prepare(&status, impl->tra, 0, sql.c_str(), Dialect, IStatement::PREPARE_PREFETCH_METADATA);
    impl->meta = impl->stmt->getOutputMetadata(&status);
    const unsigned count = impl->meta->getCount(&status);
    for (unsigned i = 0; i < count; ++i) {
      TFieldLayout layout;
      layout.Type = impl->meta->getType(&status, i) & ~1u;
      layout.Offset = impl->meta->getOffset(&status, i);
      layout.NullOffset = impl->meta->getNullOffset(&status, i);
      layout.Length = impl->meta->getLength(&status, i);
      TPanelField field;
      field.Name = impl->meta->getField(&status, i);
      field.Kind = KindOf(layout.Type);
      field.Scale = impl->meta->getScale(&status, i);
      const unsigned charSet = impl->meta->getCharSet(&status, i) & 0xFF;
      field.Binary = charSet == CharSetOctets;
      layout.Chars = charSet == CharSetUtf8 ? layout.Length / 4 : layout.Length;
      impl->fields.push_back(std::move(field));
      impl->layout.push_back(layout);
    }
    impl->buffer.assign(impl->meta->getMessageLength(&status), '\0');
    impl->rs = impl->stmt->openCursor(&status, impl->tra, nullptr, nullptr, impl->meta, 0);
  });
  return std::make_unique<TPanelCursor>(std::move(impl));
}

TPanelCursor::TPanelCursor(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

TPanelCursor::~TPanelCursor() = default;

const std::vector<TPanelField>& TPanelCursor::Fields() const { return fImpl->fields; }

int TPanelCursor::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fImpl->fields.size(); ++i)
    if (SameTextAscii(fImpl->fields[i].Name, name)) return static_cast<int>(i);
  return -1;
}

bool TPanelCursor::Next() {
  if (fImpl->rs == nullptr) return false;
  return fImpl->Run([&](ThrowStatusWrapper& status) {
    return fImpl->rs->fetchNext(&status, fImpl->buffer.data()) == IStatus::RESULT_OK;
  });
}

bool TPanelCursor::IsNull(size_t field) const {
  return ReadAt<std::int16_t>(fImpl->buffer, fImpl->layout.at(field).NullOffset) != 0;
}

std::string_view TPanelCursor::Text(size_t field) const {
  const TFieldLayout& l = fImpl->layout.at(field);
  const char* data = fImpl->buffer.data() + l.Offset;
  if (l.Type == SQL_VARYING) return {data + sizeof(std::uint16_t), ReadAt<std::uint16_t>(fImpl->buffer, l.Offset)};
  if (l.Type == SQL_TEXT) return FirstChars({data, l.Length}, l.Chars);
  throw EPanelDatabaseError("Column " + fImpl->fields[field].Name + " is no text");
}

std::int64_t TPanelCursor::Integer(size_t field) const {
  const TFieldLayout& l = fImpl->layout.at(field);
  switch (l.Type) {
    case SQL_SHORT: return ReadAt<std::int16_t>(fImpl->buffer, l.Offset);
    case SQL_LONG: return ReadAt<std::int32_t>(fImpl->buffer, l.Offset);
    case SQL_INT64: return ReadAt<std::int64_t>(fImpl->buffer, l.Offset);
    default: throw EPanelDatabaseError("Column " + fImpl->fields[field].Name + " is no integer");
  }
}

double TPanelCursor::Float(size_t field) const {
  const TFieldLayout& l = fImpl->layout.at(field);
  if (l.Type == SQL_FLOAT) return ReadAt<float>(fImpl->buffer, l.Offset);
  if (l.Type == SQL_DOUBLE || l.Type == SQL_D_FLOAT) return ReadAt<double>(fImpl->buffer, l.Offset);
  throw EPanelDatabaseError("Column " + fImpl->fields[field].Name + " is no floating-point number");
}

TDateTime TPanelCursor::DateTime(size_t field) const {
  const TFieldLayout& l = fImpl->layout.at(field);
  const auto days = [](ISC_DATE date) { return static_cast<double>(date + FirebirdDayZero); };
  const auto fraction = [](ISC_TIME time) { return static_cast<double>(time) / FirebirdTimeUnitsPerDay; };
  switch (l.Type) {
    case SQL_TYPE_DATE: return days(ReadAt<ISC_DATE>(fImpl->buffer, l.Offset));
    case SQL_TYPE_TIME: return fraction(ReadAt<ISC_TIME>(fImpl->buffer, l.Offset));
    case SQL_TIMESTAMP: {
      const auto ts = ReadAt<ISC_TIMESTAMP>(fImpl->buffer, l.Offset);
      return ComposeDateTime(days(ts.timestamp_date), fraction(ts.timestamp_time));
    }
    default: throw EPanelDatabaseError("Column " + fImpl->fields[field].Name + " is no date or time");
  }
}

bool TPanelCursor::Boolean(size_t field) const {
  const TFieldLayout& l = fImpl->layout.at(field);
  if (l.Type != SQL_BOOLEAN) throw EPanelDatabaseError("Column " + fImpl->fields[field].Name + " is no Boolean");
  return ReadAt<FB_BOOLEAN>(fImpl->buffer, l.Offset) != FB_FALSE;
}

std::string TPanelCursor::BlobText(size_t field) {
  const TFieldLayout& l = fImpl->layout.at(field);
  if (l.Type != SQL_BLOB) throw EPanelDatabaseError("Column " + fImpl->fields[field].Name + " is no blob");
  ISC_QUAD id = ReadAt<ISC_QUAD>(fImpl->buffer, l.Offset);
  IBlob* blob = nullptr;
  std::string text;
  try {
    fImpl->Run([&](ThrowStatusWrapper& status) {
      blob = fImpl->att->openBlob(&status, fImpl->tra, &id, 0, nullptr);
      char segment[16384];
      for (;;) {
        unsigned got = 0;
        const int result = blob->getSegment(&status, sizeof segment, segment, &got);
        if (result != IStatus::RESULT_OK && result != IStatus::RESULT_SEGMENT) break;
        text.append(segment, got);
      }
      blob->close(&status);
      blob = nullptr;
    });
  } catch (...) {
    if (blob != nullptr) blob->release();
    throw;
  }
  return text;
}
