#include "firebird/Firebird.Attachment.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "firebird/Firebird.Abandonable.h"
#include "firebird/Firebird.Attachment.Impl.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

using namespace Firebird;
using FbClient::TRef;
using FbClient::TStatus;

using TClock = std::chrono::steady_clock;

// While a long call runs past its deadline, pings the database (every quarter deadline, at most a second) on an
// attachment of its own and keeps the time of the last answer: a server that answers is working on the call, one
// that does not is frozen or cut off. One per database, user, deadline and bound, shared by the connections that
// may run long calls; the pings stop (and the attachment goes) once no call has asked for them for a deadline.
//
// Locking: TState::lock guards the wishes and the end against a lost wake-up; it is never held across database
// I/O. The watchdog calls Want and LastAnswer under a connection's busyLock.
class TFbLiveness {
 public:
  static std::shared_ptr<TFbLiveness> For(const TFbConnectionParams& params) {
    static auto* lock = new std::mutex;
    static auto* known = new std::map<std::string, std::weak_ptr<TFbLiveness>>;
    const std::string key = params.ClientLibrary + '\n' + params.Database + '\n' + params.User + '\n' +
                            params.Password + '\n' + params.Config + '\n' +
                            std::to_string(params.CallDeadline.count()) + '\n' +
                            std::to_string(reinterpret_cast<std::uintptr_t>(params.Bound.get()));
    std::lock_guard guard(*lock);
    std::erase_if(*known, [](const auto& entry) { return entry.second.expired(); });
    auto& entry = (*known)[key];
    auto liveness = entry.lock();
    if (!liveness) {
      liveness = std::make_shared<TFbLiveness>(params);
      entry = liveness;
    }
    return liveness;
  }

  explicit TFbLiveness(const TFbConnectionParams& params) : fState(std::make_shared<TState>(params)) {
    // Detached: a ping or an attach that waits for a frozen server must not hold whoever drops the last
    // connection (a stop); the thread ends after its call returns.
    std::thread([state = fState] { Run(*state); }).detach();
  }
  ~TFbLiveness() {
    std::lock_guard guard(fState->lock);
    fState->ended = true;
    fState->wake.notify_all();
  }
  TFbLiveness(const TFbLiveness&) = delete;
  TFbLiveness& operator=(const TFbLiveness&) = delete;

  // Pings are wanted for one more deadline.
  void Want(TClock::time_point now) {
    const auto until =
        (now + std::max(fState->params.CallDeadline, std::chrono::milliseconds{1000})).time_since_epoch();
    std::lock_guard guard(fState->lock);
    if (fState->wantedUntil < until.count()) fState->wantedUntil = until.count();
    fState->wake.notify_all();
  }

  TClock::time_point LastAnswer() const { return TClock::time_point(TClock::duration(fState->lastAnswer.load())); }

 private:
  // Shared with the thread, which may outlive the object.
  struct TState {
    explicit TState(const TFbConnectionParams& aParams)
        : params(ProbeParams(aParams)),
          period(std::clamp(aParams.CallDeadline / 4, std::chrono::milliseconds{20}, std::chrono::milliseconds{1000})) {
    }
    bool WantedLocked() const { return TClock::now().time_since_epoch().count() < wantedUntil; }

    const TFbConnectionParams params;
    const std::chrono::milliseconds period;
    std::atomic<TClock::rep> lastAnswer{0};
    std::mutex lock;
    std::condition_variable wake;
    TClock::rep wantedUntil = 0;  // guarded by lock
    bool ended = false;           // guarded by lock
  };

  static TFbConnectionParams ProbeParams(const TFbConnectionParams& params) {
    TFbConnectionParams probe = params;
    probe.CallLimit = {};
    probe.SetsUtcOffset = false;
    return probe;
  }

  static void Run(TState& state) {
    pthread_setname_np(pthread_self(), "fb-liveness");
    std::unique_ptr<TFbConnection> probe;
    std::unique_lock lock(state.lock);
    while (!state.ended) {
      if (!state.WantedLocked()) {
        lock.unlock();
        probe.reset();  // detaches: nobody waits for an answer now
        lock.lock();
        state.wake.wait(lock, [&] { return state.ended || state.WantedLocked(); });
        continue;
      }
      lock.unlock();
      try {
        if (!probe) {
          probe = std::make_unique<TFbConnection>(state.params);
          probe->Connect();
        } else if (!probe->Ping()) {
          throw EFbError("no answer");
        }
        state.lastAnswer = TClock::now().time_since_epoch().count();
      } catch (const std::exception&) {
        probe.reset();
      }
      lock.lock();
      state.wake.wait_for(lock, state.period, [&] { return state.ended; });
    }
    lock.unlock();
    probe.reset();
  }

  std::shared_ptr<TState> fState;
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
    auto watched = TRef<IAttachment>::Shared(att);
    std::lock_guard guard(fLock);
    fWatched.push_back({connection, std::move(watched)});
  }

  // Looks at the calls now rather than at the next period: a cancel is wanted at once. (Without fLock, which a
  // cancel in progress holds: a wake-up lost to the race waits one period.)
  void Wake() {
    fWoken = true;
    fWake.notify_all();
  }

  void Remove(TFbConnection::Impl* connection) {
    TRef<IAttachment> att;  // released after the lock
    std::lock_guard guard(fLock);
    const auto it =
        std::find_if(fWatched.begin(), fWatched.end(), [&](const auto& w) { return w.first == connection; });
    if (it == fWatched.end()) return;
    att = std::move(it->second);
    fWatched.erase(it);
  }

 private:
  static constexpr std::chrono::milliseconds Period{100};

  TDeadlineWatchdog() : fThread([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "fb-deadlines");
    std::unique_lock lock(fLock);
    while (!stop.stop_requested()) {
      fWake.wait_for(lock, stop, Period, [this] { return fWoken.exchange(false); });
      const auto now = TClock::now();
      for (const auto& [connection, att] : fWatched) {
        int kind = 0;
        {
          std::lock_guard busy(connection->busyLock);
          if (connection->busyCalls == 0) continue;
          if (connection->cancelled == 2) continue;
          if (connection->bound && connection->bound->Passed(now)) {
            // A stop waits for no answer: the connection is closed at once.
            connection->cancelled = 2;
            kind = fb_cancel_abort;
          } else if (connection->cancelled == 0 && (connection->cancelAsked || Due(*connection, now))) {
            connection->cancelAsked = false;
            connection->cancelled = 1;
            connection->cancelledAt = now;
            kind = fb_cancel_raise;
          } else if (connection->cancelled == 1 && now >= connection->cancelledAt + FbCancelGrace) {
            connection->cancelled = 2;
            kind = fb_cancel_abort;
          }
        }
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

  // Whether the call in progress (under its busyLock) has run out of time: its deadline passed and, for a call
  // that may run longer, the server stopped answering the pings or its limit passed.
  static bool Due(TFbConnection::Impl& c, TClock::time_point now) {
    if (c.deadline.count() <= 0) return false;
    const auto elapsed = now - c.busySince;
    if (c.limit <= c.deadline || !c.liveness) return elapsed >= c.deadline;
    // The pings start halfway, so that an answer is there by the deadline.
    if (elapsed >= c.deadline / 2) c.liveness->Want(now);
    if (elapsed < c.deadline) return false;
    return elapsed >= c.limit || now - c.liveness->LastAnswer() >= c.deadline;
  }

  std::mutex fLock;
  std::condition_variable_any fWake;
  std::atomic<bool> fWoken{false};
  std::vector<std::pair<TFbConnection::Impl*, TRef<IAttachment>>> fWatched;  // guarded by fLock
  std::jthread fThread;
};

// Attaching gives up after its limit, or sooner when the stop's bound comes first.
std::chrono::milliseconds ConnectTimeout(const TFbConnectionParams& params) {
  auto timeout = params.AttachLimit.count() > 0 ? params.AttachLimit : params.CallDeadline;
  if (params.Bound && params.Bound->When() != TClock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(params.Bound->When() - TClock::now());
    timeout = timeout.count() > 0 ? std::min(timeout, left) : left;
    timeout = std::max(timeout, std::chrono::milliseconds{1});
  }
  return timeout;
}

std::vector<unsigned char> BuildDpb(IMaster* master, const TFbConnectionParams& params, int pageSize) {
  FbClient::TXpb dpb(master, IXpbBuilder::DPB);
  if (const auto timeout = ConnectTimeout(params); timeout.count() > 0)
    dpb.Int(isc_dpb_connect_timeout, static_cast<int>((timeout.count() + 999) / 1000));
  if (!params.User.empty()) dpb.Str(isc_dpb_user_name, params.User);
  if (!params.Password.empty()) dpb.Str(isc_dpb_password, params.Password);
  dpb.Str(isc_dpb_lc_ctype, "UTF8").Int(isc_dpb_sql_dialect, FbClient::Dialect);
  if (!params.Config.empty()) dpb.Str(isc_dpb_config, params.Config);
  if (params.PageBuffers > 0) dpb.Int(isc_dpb_num_buffers, params.PageBuffers);
  if (pageSize > 0) dpb.Int(isc_dpb_page_size, pageSize).Str(isc_dpb_set_db_charset, "UTF8");
  return dpb.Bytes();
}

// Attaches to the database. The client bounds only its wait for a server's first answer (the connect time-out):
// a server that stops answering later in the attach (amid the authentication, before the attachment is
// confirmed) would hold the caller for good, and there is no attachment yet to cancel. So an attach to a server
// with a time-out runs on a thread of its own, and the caller waits for it until the time-out and FbCancelGrace
// (for the client's own time-out to come first) have passed, or the stop's bound; past that the attach is given
// up, and the thread detaches what it gets once the server answers or the connection drops.
IAttachment* Attach(TFbConnection::Impl& c, const TFbConnectionParams& params, bool remote,
                    std::vector<unsigned char> dpb) {
  const auto timeout = ConnectTimeout(params);
  const auto attach = [master = c.master, provider = c.provider.Get(),
                       database = params.Database](const std::vector<unsigned char>& block) {
    TStatus st(master);
    return st.Call([&](auto* s) {
      return provider->attachDatabase(s, database.c_str(), static_cast<unsigned>(block.size()), block.data());
    });
  };
  // The embedded engine has no server to stop answering.
  if (timeout.count() <= 0 || !remote) return attach(dpb);

  // The provider is held by the thread too: the connection may be gone before its attach returns.
  const auto giveUp = TClock::now() + timeout + FbCancelGrace;
  return FbClient::CallAbandonable<IAttachment*>(
      "fb-attach",
      [attach, provider = TRef<IProvider>::Shared(c.provider.Get()), dpb = std::move(dpb)] { return attach(dpb); },
      [master = c.master](std::optional<IAttachment*>& late) {
        if (!late) return;
        TRef<IAttachment> att(*late);
        att.EndQuietly(master, [](auto* a, auto* s) { a->detach(s); });
      },
      // The stop's bound may be set, or the calls cancelled, while the attach waits.
      [&] {
        if (c.cancelRequested) throw EFbError("The operation was cancelled", isc_cancelled, true);
        if (TClock::now() >= giveUp || (params.Bound && params.Bound->Passed()))
          throw EFbError("The database server did not complete the attach in time", 0, true);
      });
}

// Runs the prepared statement; rows it returns are read and dropped. The transaction after it, as execute
// answers (another one, or none, for a statement that ended it).
ITransaction* ExecuteDroppingRows(TFbConnection::Impl& c, IAttachment* att, ITransaction* tra, const std::string& sql) {
  TRef<IStatement> stmt(c.Call([&](auto* s) {
    return att->prepare(s, tra, 0, sql.c_str(), FbClient::Dialect, IStatement::PREPARE_PREFETCH_METADATA);
  }));
  TRef<IMessageMetadata> out(c.Call([&](auto* s) { return stmt->getOutputMetadata(s); }));
  std::vector<unsigned char> row(c.Call([&](auto* s) { return out->getMessageLength(s); }));
  const bool values = c.Call([&](auto* s) { return out->getCount(s); }) > 0;
  ITransaction* after = tra;
  if ((c.Call([&](auto* s) { return stmt->getFlags(s); }) & IStatement::FLAG_HAS_CURSOR) != 0) {
    TRef<IResultSet> rows(c.Call([&](auto* s) { return stmt->openCursor(s, tra, nullptr, nullptr, out.Get(), 0); }));
    while (c.Call([&](auto* s) { return rows->fetchNext(s, row.data()); }) == IStatus::RESULT_OK) {
    }
    c.Call([&](auto* s) { rows->close(s); });
    rows.Forget(nullptr);
  } else {
    after = c.Call([&](auto* s) {
      return stmt->execute(s, tra, nullptr, nullptr, values ? out.Get() : nullptr, values ? row.data() : nullptr);
    });
  }
  return after;
}

// Runs a statement without parameters in the batch transaction, or in one of its own that it commits; with
// dropRows also one that returns rows. The connection's lock is held only to find the attachment and the
// transaction, as for a query.
void Execute(TFbConnection::Impl& c, const std::string& sql, bool dropRows = false) {
  TFbConnection::Impl::TBusy busy(c);  // until the own transaction has ended too
  IAttachment* att;
  ITransaction* tra;
  FbClient::TTransaction own;
  {
    std::lock_guard guard(c.lock);
    att = c.UsableAttachmentLocked();
    tra = c.batch.Get();
    if (tra == nullptr) {
      own = c.Watched([&] { return FbClient::StartTransactionOn(c.master, att, false, c.LockWaitSeconds()); });
      tra = own.Get();
    }
  }
  ITransaction* after = dropRows ? ExecuteDroppingRows(c, att, tra, sql) : c.Call([&](auto* s) {
    return att->execute(s, tra, 0, sql.c_str(), FbClient::Dialect, nullptr, nullptr, nullptr, nullptr);
  });
  if (after != tra) {
    if (own) {
      own.Adopt(after);
    } else {
      std::lock_guard guard(c.lock);
      // Disconnect may have dropped the batch meanwhile; only the one the statement ran in is ours to replace.
      if (c.batch.Get() == tra) c.batch.Adopt(after);
    }
  }
  if (own) c.Watched([&] { own.Commit(); });
}

}  // namespace

std::string FbDatabaseString(std::string_view server, std::string_view path) {
  if (Trim(server).empty()) return std::string(path);
  return Trim(server) + ":" + std::string(path);
}

bool FbShutdown(std::chrono::milliseconds aBound) {
  const auto giveUpAt = std::chrono::steady_clock::now() + aBound;
  try {
    return FbClient::CallAbandonable<bool>(
        "fb-shutdown",
        [] {
          for (IMaster* master : FbClient::MastersInUse()) {
            // A failure here leaves nothing to do: the process is on its way out.
            IStatus* status = master->getStatus();
            CheckStatusWrapper wrapper(status);
            TRef<IProvider> dispatcher(master->getDispatcher());
            dispatcher->shutdown(&wrapper, 0, fb_shutrsn_app_stopped);
            status->dispose();
          }
          return true;
        },
        [](std::optional<bool>&) {},
        [&] {
          if (std::chrono::steady_clock::now() >= giveUpAt) throw EFbError("the client did not end in time", 0, true);
        });
  } catch (const EFbError&) {
    return false;
  }
}

// -----------------------------------------------------------------------------------------------------------------
// TFbCallBound

void TFbCallBound::EndBy(TClock::time_point when) {
  // The earliest time set stays; 0 means unset, so a time of 0 itself becomes 1 tick.
  const auto ticks = std::max<TClock::rep>(when.time_since_epoch().count(), 1);
  auto current = fEndBy.load();
  while ((current == 0 || ticks < current) && !fEndBy.compare_exchange_weak(current, ticks)) {
  }
}

void TFbCallBound::Postpone(TClock::time_point when) {
  const auto ticks = std::max<TClock::rep>(when.time_since_epoch().count(), 1);
  auto current = fEndBy.load();
  while (current != 0 && current < ticks && TClock::now().time_since_epoch().count() < current &&
         !fEndBy.compare_exchange_weak(current, ticks)) {
  }
}

bool TFbCallBound::Passed(TClock::time_point now) const {
  const auto ticks = fEndBy.load();
  return ticks != 0 && now.time_since_epoch().count() >= ticks;
}

TClock::time_point TFbCallBound::When() const {
  const auto ticks = fEndBy.load();
  return ticks == 0 ? TClock::time_point::max() : TClock::time_point(TClock::duration(ticks));
}

// -----------------------------------------------------------------------------------------------------------------
// TFbConnection::Impl

void TFbConnection::Impl::CheckBound() const {
  if (bound && bound->Passed()) throw EFbError("The database is not asked any more: the program is stopping", 0, true);
  if (cancelRequested) throw EFbError("The operation was cancelled", isc_cancelled, true);
}

void TFbConnection::Impl::SetUtcOffsetLocked(int offset) {
  Execute(*this, "EXECUTE BLOCK AS DECLARE r INTEGER; BEGIN r = RDB$SET_CONTEXT('USER_SESSION', 'UTC_OFFSET', " +
                     std::to_string(offset) + "); END");
  utcOffset = offset;
}

void TFbConnection::Impl::DetachLocked() {
  TBusy busy(*this);
  batch.Rollback();
  if (att) {
    // A lost connection cannot detach; dropping the handle is all that is left.
    att.EndQuietly(master, [](auto* a, auto* s) { a->detach(s); });
    Unwatch();
  }
  utcOffset = INT_MIN;
}

void TFbConnection::Impl::Watch() { TDeadlineWatchdog::Instance().Add(this, att.Get()); }

void TFbConnection::Impl::Unwatch() { TDeadlineWatchdog::Instance().Remove(this); }

// -----------------------------------------------------------------------------------------------------------------
// TFbConnection

TFbConnection::TFbConnection(TFbConnectionParams params) : fParams(std::move(params)), fImpl(new Impl) {
  fImpl->master = FbClient::MasterFor(fParams.ClientLibrary);
  fImpl->provider = TRef<IProvider>(fImpl->master->getDispatcher());
  fImpl->deadline = fParams.CallDeadline;
  fImpl->bound = fParams.Bound;
  SetCallLimit(fParams.CallLimit);
}

void TFbConnection::SetCallLimit(std::chrono::milliseconds limit) {
  // Kept once made: a pooled attachment switches between short and long work.
  std::shared_ptr<TFbLiveness> liveness;
  if (fParams.CallDeadline.count() > 0 && limit > fParams.CallDeadline) liveness = TFbLiveness::For(fParams);
  std::lock_guard guard(fImpl->busyLock);
  fImpl->limit = limit;
  if (liveness && !fImpl->liveness) fImpl->liveness = std::move(liveness);
}

void TFbConnection::CancelCalls() {
  fImpl->cancelRequested = true;
  {
    std::lock_guard guard(fImpl->busyLock);
    if (fImpl->busyCalls > 0) fImpl->cancelAsked = true;
  }
  TDeadlineWatchdog::Instance().Wake();
}

TFbConnection::~TFbConnection() { Disconnect(); }

std::string TFbConnection::ServerName() const {
  const std::string& db = fParams.Database;
  const size_t colon = db.find(':');
  // A single letter before the colon is a drive, not a host.
  if (colon == std::string::npos || colon <= 1) return {};
  return db.substr(0, colon);
}

void TFbConnection::Connect() {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->att) return;
  fImpl->CheckBound();
  try {
    fImpl->att = TRef<IAttachment>(Attach(*fImpl, fParams, !ServerName().empty(), BuildDpb(fImpl->master, fParams, 0)));
  } catch (const EFbError& e) {
    throw EFbError(e.what(), e.Code(), true);
  }
  fImpl->Watch();
  fImpl->broken = false;
  if (!fParams.SetsUtcOffset) return;
  try {
    fImpl->SetUtcOffsetLocked(LocalUtcOffsetMinutes(NowUTC()));
  } catch (...) {
    fImpl->DetachLocked();
    throw;
  }
}

void TFbConnection::CreateDatabase(int pageSize) {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->att) throw EFbError("The connection is attached already");
  const auto dpb = BuildDpb(fImpl->master, fParams, pageSize);
  TStatus st(fImpl->master);
  fImpl->att = TRef<IAttachment>(st.Call([&](auto* s) {
    return fImpl->provider->createDatabase(s, fParams.Database.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  }));
  fImpl->Watch();
  fImpl->broken = false;
  if (fParams.SetsUtcOffset) fImpl->SetUtcOffsetLocked(LocalUtcOffsetMinutes(NowUTC()));
}

void TFbConnection::Disconnect() {
  std::lock_guard guard(fImpl->lock);
  fImpl->DetachLocked();
}

bool TFbConnection::Connected() const {
  std::lock_guard guard(fImpl->lock);
  return fImpl->att && !fImpl->broken;
}

bool TFbConnection::Ping(std::chrono::milliseconds aWithin) {
  std::lock_guard guard(fImpl->lock);
  if (!fImpl->att || fImpl->broken) return false;
  if (fImpl->bound && fImpl->bound->Passed()) return false;
  Impl::TBusy busy(*fImpl);
  {
    // The watchdog counts the deadline from the call's start: a shorter wait starts the count earlier. Only a ping
    // alone on the attachment (an idle one's) is shortened, and no call limit stretches it.
    std::lock_guard busyGuard(fImpl->busyLock);
    if (aWithin.count() > 0 && aWithin < fImpl->deadline && fImpl->busyCalls == 1) {
      fImpl->busySince -= fImpl->deadline - aWithin;
      fImpl->limit = std::chrono::milliseconds{0};
    }
  }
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
  if (fParams.SetsUtcOffset && fImpl->att && offset != fImpl->utcOffset) fImpl->SetUtcOffsetLocked(offset);
}

int TFbConnection::InfoInteger(unsigned char aItem, const char* aWhat) {
  IAttachment* att;
  {
    std::lock_guard guard(fImpl->lock);
    att = fImpl->UsableAttachmentLocked();
  }
  const unsigned char items[] = {aItem, isc_info_end};
  unsigned char buffer[64] = {};
  fImpl->Call([&](auto* s) { att->getInfo(s, sizeof items, items, sizeof buffer, buffer); });
  const std::string missing = std::string("The database did not tell ") + aWhat;
  if (buffer[0] != aItem) throw EFbError(missing);
  const int length = buffer[1] | (buffer[2] << 8);
  if (length < 1 || length > static_cast<int>(sizeof buffer) - 3) throw EFbError(missing);
  return static_cast<int>(isc_portable_integer(buffer + 3, static_cast<short>(length)));
}

int TFbConnection::OdsMajorVersion() { return InfoInteger(isc_info_ods_version, "its on-disk structure version"); }

bool TFbConnection::CachePerAttachment() {
  return InfoInteger(isc_info_db_class, "its engine's architecture") == isc_info_db_class_classic_access;
}

void TFbConnection::StartTransaction(TFbIsolation isolation, std::chrono::seconds aLockWait) {
  std::lock_guard guard(fImpl->lock);
  if (fImpl->batch) throw EFbError("A transaction is open already");
  IAttachment* att = fImpl->UsableAttachmentLocked();
  const int lockTimeout = aLockWait.count() > 0 ? static_cast<int>(aLockWait.count()) : fImpl->LockWaitSeconds();
  fImpl->batchLockWait = isolation == TFbIsolation::ReadCommitted ? lockTimeout : 0;
  fImpl->batch = fImpl->Watched([&] {
    return FbClient::StartTransactionOn(fImpl->master, att, isolation != TFbIsolation::ReadCommitted,
                                        isolation == TFbIsolation::SnapshotNoWait ? 0 : lockTimeout);
  });
}

void TFbConnection::Commit() {
  std::lock_guard guard(fImpl->lock);
  if (!fImpl->batch) throw EFbError("No transaction is open");
  fImpl->Watched([&] { fImpl->batch.Commit(); });
}

void TFbConnection::Rollback() {
  std::lock_guard guard(fImpl->lock);
  if (!fImpl->batch) return;
  Impl::TBusy busy(*fImpl);
  fImpl->batch.Rollback();
}

bool TFbConnection::InTransaction() const {
  std::lock_guard guard(fImpl->lock);
  return static_cast<bool>(fImpl->batch);
}

void TFbConnection::ExecSQL(std::string_view sql) { Execute(*fImpl, std::string(sql)); }

void TFbConnection::ExecSQLDroppingRows(std::string_view sql) { Execute(*fImpl, std::string(sql), true); }

// -----------------------------------------------------------------------------------------------------------------
// TFbTransaction

TFbTransaction::TFbTransaction(TFbConnection& connection, std::chrono::seconds aLockWait) : fConnection(connection) {
  fConnection.StartTransaction(TFbIsolation::ReadCommitted, aLockWait);
}

TFbTransaction::~TFbTransaction() { Rollback(); }

void TFbTransaction::Commit() { fConnection.Commit(); }

void TFbTransaction::Rollback() { fConnection.Rollback(); }

// -----------------------------------------------------------------------------------------------------------------
// TFbCancellation

namespace {

thread_local TFbCancellation* gCurrentCancellation = nullptr;

}  // namespace

void TFbCancellation::Cancel() {
  {
    std::lock_guard guard(fLock);
    fCancelled = true;
    for (TFbConnection::Impl* c : fCalls) {
      const auto ours = std::count(fCalls.begin(), fCalls.end(), c);
      std::lock_guard busy(c->busyLock);
      // Another thread's call on the same attachment may be the one the engine runs now: that one is not ours to end.
      if (c->busyCalls == ours && c->cancelled == 0) c->cancelAsked = true;
    }
  }
  TDeadlineWatchdog::Instance().Wake();
}

bool TFbCancellation::Cancelled() const {
  std::lock_guard guard(fLock);
  return fCancelled;
}

TFbCancellation::TScope::TScope(TFbCancellation& aCancellation) : fOuter(gCurrentCancellation) {
  gCurrentCancellation = &aCancellation;
}

TFbCancellation::TScope::~TScope() { gCurrentCancellation = fOuter; }

TFbCancellation* TFbCancellation::Current() { return gCurrentCancellation; }

void TFbCancellation::Begin(TFbConnection::Impl& aConnection) {
  std::lock_guard guard(fLock);
  fCalls.push_back(&aConnection);
}

void TFbCancellation::End(TFbConnection::Impl& aConnection) noexcept {
  std::lock_guard guard(fLock);
  const auto it = std::find(fCalls.begin(), fCalls.end(), &aConnection);
  if (it != fCalls.end()) fCalls.erase(it);
}
