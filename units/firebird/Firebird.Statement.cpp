#include "firebird/Firebird.Statement.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "firebird/Firebird.Attachment.Impl.h"
#include "firebird/Firebird.SqlText.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

using namespace Firebird;
using FbClient::CharsetNone;
using FbClient::CharsetOctets;
using FbClient::Dialect;
using FbClient::TRef;

namespace {

// Days from Firebird's day 0 (17 November 1858) to the system's day 0 (30 December 1899).
constexpr int FbDayOffset = 15018;

std::string Pad2(unsigned v) {
  char b[3] = {char('0' + v / 10 % 10), char('0' + v % 10), 0};
  return b;
}

std::string FormatDate(IUtil* util, ISC_DATE date) {
  unsigned y, m, d;
  util->decodeDate(date, &y, &m, &d);
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return Pad2(d) + "." + Pad2(m) + "." + year;
}

std::string FormatTime(IUtil* util, ISC_TIME time) {
  unsigned h, n, s, frac;
  util->decodeTime(time, &h, &n, &s, &frac);
  return Pad2(h) + ":" + Pad2(n) + ":" + Pad2(s);
}

std::string FormatScaled(std::int64_t value, int scale) {
  if (scale >= 0) {
    std::string text = std::to_string(value);
    if (value != 0) text.append(scale, '0');
    return text;
  }
  const bool negative = value < 0;
  // Through unsigned so the smallest value keeps its digits.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : value;
  std::string digits = std::to_string(magnitude);
  const size_t places = static_cast<size_t>(-scale);
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return negative ? "-" + digits : digits;
}

std::string FormatFloat(float value) {
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, ptr) : std::string();
}

TDateTime DayCount(IUtil* util, const ISC_DATE* date, const ISC_TIME* time) {
  TDateTime result = 0;
  if (date != nullptr) result = static_cast<double>(static_cast<int>(*date) - FbDayOffset);
  if (time != nullptr) {
    unsigned h, n, s, frac;
    util->decodeTime(*time, &h, &n, &s, &frac);
    const double ms = ((h * 60.0 + n) * 60.0 + s) * 1000.0 + frac / 10;  // fractions are 1/10000 s
    result = ComposeDateTime(result, ms / 86400000.0);
  }
  return result;
}

}  // namespace

struct TFbQuery::Impl {
  struct Column {
    std::string name;
    unsigned type = 0;
    int subType = 0;
    unsigned length = 0;
    int scale = 0;
    unsigned charset = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
  };

  TFbConnection::Impl* conn = nullptr;
  IMaster* master = nullptr;
  IUtil* util = nullptr;

  TFbParsedSQL parsed;
  bool parsedValid = false;
  // A parameter's value as it was set: text for the engine to convert, or an integer or a time stamp bound as
  // such, which the engine takes without parsing.
  struct Value {
    // Literal: text that stays text when empty.
    enum Kind : unsigned char { Null, Text, Literal, Integer, Double, Timestamp } kind = Null;
    std::string text;  // kept from run to run, so that a statement run many times reuses its buffer
    std::int64_t integer = 0;
    double number = 0;
    TDateTime dateTime = 0;
    ISC_TIMESTAMP timestamp{};
  };
  std::vector<Value> values;  // per position

  TRef<IStatement> stmt;
  TRef<IMessageMetadata> inMeta;  // as the statement describes its parameters
  TRef<IMessageMetadata> outMeta;
  bool hasCursor = false;
  // Where each parameter lies in the statement's own message, read once at prepare.
  struct Param {
    unsigned type = 0;
    int scale = 0;
    unsigned length = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
  };
  std::vector<Param> params;
  unsigned inLength = 0;
  std::vector<unsigned char> input;  // the values' message of the last run
  unsigned outLength = 0;
  // The embedded engine keeps the layout of the last message it was given: a statement run again with its own
  // layout passes none, and the engine does not read the layout of every parameter anew (a cost per parameter
  // that many-row inserts felt). Not through a server: its client then sends the last message again.
  bool layoutKept = false;
  bool ownLayoutGiven = false;

  ITransaction* tra = nullptr;  // ownTra, or the connection's batch
  FbClient::TTransaction ownTra;
  int lockWait = 0;  // seconds the transaction waits for a locked row
  TRef<IResultSet> rs;

  std::vector<Column> columns;
  std::vector<unsigned char> row, ahead;
  bool aheadFetched = false, aheadValid = false;
  mutable std::vector<std::optional<std::string>> blobText;  // text of blob columns, read once

  template <class F>
  decltype(auto) Call(F&& f) {
    return conn->Call(std::forward<F>(f));
  }

  // Runs the interface's closing call on the attachment (watched for its deadline); on failure it stays held.
  template <class T, class F>
  void End(TRef<T>& ref, F&& close) {
    conn->Watched([&] { ref.End(master, std::forward<F>(close)); });
  }

  // The same for an interface being given up: one that cannot be closed (a lost attachment) is only dropped.
  template <class T, class F>
  void EndQuietly(TRef<T>& ref, F&& close) noexcept {
    if (!ref) return;
    try {
      End(ref, std::forward<F>(close));
    } catch (const std::exception&) {
    }
    ref.Reset();
  }

  void FreeStatement() {
    ownLayoutGiven = false;
    outMeta.Reset();
    inMeta.Reset();
    EndQuietly(stmt, [](auto* statement, auto* s) { statement->free(s); });
    columns.clear();
    params.clear();
  }

  bool Null(int i, const std::vector<unsigned char>& buf) const {
    return *reinterpret_cast<const short*>(buf.data() + columns[i].nullOffset) != 0;
  }
  const unsigned char* Data(int i, const std::vector<unsigned char>& buf) const {
    return buf.data() + columns[i].offset;
  }

  std::string ReadBlob(const ISC_QUAD& id) {
    TRef<IBlob> blob(
        Call([&](auto* s) { return conn->att->openBlob(s, tra, const_cast<ISC_QUAD*>(&id), 0, nullptr); }));
    std::string text;
    char buf[32768];
    for (;;) {
      unsigned got = 0;
      const int rc = Call([&](auto* s) { return blob->getSegment(s, sizeof buf, buf, &got); });
      if (rc != IStatus::RESULT_OK && rc != IStatus::RESULT_SEGMENT) break;
      text.append(buf, got);
    }
    End(blob, [](auto* b, auto* s) { b->close(s); });
    return text;
  }

  ISC_QUAD WriteBlob(std::string_view text) {
    ISC_QUAD id{};
    TRef<IBlob> blob(Call([&](auto* s) { return conn->att->createBlob(s, tra, &id, 0, nullptr); }));
    for (size_t pos = 0; pos < text.size();) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(text.size() - pos, 32768));
      Call([&](auto* s) { blob->putSegment(s, chunk, text.data() + pos); });
      pos += chunk;
    }
    End(blob, [](auto* b, auto* s) { b->close(s); });
    return id;
  }
};

TFbQuery::TFbQuery(std::shared_ptr<TFbConnection> connection) : fConnection(std::move(connection)), fImpl(new Impl) {
  fImpl->conn = &fConnection->GetImpl();
  fImpl->master = fImpl->conn->master;
  fImpl->util = fImpl->master->getUtilInterface();
}

TFbQuery::~TFbQuery() {
  try {
    Close();
  } catch (const EFbError&) {
    // Nothing to report to: the rows were read or the statement failed already.
  }
  fImpl->FreeStatement();
}

void TFbQuery::SetSQL(std::string sql) {
  Close();
  fImpl->FreeStatement();
  fSQL = std::move(sql);
  fImpl->parsed = FbParseSQL(fSQL);
  fImpl->parsedValid = true;
  fImpl->values.assign(fImpl->parsed.names.size(), Impl::Value{});
}

void TFbQuery::SetStoredProcName(std::string_view name) {
  TFbQuery lookup(fConnection);
  lookup.SetSQL(
      "SELECT TRIM(RDB$PARAMETER_NAME) FROM RDB$PROCEDURE_PARAMETERS WHERE RDB$PROCEDURE_NAME = ? AND "
      "RDB$PARAMETER_TYPE = 0 AND RDB$PACKAGE_NAME IS NULL ORDER BY RDB$PARAMETER_NUMBER");
  const std::string upper = UpperCaseAscii(Trim(name));
  lookup.SetParam(0, upper);
  std::string args;
  for (lookup.Open(); !lookup.Eof(); lookup.Next()) args += (args.empty() ? ":" : ", :") + lookup.AsString(0);
  lookup.Close();
  SetSQL("SELECT * FROM " + upper + (args.empty() ? std::string() : "(" + args + ")"));
}

namespace {
// A statement run many times keeps its values' buffers.
void SetValue(TFbQuery::Impl::Value& slot, std::string_view value) {
  slot.kind = TFbQuery::Impl::Value::Text;
  slot.text.assign(value);
}

size_t FindName(const std::vector<std::string>& names, std::string_view name, size_t from) {
  for (size_t i = from; i < names.size(); ++i)
    if (SameTextAscii(names[i], name)) return i;
  return std::string::npos;
}
}  // namespace

void TFbQuery::SetParam(std::string_view name, std::string_view value) {
  bool found = false;
  for (size_t i = FindName(fImpl->parsed.names, name, 0); i != std::string::npos;
       i = FindName(fImpl->parsed.names, name, i + 1)) {
    SetValue(fImpl->values[i], value);
    found = true;
  }
  if (!found) throw EFbError("Parameter '" + std::string(name) + "' not found");
}

void TFbQuery::SetParam(std::string_view name, std::int64_t value) { SetParam(name, std::to_string(value)); }

void TFbQuery::SetParamNull(std::string_view name) {
  bool found = false;
  for (size_t i = FindName(fImpl->parsed.names, name, 0); i != std::string::npos;
       i = FindName(fImpl->parsed.names, name, i + 1)) {
    fImpl->values[i].kind = Impl::Value::Null;
    found = true;
  }
  if (!found) throw EFbError("Parameter '" + std::string(name) + "' not found");
}

namespace {
TFbQuery::Impl::Value& Slot(TFbQuery::Impl& q, int position) {
  if (position < 0 || static_cast<size_t>(position) >= q.values.size())
    throw EFbError("Parameter index " + std::to_string(position) + " out of range");
  return q.values[position];
}
}  // namespace

void TFbQuery::SetParam(int position, std::string_view value) { SetValue(Slot(*fImpl, position), value); }

void TFbQuery::SetParamText(int position, std::string_view value) {
  Impl::Value& slot = Slot(*fImpl, position);
  slot.kind = Impl::Value::Literal;
  slot.text.assign(value);
}

void TFbQuery::SetParam(int position, std::int64_t value) {
  Impl::Value& slot = Slot(*fImpl, position);
  slot.kind = Impl::Value::Integer;
  slot.integer = value;
}

void TFbQuery::SetParamDouble(int position, double value) {
  Impl::Value& slot = Slot(*fImpl, position);
  slot.kind = Impl::Value::Double;
  slot.number = value;
}

void TFbQuery::SetParamTimestamp(int position, TDateTime value) {
  Impl::Value& slot = Slot(*fImpl, position);
  // Through the parts, as the day count is read: before day 0 its fraction still counts forward in the day.
  // Days past the years 1 to 9999 (and NaN) are refused before they are decoded.
  const bool inRange = value > -693594.0 && value < 2958466.0;
  const TDateTimeParts p = inRange ? DecodeDateTime(value) : TDateTimeParts{};
  if (!inRange || p.year > 9999)
    throw EFbError("Parameter " + std::to_string(position) + ": the time stamp is out of range");
  slot.kind = Impl::Value::Timestamp;
  slot.dateTime = value;
  slot.timestamp.timestamp_date = fImpl->util->encodeDate(p.year, p.month, p.day);
  slot.timestamp.timestamp_time = fImpl->util->encodeTime(p.hour, p.minute, p.second, p.msec * 10);
}

void TFbQuery::SetParamNull(int position) { Slot(*fImpl, position).kind = Impl::Value::Null; }

void TFbQuery::ClearParams() {
  for (Impl::Value& value : fImpl->values) value.kind = Impl::Value::Null;
}

std::vector<std::string> TFbQuery::ParamNames() const { return fImpl->parsed.written; }

int TFbQuery::ParamCount() const { return static_cast<int>(fImpl->parsed.names.size()); }

namespace {

bool IsTextType(unsigned type, int subType) {
  return type == SQL_TEXT || type == SQL_VARYING || (type == SQL_BLOB && subType == 1);
}

// The values' message: its layout, and the buffer it lies in (the query's own, kept from run to run so that a
// statement run many times neither allocates nor clears it again).
struct TInputMessage {
  explicit TInputMessage(std::vector<unsigned char>& aBuffer) : buffer(aBuffer) {}
  TRef<IMessageMetadata> meta;
  std::vector<unsigned char>& buffer;
};

using TValue = TFbQuery::Impl::Value;

// A VARCHAR value in a message: its length, then its bytes.
void PutVarying(TInputMessage& in, unsigned aOffset, const std::string& aText) {
  const auto length = static_cast<ISC_USHORT>(aText.size());
  std::memcpy(in.buffer.data() + aOffset, &length, sizeof length);
  std::memcpy(in.buffer.data() + aOffset + sizeof length, aText.data(), aText.size());
}

// Whether the statement's own parameter holds the value as it is: text in a VARCHAR it fits, an integer in
// an integer parameter whose range holds it, a time stamp in a TIMESTAMP.
bool Holds(const TFbQuery::Impl::Param& aParam, const TValue& aValue) {
  switch (aValue.kind) {
    case TValue::Null: return true;
    case TValue::Text:
    case TValue::Literal: return aParam.type == SQL_VARYING && aValue.text.size() <= aParam.length;
    case TValue::Integer:
      if (aParam.scale != 0) return false;
      if (aParam.type == SQL_INT64) return true;
      if (aParam.type == SQL_LONG)
        return aValue.integer >= std::numeric_limits<std::int32_t>::min() &&
               aValue.integer <= std::numeric_limits<std::int32_t>::max();
      if (aParam.type == SQL_SHORT)
        return aValue.integer >= std::numeric_limits<std::int16_t>::min() &&
               aValue.integer <= std::numeric_limits<std::int16_t>::max();
      return false;
    case TValue::Double: return aParam.type == SQL_DOUBLE;
    case TValue::Timestamp: return aParam.type == SQL_TIMESTAMP;
  }
  return false;
}

void PutInteger(unsigned char* aTo, unsigned aType, std::int64_t aValue) {
  if (aType == SQL_SHORT) {
    const auto v = static_cast<std::int16_t>(aValue);
    std::memcpy(aTo, &v, sizeof v);
  } else if (aType == SQL_LONG) {
    const auto v = static_cast<std::int32_t>(aValue);
    std::memcpy(aTo, &v, sizeof v);
  } else {
    std::memcpy(aTo, &aValue, sizeof aValue);
  }
}

// The text a value that is not text gives a BLOB parameter.
std::string TextOf(const TValue& aValue) {
  switch (aValue.kind) {
    case TValue::Integer: return std::to_string(aValue.integer);
    case TValue::Double: {
      char text[32];
      const auto [end, ec] = std::to_chars(text, text + sizeof text, aValue.number);
      return std::string(text, ec == std::errc() ? end : text);
    }
    case TValue::Timestamp: return FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", aValue.dateTime);
    default: return aValue.text;
  }
}

// When every value is NULL or fits its parameter as it is (Holds), the statement's own message carries them:
// nothing to describe per run, and nothing for the engine to convert. Many-row inserts live on this.
bool BuildOwnInput(TFbQuery::Impl& q, TInputMessage& in) {
  for (size_t i = 0; i < q.values.size(); ++i)
    if (!Holds(q.params[i], q.values[i])) return false;
  in.meta = TRef<IMessageMetadata>::Shared(q.inMeta.Get());
  in.buffer.resize(q.inLength);  // every value and null flag is written below
  for (size_t i = 0; i < q.values.size(); ++i) {
    const TFbQuery::Impl::Param& p = q.params[i];
    const TValue& v = q.values[i];
    auto* nullFlag = reinterpret_cast<short*>(in.buffer.data() + p.nullOffset);
    if (v.kind == TValue::Null) {
      *nullFlag = -1;
      continue;
    }
    *nullFlag = 0;
    if (v.kind == TValue::Text || v.kind == TValue::Literal)
      PutVarying(in, p.offset, v.text);
    else if (v.kind == TValue::Integer)
      PutInteger(in.buffer.data() + p.offset, p.type, v.integer);
    else if (v.kind == TValue::Double)
      std::memcpy(in.buffer.data() + p.offset, &v.number, sizeof v.number);
    else
      std::memcpy(in.buffer.data() + p.offset, &v.timestamp, sizeof v.timestamp);
  }
  return true;
}

// The message for the values: text goes as VARCHAR for the engine to convert, an integer as BIGINT and a time
// stamp as TIMESTAMP (the engine converts them to the parameter's type, refusing what does not fit), a BLOB
// parameter gets a blob of the text, and an empty text for a parameter that is not text is NULL.
void BuildInput(TFbQuery::Impl& q, TInputMessage& in) {
  if (q.values.empty()) {
    in.buffer.clear();
    return;
  }
  if (BuildOwnInput(q, in)) return;
  TRef<IMetadataBuilder> builder(q.Call([&](auto* s) { return q.inMeta->getBuilder(s); }));
  std::vector<bool> null(q.values.size());
  for (unsigned i = 0; i < q.values.size(); ++i) {
    const auto& v = q.values[i];
    q.Call([&](auto* s) {
      const unsigned type = q.inMeta->getType(s, i) & ~1u;
      const int subType = q.inMeta->getSubType(s, i);
      null[i] = v.kind == TValue::Null || (v.kind == TValue::Text && v.text.empty() && !IsTextType(type, subType));
      if (type == SQL_BLOB || null[i]) {
        builder->setType(s, i, type | 1);
        return;
      }
      builder->setSubType(s, i, 0);
      builder->setScale(s, i, 0);
      if (v.kind == TValue::Integer) {
        builder->setType(s, i, SQL_INT64 | 1);
        builder->setLength(s, i, sizeof(std::int64_t));
        return;
      }
      if (v.kind == TValue::Double) {
        builder->setType(s, i, SQL_DOUBLE | 1);
        builder->setLength(s, i, sizeof(double));
        return;
      }
      if (v.kind == TValue::Timestamp) {
        builder->setType(s, i, SQL_TIMESTAMP | 1);
        builder->setLength(s, i, sizeof(ISC_TIMESTAMP));
        return;
      }
      builder->setType(s, i, SQL_VARYING | 1);
      builder->setLength(s, i, static_cast<unsigned>(std::max<size_t>(v.text.size(), 1)));
      if (!IsTextType(type, subType)) builder->setCharSet(s, i, CharsetNone);
    });
  }
  in.meta = TRef<IMessageMetadata>(q.Call([&](auto* s) { return builder->getMetadata(s); }));
  builder.Reset();
  in.buffer.assign(q.Call([&](auto* s) { return in.meta->getMessageLength(s); }), 0);
  for (unsigned i = 0; i < q.values.size(); ++i) {
    unsigned offset = 0, nullOffset = 0, type = 0;
    q.Call([&](auto* s) {
      offset = in.meta->getOffset(s, i);
      nullOffset = in.meta->getNullOffset(s, i);
      type = in.meta->getType(s, i) & ~1u;
    });
    auto* nullFlag = reinterpret_cast<short*>(in.buffer.data() + nullOffset);
    if (null[i]) {
      *nullFlag = -1;
      continue;
    }
    *nullFlag = 0;
    const TValue& v = q.values[i];
    if (type == SQL_BLOB) {
      const ISC_QUAD id = q.WriteBlob(TextOf(v));
      std::memcpy(in.buffer.data() + offset, &id, sizeof id);
    } else if (v.kind == TValue::Integer) {
      PutInteger(in.buffer.data() + offset, type, v.integer);
    } else if (v.kind == TValue::Double) {
      std::memcpy(in.buffer.data() + offset, &v.number, sizeof v.number);
    } else if (v.kind == TValue::Timestamp) {
      std::memcpy(in.buffer.data() + offset, &v.timestamp, sizeof v.timestamp);
    } else {
      if (v.text.size() > 32765) throw EFbError("Parameter value too long");
      PutVarying(in, offset, v.text);
    }
  }
}

bool Fetch(TFbQuery::Impl& q, std::vector<unsigned char>& buf) {
  buf.resize(q.outLength);
  return q.Call([&](auto* s) { return q.rs->fetchNext(s, buf.data()); }) == IStatus::RESULT_OK;
}

}  // namespace

void TFbQuery::BeginTransaction() {
  Impl& q = *fImpl;
  std::lock_guard guard(q.conn->lock);
  IAttachment* att = q.conn->UsableAttachmentLocked();
  if (q.conn->batch) {
    q.tra = q.conn->batch.Get();
    q.lockWait = q.conn->batchLockWait;
    return;
  }
  q.lockWait = q.conn->LockWaitSeconds();
  q.ownTra = q.conn->Watched([&] { return FbClient::StartTransactionOn(q.master, att, false, q.lockWait); });
  q.tra = q.ownTra.Get();
}

void TFbQuery::EndTransaction(bool commit) {
  Impl& q = *fImpl;
  q.tra = nullptr;
  if (!q.ownTra) return;
  // Dropped without a commit (or after a failed one), the transaction rolls back.
  TFbConnection::Impl::TBusy busy(*q.conn);
  FbClient::TTransaction tra = std::move(q.ownTra);
  if (commit) q.conn->Watched([&] { tra.Commit(); });
}

void TFbQuery::Prepare() {
  Impl& q = *fImpl;
  if (!q.parsedValid) throw EFbError("No SQL statement");
  if (q.stmt) return;
  IAttachment* att;
  {
    std::lock_guard guard(q.conn->lock);
    att = q.conn->AttachmentLocked();
  }
  q.stmt = TRef<IStatement>(q.Call([&](auto* s) {
    return att->prepare(s, q.tra, 0, q.parsed.text.c_str(), Dialect, IStatement::PREPARE_PREFETCH_METADATA);
  }));
  try {
    q.inMeta = TRef<IMessageMetadata>(q.Call([&](auto* s) { return q.stmt->getInputMetadata(s); }));
    q.outMeta = TRef<IMessageMetadata>(q.Call([&](auto* s) { return q.stmt->getOutputMetadata(s); }));
    q.outLength = q.Call([&](auto* s) { return q.outMeta->getMessageLength(s); });
    q.hasCursor = (q.Call([&](auto* s) { return q.stmt->getFlags(s); }) & IStatement::FLAG_HAS_CURSOR) != 0;
    q.layoutKept = fConnection->ServerName().empty();
    const unsigned count = q.Call([&](auto* s) { return q.outMeta->getCount(s); });
    for (unsigned i = 0; i < count; ++i) {
      Impl::Column c;
      q.Call([&](auto* s) {
        c.name = q.outMeta->getAlias(s, i);
        if (c.name.empty()) c.name = q.outMeta->getField(s, i);
        c.type = q.outMeta->getType(s, i) & ~1u;
        c.subType = q.outMeta->getSubType(s, i);
        c.length = q.outMeta->getLength(s, i);
        c.scale = q.outMeta->getScale(s, i);
        c.charset = q.outMeta->getCharSet(s, i);
        c.offset = q.outMeta->getOffset(s, i);
        c.nullOffset = q.outMeta->getNullOffset(s, i);
      });
      q.columns.push_back(std::move(c));
    }
    const unsigned inCount = q.Call([&](auto* s) { return q.inMeta->getCount(s); });
    if (inCount != q.parsed.names.size())
      throw EFbError("The statement takes " + std::to_string(inCount) + " parameters, its text names " +
                     std::to_string(q.parsed.names.size()));
    q.Call([&](auto* s) {
      q.inLength = q.inMeta->getMessageLength(s);
      for (unsigned i = 0; i < inCount; ++i)
        q.params.push_back({q.inMeta->getType(s, i) & ~1u, q.inMeta->getScale(s, i), q.inMeta->getLength(s, i),
                            q.inMeta->getOffset(s, i), q.inMeta->getNullOffset(s, i)});
    });
  } catch (...) {
    q.FreeStatement();
    throw;
  }
}

void TFbQuery::Run(bool keepOpen) {
  Close();
  Impl& q = *fImpl;
  fRowsAffected = 0;
  const auto started = std::chrono::steady_clock::now();
  BeginTransaction();
  const auto fail = [&] {
    q.rs.Reset();
    fActive = false;
    fEof = true;
    EndTransaction(false);
  };
  try {
    Prepare();
    TInputMessage in(q.input);
    BuildInput(q, in);
    const bool own = in.meta && in.meta.Get() == q.inMeta.Get();
    IMessageMetadata* layout = own && q.ownLayoutGiven && q.layoutKept ? nullptr : in.meta.Get();
    // Until the engine has taken this layout, a failure may have left it with another.
    q.ownLayoutGiven = false;
    bool haveRow = false;
    if (q.hasCursor) {
      q.rs = TRef<IResultSet>(q.Call([&](auto* s) {
        return q.stmt->openCursor(s, q.tra, layout, in.buffer.empty() ? nullptr : in.buffer.data(), q.outMeta.Get(), 0);
      }));
      q.ownLayoutGiven = own;
      haveRow = Fetch(q, q.row);
    } else {
      q.row.assign(q.outLength, 0);
      q.Call([&](auto* s) {
        q.stmt->execute(s, q.tra, layout, in.buffer.empty() ? nullptr : in.buffer.data(),
                        q.columns.empty() ? nullptr : q.outMeta.Get(), q.columns.empty() ? nullptr : q.row.data());
      });
      q.ownLayoutGiven = own;
      haveRow = !q.columns.empty();
      fRowsAffected = static_cast<std::int64_t>(q.Call([&](auto* s) { return q.stmt->getAffectedRecords(s); }));
    }
    q.blobText.assign(q.columns.size(), std::nullopt);
    fEof = !haveRow;
    fActive = true;
    if (keepOpen) return;
    // Execute: read what the transaction must still be open for, then end it.
    if (haveRow)
      for (size_t i = 0; i < q.columns.size(); ++i)
        if (q.columns[i].type == SQL_BLOB) (void)AsString(static_cast<int>(i));
    if (q.rs) q.End(q.rs, [](auto* rs, auto* s) { rs->close(s); });
    fActive = false;
    EndTransaction(true);
  } catch (EFbError& e) {
    // A conflict that ends the whole lock wait met a transaction still going; the engine tells it like one that
    // ended meanwhile ("update conflicts with concurrent update").
    if (e.Conflict() && q.lockWait > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::seconds(q.lockWait) - std::chrono::milliseconds(200))
      e.SetLockWaitPassed();
    fail();
    throw;
  } catch (...) {
    fail();
    throw;
  }
}

void TFbQuery::Open() { Run(true); }

void TFbQuery::Execute() {
  // A statement in a transaction of its own that met a concurrent change has waited for the other transaction
  // to end, and its own is rolled back whole: run again, it sees what the other one left. Bounded, for a row
  // that others keep changing.
  constexpr int MaxRuns = 5;
  for (int run = 1;; ++run) {
    try {
      Run(false);
      return;
    } catch (const EFbError& e) {
      if (!e.Conflict() || e.LockWaitPassed() || run >= MaxRuns || fConnection->InTransaction()) throw;
    }
  }
}

void TFbQuery::Close() {
  Impl& q = *fImpl;
  fActive = false;
  fEof = true;
  q.aheadFetched = q.aheadValid = false;
  q.blobText.clear();
  q.EndQuietly(q.rs, [](auto* rs, auto* s) { rs->close(s); });
  EndTransaction(true);
}

void TFbQuery::Next() {
  Impl& q = *fImpl;
  if (!fActive || fEof) return;
  std::fill(q.blobText.begin(), q.blobText.end(), std::nullopt);
  if (!q.rs) {
    fEof = true;
  } else if (q.aheadFetched) {
    std::swap(q.row, q.ahead);
    fEof = !q.aheadValid;
    q.aheadFetched = q.aheadValid = false;
  } else {
    fEof = !Fetch(q, q.row);
  }
}

int TFbQuery::RecordCount() {
  Impl& q = *fImpl;
  if (fEof) return 0;
  if (!q.rs) return 1;
  if (!q.aheadFetched) {
    q.aheadValid = Fetch(q, q.ahead);
    q.aheadFetched = true;
  }
  return q.aheadValid ? 2 : 1;
}

void TFbQuery::CheckField(int index) const {
  if (!fActive && fEof) throw EFbError("No current row");
  if (index < 0 || static_cast<size_t>(index) >= fImpl->columns.size())
    throw EFbError("Field index " + std::to_string(index) + " out of range");
}

int TFbQuery::FieldCount() const { return static_cast<int>(fImpl->columns.size()); }

std::string TFbQuery::FieldName(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= fImpl->columns.size())
    throw EFbError("Field index " + std::to_string(index) + " out of range");
  return fImpl->columns[index].name;
}

int TFbQuery::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fImpl->columns.size(); ++i)
    if (SameTextAscii(fImpl->columns[i].name, name)) return static_cast<int>(i);
  return -1;
}

std::string TFbQuery::FieldByName(std::string_view name) const {
  const int index = FieldIndex(name);
  if (index < 0) throw EFbError("Field '" + std::string(name) + "' not found");
  return AsString(index);
}

bool TFbQuery::IsNull(int index) const {
  CheckField(index);
  return fImpl->Null(index, fImpl->row);
}

bool TFbQuery::IsTimestamp(int index) const {
  CheckField(index);
  return fImpl->columns[index].type == SQL_TIMESTAMP;
}

TFbFieldKind TFbQuery::FieldKind(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= fImpl->columns.size())
    throw EFbError("Field index " + std::to_string(index) + " out of range");
  const Impl::Column& c = fImpl->columns[index];
  switch (c.type) {
    case SQL_TEXT:
    case SQL_VARYING: return TFbFieldKind::Text;
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: return c.scale < 0 ? TFbFieldKind::Numeric : TFbFieldKind::Integer;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return TFbFieldKind::Float;
    case SQL_TYPE_DATE: return TFbFieldKind::Date;
    case SQL_TYPE_TIME: return TFbFieldKind::Time;
    case SQL_TIMESTAMP: return TFbFieldKind::Timestamp;
    case SQL_BOOLEAN: return TFbFieldKind::Boolean;
    case SQL_BLOB: return c.subType == 1 ? TFbFieldKind::TextBlob : TFbFieldKind::Blob;
    case SQL_ARRAY: return TFbFieldKind::Array;
    default: return TFbFieldKind::Other;
  }
}

TFbFieldType TFbQuery::FieldType(int index) const {
  TFbFieldType type;
  type.Kind = FieldKind(index);
  const Impl::Column& c = fImpl->columns[index];
  if (type.Kind == TFbFieldKind::Integer || type.Kind == TFbFieldKind::Numeric) type.Scale = c.scale;
  if (type.Kind == TFbFieldKind::Text) {
    type.Fixed = c.type == SQL_TEXT;
    type.Binary = (c.charset & 0xFF) == CharsetOctets;
  }
  return type;
}

std::string TFbQuery::AsString(int index) const {
  CheckField(index);
  Impl& q = *fImpl;
  if (q.Null(index, q.row)) return {};
  const Impl::Column& c = q.columns[index];
  const unsigned char* data = q.Data(index, q.row);
  switch (c.type) {
    case SQL_TEXT: {
      std::string text(reinterpret_cast<const char*>(data), c.length);
      if ((c.charset & 0xFF) != CharsetOctets) text.erase(text.find_last_not_of(' ') + 1);
      return text;
    }
    case SQL_VARYING: {
      ISC_USHORT length;
      std::memcpy(&length, data, sizeof length);
      return std::string(reinterpret_cast<const char*>(data) + sizeof length, length);
    }
    case SQL_SHORT: {
      std::int16_t v;
      std::memcpy(&v, data, sizeof v);
      return FormatScaled(v, c.scale);
    }
    case SQL_LONG: {
      std::int32_t v;
      std::memcpy(&v, data, sizeof v);
      return FormatScaled(v, c.scale);
    }
    case SQL_INT64: {
      std::int64_t v;
      std::memcpy(&v, data, sizeof v);
      return FormatScaled(v, c.scale);
    }
    case SQL_FLOAT: {
      float v;
      std::memcpy(&v, data, sizeof v);
      return FormatFloat(v);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      std::memcpy(&v, data, sizeof v);
      return FormatDouble(v);
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, data, sizeof ts);
      return FormatDate(q.util, ts.timestamp_date) + " " + FormatTime(q.util, ts.timestamp_time);
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, data, sizeof d);
      return FormatDate(q.util, d);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME t;
      std::memcpy(&t, data, sizeof t);
      return FormatTime(q.util, t);
    }
    case SQL_BOOLEAN: return *data ? "True" : "False";
    case SQL_BLOB: {
      if (q.blobText[index]) return *q.blobText[index];
      if (q.tra == nullptr) throw EFbError("The blob of field " + c.name + " can no longer be read");
      ISC_QUAD id;
      std::memcpy(&id, data, sizeof id);
      q.blobText[index] = q.ReadBlob(id);
      return *q.blobText[index];
    }
    default: return {};
  }
}

TDateTime TFbQuery::AsDateTime(int index) const {
  CheckField(index);
  Impl& q = *fImpl;
  if (q.Null(index, q.row)) return 0;
  const unsigned char* data = q.Data(index, q.row);
  switch (q.columns[index].type) {
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, data, sizeof ts);
      return DayCount(q.util, &ts.timestamp_date, &ts.timestamp_time);
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, data, sizeof d);
      return DayCount(q.util, &d, nullptr);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME t;
      std::memcpy(&t, data, sizeof t);
      return DayCount(q.util, nullptr, &t);
    }
    default: throw EFbError("Field " + q.columns[index].name + " is not a date or time");
  }
}

namespace {

// The first chars characters of UTF-8 text: a CHAR column of a multi-byte character set arrives padded to its
// length in bytes.
std::string_view FirstChars(std::string_view text, unsigned chars) {
  size_t i = 0;
  for (unsigned n = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (n++ == chars) break;
  }
  return text.substr(0, i);
}

template <class T>
T ReadAs(const unsigned char* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

constexpr unsigned CharsetUtf8 = 4;

}  // namespace

namespace {

// The current row's value of a column that must be of one of the types (a reader's kinds): nullptr for NULL.
const unsigned char* Cell(const TFbQuery::Impl& q, int index, std::initializer_list<unsigned> types, const char* what) {
  const TFbQuery::Impl::Column& c = q.columns[index];
  if (std::find(types.begin(), types.end(), c.type) == types.end())
    throw EFbError("Field " + c.name + " is not " + what);
  return q.Null(index, q.row) ? nullptr : q.Data(index, q.row);
}

}  // namespace

std::string_view TFbQuery::TextView(int index) const {
  CheckField(index);
  const Impl::Column& c = fImpl->columns[index];
  const auto* data = reinterpret_cast<const char*>(Cell(*fImpl, index, {SQL_TEXT, SQL_VARYING}, "text"));
  if (data == nullptr) return {};
  if (c.type == SQL_VARYING) return {data + sizeof(ISC_USHORT), ReadAs<ISC_USHORT>(fImpl->Data(index, fImpl->row))};
  return (c.charset & 0xFF) == CharsetUtf8 ? FirstChars({data, c.length}, c.length / 4)
                                           : std::string_view(data, c.length);
}

std::int64_t TFbQuery::AsInteger(int index) const {
  CheckField(index);
  const unsigned char* data = Cell(*fImpl, index, {SQL_SHORT, SQL_LONG, SQL_INT64}, "an integer");
  if (data == nullptr) return 0;
  switch (fImpl->columns[index].type) {
    case SQL_SHORT: return ReadAs<std::int16_t>(data);
    case SQL_LONG: return ReadAs<std::int32_t>(data);
    default: return ReadAs<std::int64_t>(data);
  }
}

double TFbQuery::AsDouble(int index) const {
  CheckField(index);
  const unsigned char* data = Cell(*fImpl, index, {SQL_FLOAT, SQL_DOUBLE, SQL_D_FLOAT}, "a floating-point number");
  if (data == nullptr) return 0;
  return fImpl->columns[index].type == SQL_FLOAT ? ReadAs<float>(data) : ReadAs<double>(data);
}

bool TFbQuery::AsBoolean(int index) const {
  CheckField(index);
  const unsigned char* data = Cell(*fImpl, index, {SQL_BOOLEAN}, "a Boolean");
  return data != nullptr && ReadAs<FB_BOOLEAN>(data) != FB_FALSE;
}
