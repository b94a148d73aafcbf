/*
 * Runs SQL and service actions through the Firebird client's object interface and turns its
 * failures into EFbError. A connection owns one attachment and at most one batch transaction; a
 * query parses its text, joins that batch or starts a transaction of its own, prepares once, binds
 * values as text or blobs and reads rows out of a raw message buffer. Calls on an attachment are
 * marked busy, so that one watchdog thread can cancel those that overrun the deadline, and a lost
 * or cancelled call leaves the connection marked broken until it is disconnected and connected
 * again.
 */
#include "framework/Firebird.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <firebird/Interface.h>

#include "vask/TextUtils.h"

using namespace Firebird;

namespace {

// Isolation of every transaction: read committed, waiting at most this long for a locked row.
constexpr int LockTimeoutSeconds = 30;
// In dialect 3 double quotes enclose names, not strings; ParseSQL skips both kinds of quoting for
// the same reason.
constexpr unsigned Dialect = 3;
// NONE describes values sent for parameters that are not text. OCTETS marks binary CHAR columns,
// whose trailing bytes AsString must keep.
constexpr unsigned CharsetNone = 0;
constexpr unsigned CharsetOctets = 1;
// Days from Firebird's day 0 (17 November 1858) to the system's day 0 (30 December 1899).
constexpr int FbDayOffset = 15018;

// ---------------------------------------------------------------------------------------------------------------
// Client library and errors

std::mutex gMastersLock;
std::map<std::string, IMaster*> gMasters;  // guarded by gMastersLock; libraries stay loaded for the process

// An empty name selects the client this program is linked with. Any other library is loaded once
// and its master interface remembered. The lock stays held across dlopen, so two threads asking
// for the same library cannot both load it. The handle is not closed, because the interface
// returned points into the library's code.
IMaster* MasterFor(const std::string& library) {
  if (library.empty()) return fb_get_master_interface();
  std::lock_guard guard(gMastersLock);
  if (auto it = gMasters.find(library); it != gMasters.end()) return it->second;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw EFbError("Cannot load the Firebird client library " + library + ": " + (why ? why : "unknown error"));
  }
  auto get = reinterpret_cast<IMaster* (*)()>(dlsym(handle, "fb_get_master_interface"));
  if (get == nullptr) throw EFbError("Not a Firebird client library: " + library);
  return gMasters[library] = get();
}

// The text is the client's own formatting of the whole status, without trailing blanks and line
// ends. The code is the first engine error of the status vector, or 0 when the vector does not
// begin with one, and the checks for a lost connection or a duplicate key work on that code alone.
EFbError MakeError(IMaster* master, const IStatus* status) {
  char buf[4096];
  master->getUtilInterface()->formatStatus(buf, sizeof buf, const_cast<IStatus*>(status));
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const intptr_t* errors = status->getErrors();
  const std::intptr_t code = (errors != nullptr && errors[0] == isc_arg_gds) ? errors[1] : 0;
  EFbError error(text, code);
  // A user exception's status: isc_except, its number, then its name as the first string argument.
  if (code == isc_except) {
    // The vector is a list of tag and value pairs, except that isc_arg_cstring takes three places:
    // tag, length, pointer. The walk starts behind the leading pair. With isc_arg_number, 7,
    // isc_arg_string, name it steps over two places and finds the name. A wrong step would read a
    // value as a tag.
    for (const intptr_t* arg = errors + 2; *arg != isc_arg_end;) {
      if (*arg == isc_arg_string) {
        error.SetUserException(reinterpret_cast<const char*>(arg[1]));
        break;
      }
      if (*arg == isc_arg_cstring) {
        error.SetUserException(std::string(reinterpret_cast<const char*>(arg[2]), static_cast<std::size_t>(arg[1])));
        break;
      }
      arg += *arg == isc_arg_cstring ? 3 : 2;
    }
  }
  return error;
}

// A status for one call; raises FbException on failure, which Call turns into EFbError.
class TStatus {
 public:
  explicit TStatus(IMaster* master) : fMaster(master), fWrapper(master->getStatus()) {}
  ~TStatus() { fWrapper.dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;
  ThrowStatusWrapper* operator&() { return &fWrapper; }

  // The callable gets the status wrapper and its result is passed straight back. An EFbError
  // thrown inside it, for instance by a nested call, goes through unchanged, since just the
  // client's FbException is translated.
  template <class F>
  decltype(auto) Call(F&& f) {
    try {
      return f(&fWrapper);
    } catch (const FbException& e) {
      throw MakeError(fMaster, e.getStatus());
    }
  }

 private:
  IMaster* fMaster;
  ThrowStatusWrapper fWrapper;
};

// ---------------------------------------------------------------------------------------------------------------
// Parameter blocks

struct TXpb {
  // The builder collects tags in the order of the calls, and each adding method returns the object
  // so that calls can be chained. The kind decides which tags the client accepts.
  TXpb(IMaster* master, unsigned kind) : fMaster(master) {
    TStatus st(master);
    fBuilder = st.Call([&](auto* s) { return master->getUtilInterface()->getXpbBuilder(s, kind, nullptr, 0); });
  }
  ~TXpb() { fBuilder->dispose(); }
  TXpb(const TXpb&) = delete;
  TXpb& operator=(const TXpb&) = delete;

  TXpb& Tag(unsigned char tag) {
    TStatus st(fMaster);
    st.Call([&](auto* s) { fBuilder->insertTag(s, tag); });
    return *this;
  }
  TXpb& Int(unsigned char tag, int value) {
    TStatus st(fMaster);
    st.Call([&](auto* s) { fBuilder->insertInt(s, tag, value); });
    return *this;
  }
  TXpb& Str(unsigned char tag, const std::string& value) {
    TStatus st(fMaster);
    st.Call([&](auto* s) { fBuilder->insertString(s, tag, value.c_str()); });
    return *this;
  }
  unsigned Length() {
    TStatus st(fMaster);
    return st.Call([&](auto* s) { return fBuilder->getBufferLength(s); });
  }
  // The bytes belong to the builder and go away with it. Code that needs them for longer copies
  // them, as BuildDpb and Bytes do.
  const unsigned char* Buffer() {
    TStatus st(fMaster);
    return st.Call([&](auto* s) { return fBuilder->getBuffer(s); });
  }

 private:
  IMaster* fMaster;
  IXpbBuilder* fBuilder;
};

// With record versions a reader sees the last committed version of a row instead of waiting for a
// writer. A writer that meets a locked row waits up to LockTimeoutSeconds and then fails, so a
// forgotten transaction elsewhere cannot block it for good.
ITransaction* StartTransactionOn(IMaster* master, IAttachment* att) {
  TXpb tpb(master, IXpbBuilder::TPB);
  tpb.Tag(isc_tpb_write).Tag(isc_tpb_read_committed).Tag(isc_tpb_rec_version);
  tpb.Tag(isc_tpb_wait).Int(isc_tpb_lock_timeout, LockTimeoutSeconds);
  TStatus st(master);
  return st.Call([&](auto* s) { return att->startTransaction(s, tpb.Length(), tpb.Buffer()); });
}

// Ends a transaction that failed; a transaction the engine cannot roll back any more is only released.
void RollbackQuietly(IMaster* master, ITransaction* tra) {
  TStatus st(master);
  try {
    st.Call([&](auto* s) { tra->rollback(s); });
  } catch (const EFbError&) {
    // A successful rollback frees the handle itself; after a failed one it still belongs to the
    // caller and has to be released here.
    tra->release();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Statement text: named and positional parameters

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// The dollar sign is accepted inside a word but not at its start, so a system name such as
// RDB$SET_CONTEXT is read as one word.
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Skips blanks and comments from i; returns the new position.
size_t SkipSpace(std::string_view sql, size_t i) {
  // An unterminated block comment, or a line comment without a line end, runs to the end of the
  // text. Both the result and the loop therefore stay within the size of the text.
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// Gives an empty string when no word starts at i. The upper case lets callers compare with
// keywords directly.
std::string WordAt(std::string_view sql, size_t i) {
  size_t j = i;
  while (j < sql.size() && IsIdentChar(sql[j])) ++j;
  return UpperCaseAscii(sql.substr(i, j - i));
}

// For "A = :id OR B = :ID OR C = ?" the text holds three question marks, names is {"ID", "ID", ""}
// and written is {"id"}. The size of names is the number of values to bind, and a name used twice
// takes two positions.
struct TParsedSQL {
  std::string text;                  // with every parameter replaced by "?"
  std::vector<std::string> names;    // per position: the upper-case name, "" for "?"
  std::vector<std::string> written;  // the names as written, in order of first appearance
};

// Finds ":name" and "?" outside literals, quoted names and comments. Bodies of stored code are left alone:
// their ":name" are the code's own variables. For EXECUTE BLOCK only the part before its AS holds parameters.
TParsedSQL ParseSQL(std::string_view sql) {
  TParsedSQL result;
  size_t i = SkipSpace(sql, 0);
  const std::string first = WordAt(sql, i);
  if (first == "CREATE" || first == "ALTER" || first == "RECREATE" || first == "DECLARE") {
    result.text = std::string(sql);
    return result;
  }
  // EXECUTE PROCEDURE also begins with EXECUTE but has no body of its own, so the second word
  // decides. Comments between the two words are skipped.
  bool executeBlock = false;
  if (first == "EXECUTE") {
    const size_t next = SkipSpace(sql, i + first.size());
    executeBlock = WordAt(sql, next) == "BLOCK";
  }
  int depth = 0;
  // Start of the text not yet taken over. Stretches between parameters are appended in one piece,
  // so quotes, comments and spacing reach the engine exactly as written.
  size_t copied = 0;
  for (i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote stands for one quote inside the literal: in 'it''s :x' the scan goes on
      // past the pair, and :x stays plain text. A literal without its end runs to the end of the
      // statement, where the min keeps i within the size.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = std::min(j + 1, sql.size());
    } else if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 2, "/*") == 0) {
      i = SkipSpace(sql, i);
    } else if (c == '(') {
      ++depth, ++i;
    } else if (c == ')') {
      --depth, ++i;
    } else if (executeBlock && depth == 0 && IsIdentStart(c) && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // The first AS outside parentheses ends the header. In "EXECUTE BLOCK (X INTEGER = :a) AS
      // BEGIN Y = :b; END" just :a becomes a parameter, and the rest is copied unchanged after the
      // loop. An AS inside parentheses, as in a CAST, has a depth above 0 and does not stop the
      // scan. Whole words are stepped over, so that a name containing "as" is not mistaken for the
      // keyword.
      const std::string word = WordAt(sql, i);
      if (word == "AS") break;
      i += word.size();
    } else if (c == '?') {
      result.text.append(sql.substr(copied, i - copied)).push_back('?');
      result.names.emplace_back();
      copied = ++i;
    } else if (c == ':' && i + 1 < sql.size() && IsIdentStart(sql[i + 1])) {
      // A colon counts as a parameter only before a letter or underscore; one followed by a digit
      // is left in the text.
      size_t j = i + 1;
      while (j < sql.size() && IsIdentChar(sql[j])) ++j;
      const std::string_view name = sql.substr(i + 1, j - i - 1);
      result.text.append(sql.substr(copied, i - copied)).push_back('?');
      const std::string upper = UpperCaseAscii(name);
      // The test has to come before the name is pushed below, or it would find the name itself and
      // written would stay empty. Names that differ just in case count as the same, and the first
      // spelling is the one kept.
      if (std::find(result.names.begin(), result.names.end(), upper) == result.names.end())
        result.written.emplace_back(name);
      result.names.push_back(upper);
      copied = i = j;
    } else {
      ++i;
    }
  }
  result.text.append(sql.substr(copied));
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Values

std::string Pad2(unsigned v) {
  // Larger numbers keep their last two digits: 7 gives "07" and 123 gives "23".
  char b[3] = {char('0' + v / 10 % 10), char('0' + v % 10), 0};
  return b;
}

// Day, month and a year of at least four digits: 5 March 987 becomes "05.03.0987".
std::string FormatDate(IUtil* util, ISC_DATE date) {
  unsigned y, m, d;
  util->decodeDate(date, &y, &m, &d);
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return Pad2(d) + "." + Pad2(m) + "." + year;
}

// The fraction of a second is dropped, not rounded.
std::string FormatTime(IUtil* util, ISC_TIME time) {
  unsigned h, n, s, frac;
  util->decodeTime(time, &h, &n, &s, &frac);
  return Pad2(h) + ":" + Pad2(n) + ":" + Pad2(s);
}

// The scale is a power of ten, negative for decimals. 12345 with scale -2 gives "123.45", and 7
// with scale 2 gives "700". No floating point is involved, so a 64-bit NUMERIC keeps all its
// digits.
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
  // Pads until one digit is left before the point. For 5 with scale -2 two zeros are added, "005",
  // and the point goes in at position 1: "0.05".
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return negative ? "-" + digits : digits;
}

// Gives the shortest text that reads back as the same float. Widening to double first would turn
// 0.1 into a long tail of digits.
std::string FormatFloat(float value) {
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, ptr) : std::string();
}

// The whole part counts days from 30 December 1899, and the fraction is the time of day. Either
// pointer may be null: a date alone gives a whole number, a time alone a fraction of day 0. For 1
// January 1900 at 12:00 the engine's day is 15020, so the result is 2 + 0.5 = 2.5.
TDateTime DayCount(IUtil* util, const ISC_DATE* date, const ISC_TIME* time) {
  TDateTime result = 0;
  if (date != nullptr) result = static_cast<double>(static_cast<int>(*date) - FbDayOffset);
  if (time != nullptr) {
    unsigned h, n, s, frac;
    util->decodeTime(*time, &h, &n, &s, &frac);
    const double ms = ((h * 60.0 + n) * 60.0 + s) * 1000.0 + frac / 10;  // fractions are 1/10000 s
    // Before day 0 the fraction is subtracted, because the time of day is carried by its size
    // without the sign. Day -1 at 06:00 is -1.25; adding would give -0.75, which reads as day 0 at
    // 18:00.
    result += (result < 0 ? -1 : 1) * ms / 86400000.0;
  }
  return result;
}

// Codes after which the attachment cannot carry another statement, including a database or
// attachment that was shut down on the server.
bool IsConnectionLost(std::intptr_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_bad_db_handle: return true;
    default: return false;
  }
}

// The attachment cannot be trusted with the next statement: lost, or cancelled at its deadline.
bool IsUnavailable(std::intptr_t code) { return IsConnectionLost(code) || code == isc_cancelled; }

}  // namespace

// -----------------------------------------------------------------------------------------------------------------
// EFbError

EFbError::EFbError(const std::string& message, std::intptr_t code, bool unavailable)
    : std::runtime_error(message), fCode(code), fUnavailable(unavailable) {}

bool EFbError::ConnectionLost() const { return IsConnectionLost(fCode); }

// Two sources count: the flag, set where no attachment exists or attaching failed and the code
// alone may not show it, and the engine's code for a lost or cancelled call.
bool EFbError::Unavailable() const { return fUnavailable || IsUnavailable(fCode); }

// A duplicate is reported with one code for a primary or unique key constraint and with another
// for a plain unique index.
bool EFbError::UniqueViolation() const { return fCode == isc_unique_key_violation || fCode == isc_no_dup; }

// Accepts any exception, so a general handler can ask without knowing its type; one that is not an
// EFbError gives false.
bool FbUnavailable(const std::exception& error) {
  const auto* fb = dynamic_cast<const EFbError*>(&error);
  return fb != nullptr && fb->Unavailable();
}

// "db1" and "/data/a.fdb" give "db1:/data/a.fdb". A blank server gives the path alone, which the
// client treats as a local database.
std::string FbDatabaseString(std::string_view server, std::string_view path) {
  if (Trim(server).empty()) return std::string(path);
  return Trim(server) + ":" + std::string(path);
}

void FbShutdown() {
  // The linked client comes first, then the loaded ones. They are copied under the lock, so that
  // the lock is not held while the clients shut down, which can take time.
  std::vector<IMaster*> masters{fb_get_master_interface()};
  {
    std::lock_guard guard(gMastersLock);
    for (const auto& [library, master] : gMasters) masters.push_back(master);
  }
  for (IMaster* master : masters) {
    // A failure here leaves nothing to do: the process is on its way out.
    IStatus* status = master->getStatus();
    // This wrapper records an error instead of throwing it, so a client that fails to shut down
    // does not keep the later ones from their turn.
    CheckStatusWrapper wrapper(status);
    IProvider* dispatcher = master->getDispatcher();
    dispatcher->shutdown(&wrapper, 0, fb_shutrsn_app_stopped);
    dispatcher->release();
    status->dispose();
  }
}

// -----------------------------------------------------------------------------------------------------------------
// TFbConnection

struct TFbConnection::Impl {
  IMaster* master = nullptr;
  IProvider* provider = nullptr;
  IAttachment* att = nullptr;     // guarded by lock
  ITransaction* batch = nullptr;  // guarded by lock
  // INT_MIN means that the session has no offset yet. It differs from any real offset, so the
  // comparison in SyncUtcOffset then sends one.
  int utcOffset = INT_MIN;        // guarded by lock
  bool broken = false;            // guarded by lock
  mutable std::recursive_mutex lock;
  // Zero or less turns the watchdog off for this connection.
  std::chrono::milliseconds deadline{0};

  // Calls in progress on the attachment, for the deadline watchdog. Several threads may call at once (the
  // engine serialises them): the deadline runs from the first.
  std::mutex busyLock;
  int busyCalls = 0;                                // guarded by busyLock
  std::chrono::steady_clock::time_point busySince;  // guarded by busyLock
  int cancelled = 0;  // guarded by busyLock: 1 once cancelled, 2 once its connection was closed

  // Marks one call on the attachment for the watchdog while it runs.
  class TBusy {
   public:
    explicit TBusy(Impl& c) : fC(c) {
      std::lock_guard guard(fC.busyLock);
      // The clock starts when the count leaves 0 and is not restarted by calls that overlap.
      // EndTransaction marks itself busy and its commit marks itself again through Call: the count
      // reaches 2, but there is one start time. The cancel stage is reset at the same moment, so
      // each busy period gets its own full deadline.
      if (fC.busyCalls++ == 0) {
        fC.busySince = std::chrono::steady_clock::now();
        fC.cancelled = 0;
      }
    }
    ~TBusy() {
      std::lock_guard guard(fC.busyLock);
      --fC.busyCalls;
    }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

   private:
    Impl& fC;
  };

  // Needs the connection's lock and an attachment. The value is stored in the session's context
  // variable UTC_OFFSET, which SQL code can read, through a short transaction apart from any open
  // batch. utcOffset changes after the commit, so after a failure the old value stays and
  // SyncUtcOffset tries again.
  void SetUtcOffsetLocked(int offset) {
    TBusy busy(*this);
    TStatus st(master);
    ITransaction* tra = StartTransactionOn(master, att);
    try {
      const std::string sql =
          "EXECUTE BLOCK AS DECLARE r INTEGER; BEGIN r = RDB$SET_CONTEXT('USER_SESSION', "
          "'UTC_OFFSET', " +
          std::to_string(offset) + "); END";
      st.Call([&](auto* s) { att->execute(s, tra, 0, sql.c_str(), Dialect, nullptr, nullptr, nullptr, nullptr); });
      st.Call([&](auto* s) { tra->commit(s); });
    } catch (...) {
      RollbackQuietly(master, tra);
      throw;
    }
    utcOffset = offset;
  }

  // Safe to repeat: without a batch or an attachment it just resets the offset. The batch is
  // rolled back first, because the engine refuses to detach while a transaction is open. Unwatch
  // comes after the detach, so a detach that hangs is still subject to the deadline.
  void DetachLocked() {
    TBusy busy(*this);
    if (batch != nullptr) RollbackQuietly(master, std::exchange(batch, nullptr));
    if (att != nullptr) {
      TStatus st(master);
      try {
        st.Call([&](auto* s) { att->detach(s); });
      } catch (const EFbError&) {
        att->release();  // a lost connection cannot detach; dropping the handle is all that is left
      }
      att = nullptr;
      Unwatch();
    }
    utcOffset = INT_MIN;
  }

  // The watchdog holds a reference of its own to the attachment from Watch to Unwatch, so that cancelling a
  // call never meets an attachment that a detach has just freed.
  void Watch();
  void Unwatch();

  // The error carries code 0, so it is the flag that makes Unavailable() true for a connection
  // that was not opened.
  IAttachment* AttachmentLocked() const {
    if (att == nullptr) throw EFbError("Not connected to the database", 0, true);
    return att;
  }
};

namespace {

// Cancels calls that overrun their attachment's deadline: first the engine's own cancel, which ends a slow
// statement with isc_cancelled; then, for a server that does not answer even that (stopped, frozen, cut off),
// the client closes the attachment's connection, which ends the waiting call with a network error.
//
// Locking: fLock guards fWatched and is held while cancelling, so an attachment cannot leave the list (and be
// released) meanwhile; under it a connection's busyLock is taken briefly, never the connection's own lock.
class TDeadlineWatchdog {
 public:
  static TDeadlineWatchdog& Instance() {
    // Never destroyed: attachments may be released by other static objects' destructors at exit.
    static auto* watchdog = new TDeadlineWatchdog;
    return *watchdog;
  }

  void Add(TFbConnection::Impl* connection, IAttachment* att) {
    att->addRef();
    std::lock_guard guard(fLock);
    fWatched.push_back({connection, att});
  }

  // A connection that is not listed is ignored. The entry leaves the list under the lock, and the
  // reference taken by Add is given back after it, so the release does not hold up the watchdog or
  // other connections.
  void Remove(TFbConnection::Impl* connection) {
    IAttachment* att = nullptr;
    {
      std::lock_guard guard(fLock);
      const auto it =
          std::find_if(fWatched.begin(), fWatched.end(), [&](const auto& w) { return w.first == connection; });
      if (it == fWatched.end()) return;
      att = it->second;
      fWatched.erase(it);
    }
    att->release();
  }

 private:
  // Deadlines are checked at this pace, so a call can overrun by about a tenth of a second before
  // it is cancelled.
  static constexpr std::chrono::milliseconds Period{100};

  TDeadlineWatchdog() : fThread([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "fb-deadlines");
    std::unique_lock lock(fLock);
    while (!stop.stop_requested()) {
      // The predicate is false throughout, so the wait ends by timeout or by a stop request. It
      // gives up fLock meanwhile, and that is when Add and Remove get their turn.
      fWake.wait_for(lock, stop, Period, [] { return false; });
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [connection, att] : fWatched) {
        int kind = 0;
        {
          std::lock_guard busy(connection->busyLock);
          if (connection->busyCalls == 0 || connection->deadline.count() <= 0) continue;
          const auto elapsed = now - connection->busySince;
          // With a deadline of 5000 ms the first check at or after 5000 ms asks the engine to
          // cancel and sets stage 1. If the same busy period still runs FbCancelGrace later, the
          // connection is aborted and stage 2 set, after which nothing more is sent. The stages
          // keep a cancel from being repeated on each check.
          if (connection->cancelled == 0 && elapsed >= connection->deadline) {
            connection->cancelled = 1;
            kind = fb_cancel_raise;
          } else if (connection->cancelled == 1 && elapsed >= connection->deadline + FbCancelGrace) {
            connection->cancelled = 2;
            kind = fb_cancel_abort;
          }
        }
        // By now busyLock is free again. The thread whose call is being cancelled needs it to
        // leave its TBusy, so it must not be held during the cancel.
        if (kind == 0) continue;
        // The call fails with the cancel; the attachment is not trusted again (a lost or cancelled call marks
        // it broken).
        IStatus* status = connection->master->getStatus();
        CheckStatusWrapper wrapper(status);
        att->cancelOperation(&wrapper, kind);
        status->dispose();
      }
    }
  }

  std::mutex fLock;
  std::condition_variable_any fWake;
  std::vector<std::pair<TFbConnection::Impl*, IAttachment*>> fWatched;  // guarded by fLock
  // Declared last, because the thread starts during construction and uses the lock, the condition
  // and the list at once.
  std::jthread fThread;
};

}  // namespace

void TFbConnection::Impl::Watch() { TDeadlineWatchdog::Instance().Add(this, att); }

void TFbConnection::Impl::Unwatch() { TDeadlineWatchdog::Instance().Remove(this); }

// Loads the client and takes a provider reference, but does not contact the server; that is left
// to Connect or CreateDatabase. The destructor gives the reference back after disconnecting.
TFbConnection::TFbConnection(TFbConnectionParams params) : fParams(std::move(params)), fImpl(new Impl) {
  fImpl->master = MasterFor(fParams.ClientLibrary);
  fImpl->provider = fImpl->master->getDispatcher();
  fImpl->deadline = fParams.CallDeadline;
}

TFbConnection::~TFbConnection() {
  Disconnect();
  fImpl->provider->release();
}

std::string TFbConnection::ServerName() const {
  const std::string& db = fParams.Database;
  const size_t colon = db.find(':');
  // A single letter before the colon is a drive, not a host.
  if (colon == std::string::npos || colon <= 1) return {};
  return db.substr(0, colon);
}

namespace {
std::vector<unsigned char> BuildDpb(IMaster* master, const TFbConnectionParams& params, int pageSize) {
  TXpb dpb(master, IXpbBuilder::DPB);
  // While attaching there is no attachment the watchdog could cancel, so the connect timeout takes
  // its place. It is in whole seconds and rounded up: 1500 ms gives 2, and 1 ms gives 1 rather
  // than 0.
  if (params.CallDeadline.count() > 0)
    dpb.Int(isc_dpb_connect_timeout, static_cast<int>((params.CallDeadline.count() + 999) / 1000));
  if (!params.User.empty()) dpb.Str(isc_dpb_user_name, params.User);
  if (!params.Password.empty()) dpb.Str(isc_dpb_password, params.Password);
  dpb.Str(isc_dpb_lc_ctype, "UTF8").Int(isc_dpb_sql_dialect, Dialect);
  // These two settings belong to the creation of a database. Connect passes a page size of 0, so
  // they are left out for an existing one.
  if (pageSize > 0) dpb.Int(isc_dpb_page_size, pageSize).Str(isc_dpb_set_db_charset, "UTF8");
  const unsigned char* buf = dpb.Buffer();
  return std::vector<unsigned char>(buf, buf + dpb.Length());
}
}  // namespace

void TFbConnection::Connect() {
  std::lock_guard guard(fImpl->lock);
  // Returns even when the existing attachment is broken. A lost connection has to go through
  // Disconnect before it can be opened again.
  if (fImpl->att != nullptr) return;
  const auto dpb = BuildDpb(fImpl->master, fParams, 0);
  TStatus st(fImpl->master);
  try {
    fImpl->att = st.Call([&](auto* s) {
      return fImpl->provider->attachDatabase(s, fParams.Database.c_str(), static_cast<unsigned>(dpb.size()),
                                             dpb.data());
    });
  } catch (const EFbError& e) {
    // Whatever the reason, a failed attach counts as unavailable, so the error is raised again
    // with its text and code but with the flag set.
    throw EFbError(e.what(), e.Code(), true);
  }
  fImpl->Watch();
  fImpl->broken = false;
  try {
    fImpl->SetUtcOffsetLocked(LocalUtcOffsetMinutes(NowUTC()));
  } catch (...) {
    // A connection without its UTC offset is not handed out: the attachment is dropped, the caller
    // gets the error, and a later Connect starts afresh.
    fImpl->DetachLocked();
    throw;
  }
}

// Needs an unattached connection and leaves it attached to the new database. Errors of the
// creation keep the engine's code and are not flagged as unavailable, unlike those of Connect.
void TFbConnection::CreateDatabase(int pageSize) {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->att != nullptr) throw EFbError("The connection is attached already");
  const auto dpb = BuildDpb(fImpl->master, fParams, pageSize);
  TStatus st(fImpl->master);
  fImpl->att = st.Call([&](auto* s) {
    return fImpl->provider->createDatabase(s, fParams.Database.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  });
  fImpl->Watch();
  fImpl->broken = false;
  fImpl->SetUtcOffsetLocked(LocalUtcOffsetMinutes(NowUTC()));
}

void TFbConnection::Disconnect() {
  std::lock_guard guard(fImpl->lock);
  fImpl->DetachLocked();
}

bool TFbConnection::Connected() const {
  std::lock_guard guard(fImpl->lock);
  return fImpl->att != nullptr && !fImpl->broken;
}

// Asks the server, so it can find a loss that Connected() does not know of yet. A failure of any
// kind marks the connection broken, after which the answer is false without another call.
bool TFbConnection::Ping() {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->att == nullptr || fImpl->broken) return false;
  Impl::TBusy busy(*fImpl);
  TStatus st(fImpl->master);
  try {
    st.Call([&](auto* s) { fImpl->att->ping(s); });
    return true;
  } catch (const EFbError&) {
    fImpl->broken = true;
    return false;
  }
}

void TFbConnection::SyncUtcOffset() {
  std::lock_guard guard(fImpl->lock);
  const int offset = LocalUtcOffsetMinutes(NowUTC());
  // The session is written to when the offset has changed, for example from 60 to 120 minutes when
  // summer time begins. Without an attachment nothing is sent, as Connect sets the offset itself.
  if (fImpl->att != nullptr && offset != fImpl->utcOffset) fImpl->SetUtcOffsetLocked(offset);
}

// Opens the batch that queries share: a query run from now on joins it instead of starting its
// own, until Commit or Rollback. Batches do not nest, and a second start raises.
void TFbConnection::StartTransaction() {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->batch != nullptr) throw EFbError("A transaction is open already");
  IAttachment* att = fImpl->AttachmentLocked();
  if (fImpl->broken) throw EFbError("The connection to the database was lost", 0, true);
  Impl::TBusy busy(*fImpl);
  try {
    fImpl->batch = StartTransactionOn(fImpl->master, att);
  } catch (const EFbError& e) {
    if (e.Unavailable()) fImpl->broken = true;
    throw;
  }
}

void TFbConnection::Commit() {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->batch == nullptr) throw EFbError("No transaction is open");
  Impl::TBusy busy(*fImpl);
  TStatus st(fImpl->master);
  try {
    // A failed commit leaves batch set, so the transaction still counts as open and the caller can
    // end it with Rollback.
    st.Call([&](auto* s) { fImpl->batch->commit(s); });
  } catch (const EFbError& e) {
    if (e.Unavailable()) fImpl->broken = true;
    throw;
  }
  fImpl->batch = nullptr;
}

// Does nothing without an open batch, and a failure of the rollback is not reported, so it can be
// called from an error handler.
void TFbConnection::Rollback() {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->batch == nullptr) return;
  Impl::TBusy busy(*fImpl);
  RollbackQuietly(fImpl->master, std::exchange(fImpl->batch, nullptr));
}

bool TFbConnection::InTransaction() const {
  std::lock_guard guard(fImpl->lock);
  return fImpl->batch != nullptr;
}

void TFbConnection::ExecSQL(std::string_view sql) {
  // TFbQuery wants a shared pointer, while this object does not know the one that owns it. The
  // empty deleter lends the object without owning it, which is sound because the query ends before
  // this method returns.
  TFbQuery query(std::shared_ptr<TFbConnection>(this, [](TFbConnection*) {}));
  query.SetSQL(std::string(sql));
  query.Execute();
}

// -----------------------------------------------------------------------------------------------------------------
// TFbQuery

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

  TParsedSQL parsed;
  bool parsedValid = false;
  std::vector<std::optional<std::string>> values;  // per position; nullopt binds NULL

  // Kept from the first run until SetSQL or the destructor, so running the same text again with
  // other values does not prepare it again.
  IStatement* stmt = nullptr;
  IMessageMetadata* inMeta = nullptr;  // as the statement describes its parameters
  IMessageMetadata* outMeta = nullptr;
  bool hasCursor = false;
  // Where each parameter lies in the statement's own message, read once at prepare.
  struct Param {
    unsigned type = 0;
    unsigned length = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
  };
  std::vector<Param> params;
  unsigned inLength = 0;

  ITransaction* tra = nullptr;  // the query's own transaction, or the connection's batch
  bool ownTra = false;
  // Null for a statement without a cursor and after Execute. Next and RecordCount then take the
  // row buffer as the single row.
  IResultSet* rs = nullptr;

  std::vector<Column> columns;
  // row is the current row. ahead holds one fetched early by RecordCount, which Next swaps in
  // instead of fetching.
  std::vector<unsigned char> row, ahead;
  bool aheadFetched = false, aheadValid = false;
  mutable std::vector<std::optional<std::string>> blobText;  // text of blob columns, read once

  // Runs one client call under the deadline and marks the connection broken if it was lost or
  // cancelled. The connection's lock is taken for that mark alone and not during the call, so a
  // slow statement does not block Connected() or other users of the lock.
  template <class F>
  decltype(auto) Call(F&& f) {
    TFbConnection::Impl::TBusy busy(*conn);
    TStatus st(master);
    try {
      return st.Call(std::forward<F>(f));
    } catch (const EFbError& e) {
      if (e.Unavailable()) {
        std::lock_guard guard(conn->lock);
        conn->broken = true;
      }
      throw;
    }
  }

  // Drops what came from preparing; the parsed text and the bound values stay. A successful free
  // also gives up the handle, so release is called just when free fails.
  void FreeStatement() {
    if (outMeta) outMeta->release(), outMeta = nullptr;
    if (inMeta) inMeta->release(), inMeta = nullptr;
    if (stmt) {
      TFbConnection::Impl::TBusy busy(*conn);
      TStatus st(master);
      try {
        st.Call([&](auto* s) { stmt->free(s); });
      } catch (const EFbError&) {
        stmt->release();
      }
      stmt = nullptr;
    }
    columns.clear();
    params.clear();
  }

  bool Null(int i, const std::vector<unsigned char>& buf) const {
    // The indicator is a 16-bit number beside the value in the message; -1 stands for NULL and 0
    // for a value.
    return *reinterpret_cast<const short*>(buf.data() + columns[i].nullOffset) != 0;
  }
  const unsigned char* Data(int i, const std::vector<unsigned char>& buf) const {
    return buf.data() + columns[i].offset;
  }

  std::string ReadBlob(const ISC_QUAD& id) {
    IBlob* blob = Call([&](auto* s) { return conn->att->openBlob(s, tra, const_cast<ISC_QUAD*>(&id), 0, nullptr); });
    std::string text;
    try {
      char buf[32768];
      for (;;) {
        unsigned got = 0;
        const int rc = Call([&](auto* s) { return blob->getSegment(s, sizeof buf, buf, &got); });
        // RESULT_SEGMENT means that the segment was longer than the buffer and the next read
        // continues it, so both results carry data to append. Any other result ends the blob.
        if (rc != IStatus::RESULT_OK && rc != IStatus::RESULT_SEGMENT) break;
        text.append(buf, got);
      }
      Call([&](auto* s) { blob->close(s); });
    } catch (...) {
      blob->release();
      throw;
    }
    return text;
  }

  // Needs the query's transaction, in which the returned id is then used. The text goes out in
  // pieces because the length of a segment is a 16-bit number: 70000 bytes become 32768, 32768 and
  // 4464. An empty text creates a blob without segments.
  ISC_QUAD WriteBlob(std::string_view text) {
    ISC_QUAD id{};
    IBlob* blob = Call([&](auto* s) { return conn->att->createBlob(s, tra, &id, 0, nullptr); });
    try {
      for (size_t pos = 0; pos < text.size();) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(text.size() - pos, 32768));
        Call([&](auto* s) { blob->putSegment(s, chunk, text.data() + pos); });
        pos += chunk;
      }
      Call([&](auto* s) { blob->close(s); });
    } catch (...) {
      blob->release();
      throw;
    }
    return id;
  }
};

// The plain pointers taken here lead into the connection; the shared pointer held beside them
// keeps it alive for as long as the query.
TFbQuery::TFbQuery(std::shared_ptr<TFbConnection> connection) : fConnection(std::move(connection)), fImpl(new Impl) {
  fImpl->conn = &fConnection->GetImpl();
  fImpl->master = fImpl->conn->master;
  fImpl->util = fImpl->master->getUtilInterface();
}

TFbQuery::~TFbQuery() {
  try {
    // The cursor and transaction end before the statement is freed, since the cursor depends on
    // it.
    Close();
  } catch (const EFbError&) {
    // Nothing to report to: the rows were read or the statement failed already.
  }
  fImpl->FreeStatement();
}

// Parsing happens now, so parameters can be set before there is a connection; preparing waits for
// the first run. All values start as NULL, and those bound for an earlier text are gone.
void TFbQuery::SetSQL(std::string sql) {
  Close();
  fImpl->FreeStatement();
  fSQL = std::move(sql);
  fImpl->parsed = ParseSQL(fSQL);
  fImpl->parsedValid = true;
  fImpl->values.assign(fImpl->parsed.names.size(), std::nullopt);
}

// Builds a select over the procedure with its input parameters as named ones, in their declared
// order. With inputs ITEM_ID and LANG the name "get_item" becomes "SELECT * FROM
// GET_ITEM(:ITEM_ID, :LANG)". Needs an open connection for the lookup. An unknown name finds no
// parameters here and fails when the statement is prepared.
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
size_t FindName(const std::vector<std::string>& names, std::string_view name, size_t from) {
  for (size_t i = from; i < names.size(); ++i)
    if (SameTextAscii(names[i], name)) return i;
  return std::string::npos;
}
}  // namespace

// Sets each position that carries the name, so a parameter written twice is bound in both places.
// A name that does not occur raises, which catches typing errors before the statement runs.
void TFbQuery::SetParam(std::string_view name, std::string_view value) {
  bool found = false;
  for (size_t i = FindName(fImpl->parsed.names, name, 0); i != std::string::npos;
       i = FindName(fImpl->parsed.names, name, i + 1)) {
    fImpl->values[i] = std::string(value);
    found = true;
  }
  if (!found) throw EFbError("Parameter '" + std::string(name) + "' not found");
}

// Numbers travel as decimal text like other values, and the engine converts them to the
// parameter's type.
void TFbQuery::SetParam(std::string_view name, std::int64_t value) { SetParam(name, std::to_string(value)); }

void TFbQuery::SetParamNull(std::string_view name) {
  bool found = false;
  for (size_t i = FindName(fImpl->parsed.names, name, 0); i != std::string::npos;
       i = FindName(fImpl->parsed.names, name, i + 1)) {
    fImpl->values[i].reset();
    found = true;
  }
  if (!found) throw EFbError("Parameter '" + std::string(name) + "' not found");
}

// Positions count from 0 in the order of the text and include named parameters: in "A = :x AND B =
// ?" the question mark is position 1.
void TFbQuery::SetParam(int position, std::string_view value) {
  if (position < 0 || static_cast<size_t>(position) >= fImpl->values.size())
    throw EFbError("Parameter index " + std::to_string(position) + " out of range");
  fImpl->values[position] = std::string(value);
}

void TFbQuery::SetParamNull(int position) {
  if (position < 0 || static_cast<size_t>(position) >= fImpl->values.size())
    throw EFbError("Parameter index " + std::to_string(position) + " out of range");
  fImpl->values[position].reset();
}

// Values otherwise survive a run, so this keeps one set from leaking into the next when not all
// parameters are set again.
void TFbQuery::ClearParams() { std::fill(fImpl->values.begin(), fImpl->values.end(), std::nullopt); }

std::vector<std::string> TFbQuery::ParamNames() const { return fImpl->parsed.written; }

namespace {

// A blob counts as text with subtype 1. For these types an empty string is a value of its own and
// not NULL.
bool IsTextType(unsigned type, int subType) {
  return type == SQL_TEXT || type == SQL_VARYING || (type == SQL_BLOB && subType == 1);
}

// Owns one reference to its metadata and gives it back on each way out of Run. Copying is
// forbidden because a copy would release the same reference twice.
struct TInputMessage {
  IMessageMetadata* meta = nullptr;
  std::vector<unsigned char> buffer;
  TInputMessage() = default;
  TInputMessage(const TInputMessage&) = delete;
  TInputMessage& operator=(const TInputMessage&) = delete;
  ~TInputMessage() {
    if (meta) meta->release();
  }
};

// A VARCHAR value in a message: its length, then its bytes.
void PutVarying(TInputMessage& in, unsigned aOffset, const std::string& aText) {
  // The length field has 16 bits and is not checked here. Both callers limit the text first, one
  // by the parameter's declared length and the other by 32765 bytes.
  const auto length = static_cast<ISC_USHORT>(aText.size());
  std::memcpy(in.buffer.data() + aOffset, &length, sizeof length);
  std::memcpy(in.buffer.data() + aOffset + sizeof length, aText.data(), aText.size());
}

// When every value is NULL or text that fits a VARCHAR parameter, the statement's own message carries them:
// nothing to describe per run, and nothing for the engine to convert. Many-row inserts live on this.
bool BuildOwnInput(TFbQuery::Impl& q, TInputMessage& in) {
  // One value of another type, or one longer than its parameter, sends the whole set to the
  // general path in BuildInput. Sizes are compared in bytes, as the metadata gives them.
  for (size_t i = 0; i < q.values.size(); ++i)
    if (q.values[i] && (q.params[i].type != SQL_VARYING || q.values[i]->size() > q.params[i].length)) return false;
  // The message releases its metadata when it ends, so it needs a reference apart from the one the
  // statement keeps.
  q.inMeta->addRef();
  in.meta = q.inMeta;
  // Zeroing also sets the null flags to "has a value", so just the NULL positions have to be
  // written.
  in.buffer.assign(q.inLength, 0);
  for (size_t i = 0; i < q.values.size(); ++i) {
    const TFbQuery::Impl::Param& p = q.params[i];
    auto* nullFlag = reinterpret_cast<short*>(in.buffer.data() + p.nullOffset);
    if (!q.values[i]) {
      *nullFlag = -1;
      continue;
    }
    PutVarying(in, p.offset, *q.values[i]);
  }
  return true;
}

// The message for the values: text goes as VARCHAR for the engine to convert, a BLOB parameter gets a blob of
// the text, and an empty text for a parameter that is not text is NULL.
void BuildInput(TFbQuery::Impl& q, TInputMessage& in) {
  if (q.values.empty()) return;
  if (BuildOwnInput(q, in)) return;
  IMetadataBuilder* builder = q.Call([&](auto* s) { return q.inMeta->getBuilder(s); });
  std::vector<bool> null(q.values.size());
  try {
    for (unsigned i = 0; i < q.values.size(); ++i) {
      const auto& v = q.values[i];
      q.Call([&](auto* s) {
        // The lowest bit of a type says whether it may be NULL. It is masked off to compare types
        // and set again below, so any position can take a NULL.
        const unsigned type = q.inMeta->getType(s, i) & ~1u;
        const int subType = q.inMeta->getSubType(s, i);
        // An empty text for an INTEGER or DATE parameter becomes NULL, as it could not be
        // converted, while for a VARCHAR it stays an empty string.
        null[i] = !v || (v->empty() && !IsTextType(type, subType));
        if (type == SQL_BLOB || null[i]) {
          builder->setType(s, i, type | 1);
          return;
        }
        builder->setType(s, i, SQL_VARYING | 1);
        builder->setSubType(s, i, 0);
        builder->setScale(s, i, 0);
        // The length fits this one value, so a text longer than the parameter still reaches the
        // engine, which decides whether it fits. An empty text is declared with length 1.
        builder->setLength(s, i, static_cast<unsigned>(std::max<size_t>(v->size(), 1)));
        if (!IsTextType(type, subType)) builder->setCharSet(s, i, CharsetNone);
      });
    }
    in.meta = q.Call([&](auto* s) { return builder->getMetadata(s); });
  } catch (...) {
    builder->release();
    throw;
  }
  builder->release();
  // Types and lengths were changed, so the offsets read at prepare no longer apply and are taken
  // from the new metadata below.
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
    const std::string& text = *q.values[i];
    if (type == SQL_BLOB) {
      const ISC_QUAD id = q.WriteBlob(text);
      std::memcpy(in.buffer.data() + offset, &id, sizeof id);
    } else {
      // 32765 bytes is the most a VARCHAR can hold. Longer text can go just to a BLOB parameter,
      // which is handled above.
      if (text.size() > 32765) throw EFbError("Parameter value too long");
      PutVarying(in, offset, text);
    }
  }
}

// Returns false at the end of the rows, and then the buffer holds no new row. The buffer gets its
// size on first use and keeps it for later rows.
bool Fetch(TFbQuery::Impl& q, std::vector<unsigned char>& buf) {
  buf.resize(q.Call([&](auto* s) { return q.outMeta->getMessageLength(s); }));
  return q.Call([&](auto* s) { return q.rs->fetchNext(s, buf.data()); }) == IStatus::RESULT_OK;
}

}  // namespace

// The connection's lock is held while choosing, so another thread cannot end or open a batch
// between the test and the use. A broken connection is refused before the engine is asked.
void TFbQuery::BeginTransaction() {
  Impl& q = *fImpl;
  std::lock_guard guard(q.conn->lock);
  IAttachment* att = q.conn->AttachmentLocked();
  if (q.conn->broken) throw EFbError("The connection to the database was lost", 0, true);
  if (q.conn->batch != nullptr) {
    q.tra = q.conn->batch;
    q.ownTra = false;
  } else {
    TFbConnection::Impl::TBusy busy(*q.conn);
    try {
      q.tra = StartTransactionOn(q.master, att);
    } catch (const EFbError& e) {
      if (e.Unavailable()) q.conn->broken = true;
      throw;
    }
    q.ownTra = true;
  }
}

void TFbQuery::EndTransaction(bool commit) {
  Impl& q = *fImpl;
  ITransaction* tra = std::exchange(q.tra, nullptr);
  // A batch stays open, since it belongs to the connection and other queries may still work in it.
  // Both fields are cleared before anything can fail, so a second call finds nothing to end.
  if (tra == nullptr || !std::exchange(q.ownTra, false)) return;
  TFbConnection::Impl::TBusy busy(*q.conn);
  if (commit) {
    try {
      q.Call([&](auto* s) { tra->commit(s); });
      return;
    } catch (const EFbError&) {
      // After a failed commit the transaction is still open. It is rolled back so that its locks
      // go, and the error still reaches the caller, who must not take the changes as stored.
      RollbackQuietly(q.master, tra);
      throw;
    }
  }
  RollbackQuietly(q.master, tra);
}

// Needs the transaction that BeginTransaction chose. If any step after the prepare fails, the
// statement is freed, so the next run prepares from the beginning and not from half-filled
// columns.
void TFbQuery::Prepare() {
  Impl& q = *fImpl;
  if (!q.parsedValid) throw EFbError("No SQL statement");
  if (q.stmt != nullptr) return;
  IAttachment* att;
  {
    std::lock_guard guard(q.conn->lock);
    att = q.conn->AttachmentLocked();
  }
  q.stmt = q.Call([&](auto* s) {
    return att->prepare(s, q.tra, 0, q.parsed.text.c_str(), Dialect, IStatement::PREPARE_PREFETCH_METADATA);
  });
  try {
    q.inMeta = q.Call([&](auto* s) { return q.stmt->getInputMetadata(s); });
    q.outMeta = q.Call([&](auto* s) { return q.stmt->getOutputMetadata(s); });
    q.hasCursor = (q.Call([&](auto* s) { return q.stmt->getFlags(s); }) & IStatement::FLAG_HAS_CURSOR) != 0;
    const unsigned count = q.Call([&](auto* s) { return q.outMeta->getCount(s); });
    for (unsigned i = 0; i < count; ++i) {
      Impl::Column c;
      q.Call([&](auto* s) {
        // The alias is what the caller wrote or, without one, usually the column's name; the field
        // name covers an empty alias.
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
    // Values are bound by position, so the parser and the engine must agree on the number.
    // Otherwise the loops over values would run past the end of params.
    if (inCount != q.parsed.names.size())
      throw EFbError("The statement takes " + std::to_string(inCount) + " parameters, its text names " +
                     std::to_string(q.parsed.names.size()));
    q.Call([&](auto* s) {
      q.inLength = q.inMeta->getMessageLength(s);
      for (unsigned i = 0; i < inCount; ++i)
        q.params.push_back({q.inMeta->getType(s, i) & ~1u, q.inMeta->getLength(s, i), q.inMeta->getOffset(s, i),
                            q.inMeta->getNullOffset(s, i)});
    });
  } catch (...) {
    q.FreeStatement();
    throw;
  }
}

// The order is fixed: a transaction to prepare in, the metadata to build the input from, then the
// input itself, whose blobs are written in that same transaction. Any failure along the way ends a
// transaction owned by the query with a rollback and leaves no current row.
void TFbQuery::Run(bool keepOpen) {
  Close();
  Impl& q = *fImpl;
  fRowsAffected = 0;
  BeginTransaction();
  try {
    Prepare();
    TInputMessage in;
    BuildInput(q, in);
    bool haveRow = false;
    if (q.hasCursor) {
      q.rs = q.Call([&](auto* s) {
        return q.stmt->openCursor(s, q.tra, in.meta, in.buffer.empty() ? nullptr : in.buffer.data(), q.outMeta, 0);
      });
      // The first row is fetched at once, so Eof() is right directly after Open and a loop can
      // test it before reading.
      haveRow = Fetch(q, q.row);
    } else {
      // Statements without a cursor, such as EXECUTE PROCEDURE or an INSERT with RETURNING for one
      // row, put their single row straight into this buffer. If there are no output columns, no
      // output message is passed.
      q.row.assign(q.Call([&](auto* s) { return q.outMeta->getMessageLength(s); }), 0);
      q.Call([&](auto* s) {
        q.stmt->execute(s, q.tra, in.meta, in.buffer.empty() ? nullptr : in.buffer.data(),
                        q.columns.empty() ? nullptr : q.outMeta, q.columns.empty() ? nullptr : q.row.data());
      });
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
    // The cursor is closed before the commit, and the row already fetched stays in the buffer.
    if (q.rs) {
      IResultSet* rs = std::exchange(q.rs, nullptr);
      q.Call([&](auto* s) { rs->close(s); });
    }
    // fEof stays false if a row came back, and CheckField then still allows reading it, so the
    // result of a RETURNING clause is available after Execute. Its blobs were read into blobText
    // above, as the transaction is about to end.
    fActive = false;
    EndTransaction(true);
  } catch (...) {
    if (q.rs) std::exchange(q.rs, nullptr)->release();
    fActive = false;
    fEof = true;
    EndTransaction(false);
    throw;
  }
}

void TFbQuery::Open() { Run(true); }

void TFbQuery::Execute() { Run(false); }

// Can be called at any time and more than once; Run and SetSQL begin with it. The query's own
// transaction is committed, so a failing commit raises from here. The statement and its values are
// kept for the next run.
void TFbQuery::Close() {
  Impl& q = *fImpl;
  fActive = false;
  fEof = true;
  q.aheadFetched = q.aheadValid = false;
  q.blobText.clear();
  if (q.rs) {
    IResultSet* rs = std::exchange(q.rs, nullptr);
    try {
      q.Call([&](auto* s) { rs->close(s); });
    } catch (const EFbError&) {
      rs->release();
    }
  }
  EndTransaction(true);
}

void TFbQuery::Next() {
  Impl& q = *fImpl;
  if (!fActive || fEof) return;
  // Cached blob text belongs to the row being left, so it is dropped before moving on.
  std::fill(q.blobText.begin(), q.blobText.end(), std::nullopt);
  if (q.rs == nullptr) {
    fEof = true;
  } else if (q.aheadFetched) {
    // RecordCount has already fetched this row, and fetching again would skip it. Swapping moves
    // the buffer without copying.
    std::swap(q.row, q.ahead);
    fEof = !q.aheadValid;
    q.aheadFetched = q.aheadValid = false;
  } else {
    fEof = !Fetch(q, q.row);
  }
}

// Tells none, one and several apart, counted from the current row: 500 remaining rows give 2. It
// looks one row ahead and leaves the current row in place, so it can be called inside a reading
// loop and repeated without another fetch.
int TFbQuery::RecordCount() {
  Impl& q = *fImpl;
  if (fEof) return 0;
  if (q.rs == nullptr) return 1;
  if (!q.aheadFetched) {
    q.aheadValid = Fetch(q, q.ahead);
    q.aheadFetched = true;
  }
  return q.aheadValid ? 2 : 1;
}

void TFbQuery::CheckField(int index) const {
  // After Execute a returned row is readable although the query is no longer active, so both flags
  // must say no before it raises.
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

// Letter case is ignored. When two columns share a name the first one wins, and the second can be
// read by its index.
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

// Depends on the column and not on a row, so it also works on an empty result.
TFbFieldKind TFbQuery::FieldKind(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= fImpl->columns.size())
    throw EFbError("Field index " + std::to_string(index) + " out of range");
  const Impl::Column& c = fImpl->columns[index];
  switch (c.type) {
    case SQL_TEXT:
    case SQL_VARYING: return TFbFieldKind::Text;
    case SQL_SHORT:
    case SQL_LONG:
    // NUMERIC and DECIMAL columns are stored as whole numbers with a negative scale, which is what
    // tells them from integers.
    case SQL_INT64: return c.scale < 0 ? TFbFieldKind::Numeric : TFbFieldKind::Integer;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return TFbFieldKind::Float;
    case SQL_TYPE_DATE: return TFbFieldKind::Date;
    case SQL_TYPE_TIME: return TFbFieldKind::Time;
    case SQL_TIMESTAMP: return TFbFieldKind::Timestamp;
    case SQL_BOOLEAN: return TFbFieldKind::Boolean;
    case SQL_BLOB: return c.subType == 1 ? TFbFieldKind::TextBlob : TFbFieldKind::Blob;
    default: return TFbFieldKind::Other;
  }
}

// NULL comes back as an empty string; IsNull tells it from an empty text. Values are copied out of
// the buffer with memcpy because a byte buffer gives no promise of type or alignment.
std::string TFbQuery::AsString(int index) const {
  CheckField(index);
  Impl& q = *fImpl;
  if (q.Null(index, q.row)) return {};
  const Impl::Column& c = q.columns[index];
  const unsigned char* data = q.Data(index, q.row);
  switch (c.type) {
    case SQL_TEXT: {
      std::string text(reinterpret_cast<const char*>(data), c.length);
      // CHAR values arrive padded with blanks to their full length. For a value of blanks alone
      // the search gives npos, and adding 1 wraps to 0, so the whole text is erased.
      if (c.charset != CharsetOctets) text.erase(text.find_last_not_of(' ') + 1);
      return text;
    }
    case SQL_VARYING: {
      ISC_USHORT length;
      // The first two bytes hold the actual length; what follows the text in the buffer is left
      // over and not part of the value.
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
      // The text is read from the server once per row. After Execute this copy is the source,
      // because the transaction needed to open the blob has ended.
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

// NULL gives 0, the same number as 30 December 1899 at midnight, so a caller that cares asks
// IsNull first. A column of another type raises instead of being converted.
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

// -----------------------------------------------------------------------------------------------------------------
// TFbServices

struct TFbServices::Impl {
  IMaster* master = nullptr;
  IProvider* provider = nullptr;
  IService* svc = nullptr;
};

TFbServices::TFbServices(TFbServiceParams params) : fParams(std::move(params)), fImpl(new Impl) {
  fImpl->master = MasterFor(fParams.ClientLibrary);
  fImpl->provider = fImpl->master->getDispatcher();
}

TFbServices::~TFbServices() {
  Detach();
  fImpl->provider->release();
}

// Does nothing when already attached. The service name carries the host in front: "db1" gives
// "db1:service_mgr", and a blank server gives the local "service_mgr".
void TFbServices::Attach() {
  if (fImpl->svc != nullptr) return;
  TXpb spb(fImpl->master, IXpbBuilder::SPB_ATTACH);
  if (!fParams.User.empty()) spb.Str(isc_spb_user_name, fParams.User);
  if (!fParams.Password.empty()) spb.Str(isc_spb_password, fParams.Password);
  const std::string server = Trim(fParams.Server);
  const std::string name = server.empty() ? "service_mgr" : server + ":service_mgr";
  TStatus st(fImpl->master);
  fImpl->svc = st.Call(
      [&](auto* s) { return fImpl->provider->attachServiceManager(s, name.c_str(), spb.Length(), spb.Buffer()); });
}

void TFbServices::Detach() {
  if (fImpl->svc == nullptr) return;
  // The field is cleared before the call, so the object counts as detached even when the server no
  // longer answers.
  IService* svc = std::exchange(fImpl->svc, nullptr);
  TStatus st(fImpl->master);
  try {
    st.Call([&](auto* s) { svc->detach(s); });
  } catch (const EFbError&) {
    svc->release();
  }
}

bool TFbServices::Attached() const { return fImpl->svc != nullptr; }

namespace {
std::vector<unsigned char> Bytes(TXpb& xpb) {
  const unsigned char* buf = xpb.Buffer();
  return std::vector<unsigned char>(buf, buf + xpb.Length());
}
}  // namespace

// Needs Attach first and returns when the backup has ended. The server process opens both files,
// so the paths are those of its machine and its access rights apply. Progress lines are requested
// just when there is a handler for them.
void TFbServices::Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine) {
  TXpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_backup).Str(isc_spb_dbname, database).Str(isc_spb_bkp_file, backupFile);
  if (onLine) spb.Tag(isc_spb_verbose);
  Run(Bytes(spb), onLine);
}

void TFbServices::Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize,
                          const TLineHandler& onLine) {
  TXpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_restore).Str(isc_spb_bkp_file, backupFile).Str(isc_spb_dbname, database);
  // Creating fails if the database exists already, while replacing overwrites it. A page size of 0
  // leaves the size recorded in the backup.
  spb.Int(isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
  if (pageSize > 0) spb.Int(isc_spb_res_page_size, pageSize);
  if (onLine) spb.Tag(isc_spb_verbose);
  Run(Bytes(spb), onLine);
}

// Runs a full check of the database's structures. Findings arrive as output lines, so a caller
// that passes no handler learns just of a failure of the action itself.
void TFbServices::Validate(const std::string& database, const TLineHandler& onLine) {
  TXpb spb(fImpl->master, IXpbBuilder::SPB_START);
  spb.Tag(isc_action_svc_repair).Str(isc_spb_dbname, database);
  spb.Int(isc_spb_options, isc_spb_rpr_validate_db | isc_spb_rpr_full);
  Run(Bytes(spb), onLine);
}

// Starts the action and reads its output until the service says it has no more. Each query waits on the
// server up to PollSeconds for a line, so a silent backup is polled about once a second. A failure of the
// action comes back as the status of a query.
void TFbServices::Run(const std::vector<unsigned char>& request, const TLineHandler& onLine) {
  if (fImpl->svc == nullptr) throw EFbError("Not attached to the services manager");
  IService* svc = fImpl->svc;
  TStatus st(fImpl->master);
  // The manager ends an action a little after its last output line, and until then refuses the next one as
  // busy: a backup followed at once by a restore must wait for it.
  for (int attempt = 0;; ++attempt) {
    try {
      st.Call([&](auto* s) { svc->start(s, static_cast<unsigned>(request.size()), request.data()); });
      break;
    } catch (const EFbError& e) {
      // Just the busy answer is retried. After 500 waits of 20 ms, about ten seconds, it is raised
      // like any other error.
      if (e.Code() != isc_svc_in_use || attempt >= 500) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // isc_info_svc_timeout with a 2-byte length and a 4-byte little-endian value.
  const unsigned char sendItems[] = {isc_info_svc_timeout, 4, 0, PollSeconds, 0, 0, 0};
  const unsigned char receiveItems[] = {isc_info_svc_line};
  std::vector<unsigned char> results(16384);
  std::string partial;
  for (;;) {
    st.Call([&](auto* s) {
      svc->query(s, sizeof sendItems, sendItems, sizeof receiveItems, receiveItems,
                 static_cast<unsigned>(results.size()), results.data());
    });
    // Stays false when an answer brings neither a line nor a sign that more may follow, which is
    // how the end of the action shows.
    bool more = false;
    const unsigned char* p = results.data();
    const unsigned char* const end = p + results.size();
    while (p < end && *p != isc_info_end) {
      const unsigned char item = *p++;
      if (item == isc_info_svc_line) {
        // The length and then the text must lie within the buffer before they are read; an answer
        // cut short ends the parsing. The line "ab" arrives as the item byte, 2, 0, 'a', 'b', and
        // p moves on by 1, 2 and 2.
        if (end - p < 2) break;
        const unsigned length = p[0] | (p[1] << 8);  // little-endian, as the services protocol sends it
        p += 2;
        if (length > static_cast<unsigned>(end - p)) break;
        // An empty line is how the service says that there is no output. It does not ask for
        // another round by itself, but a timeout item in the same answer does.
        if (length > 0) {
          more = true;
          if (onLine) onLine(std::string(reinterpret_cast<const char*>(p), length));
        }
        p += length;
      } else if (item == isc_info_svc_timeout || item == isc_info_data_not_ready || item == isc_info_truncated) {
        // The action is still running without output, or the answer did not fit the buffer.
        // Stopping here would report a long silent backup as finished.
        more = true;
      } else {
        break;
      }
    }
    if (!more) break;
  }
}
