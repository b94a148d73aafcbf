#include "framework/Classes.Database.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"

namespace {

constexpr const char* ConnectError = "Could not connect to database! ";

TVaskKestroSettings* CurrentSettings() { return TVaskKestroServiceRegistry::Settings.get(); }

std::atomic<std::chrono::milliseconds> gStatementDeadline{TVaskKestroDatabase::StatementDeadline};

// A failed attach: the database is unavailable, whatever the client said.
[[noreturn]] void RaiseConnectError(const std::exception& e) {
  const auto* fb = dynamic_cast<const EFbError*>(&e);
  throw EFbError(ConnectError + std::string(e.what()), fb != nullptr ? fb->Code() : 0, true);
}

std::chrono::steady_clock::rep Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
constexpr auto AwayTicks =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(TVaskKestroDatabase::AwayRetry).count();

std::shared_ptr<TFbConnection> Connect(const TFbConnectionParams& params) {
  auto connection = std::make_shared<TFbConnection>(params);
  try {
    connection->Connect();
  } catch (const std::exception& e) {
    RaiseConnectError(e);
  }
  return connection;
}

}  // namespace

// Attachments of finished queries, waiting for the next query. A query holds its attachment through a
// shared_ptr whose deleter brings it back here, or detaches it when the pool is gone or full.
//
// Attachments in use and idle are limited: with thousands of device workers a burst of statements (every
// controller coming online at start) would otherwise attach thousands of times at once, which takes the
// embedded engine gigabytes and minutes. A query beyond the limit waits for an attachment to come back. A thread
// that already holds one does not wait (it could be waiting for itself), and nobody waits longer than
// MaxAttachWait: then one more attachment is made rather than risking a hold-up for good. A request's attach
// (one without an attach limit of its own) shares the calls' deadline with that wait: it waits half of it at
// most (less the grace of a cancel), and the ping of an idle attachment or its attach gets what is left, so that a
// server that stops answering holds it no longer in all.
class TVaskKestroDatabase::TPool : public std::enable_shared_from_this<TPool> {
 public:
  static constexpr std::chrono::seconds MaxAttachWait{10};

  TPool(TFbConnectionParams params, size_t maxIdle, size_t maxLive)
      : fParams(std::move(params)), fMaxIdle(maxIdle), fMaxLive(std::max(maxLive, size_t{1})) {}

  // An attachment whose calls may run as long as aLimit while the server answers; a new one may take
  // aAttachLimit to attach (0: the calls' deadline). aPageBuffers: the pages its cache holds at least (0: the
  // engine's setting).
  std::shared_ptr<TFbConnection> Acquire(std::chrono::milliseconds aLimit = {},
                                         std::chrono::milliseconds aAttachLimit = {}, int aPageBuffers = 0) {
    const auto start = std::chrono::steady_clock::now();
    const bool shared = aAttachLimit.count() <= 0 && fParams.CallDeadline.count() > 0;
    const auto half = fParams.CallDeadline / 2;
    const auto deadline = start + (shared ? std::min<std::chrono::milliseconds>(
                                                MaxAttachWait, half > FbCancelGrace ? half - FbCancelGrace : half)
                                          : MaxAttachWait);
    // An idle attachment with a cache smaller than asked for is of no use to this query.
    const auto suitable = [&] {
      return std::find_if(fIdle.rbegin(), fIdle.rend(),
                          [&](const auto& idle) { return idle->Params().PageBuffers >= aPageBuffers; });
    };
    std::unique_lock lock(fLock);
    for (;;) {
      if (const auto it = suitable(); it != fIdle.rend()) {
        std::unique_ptr<TFbConnection> connection = std::move(*it);
        fIdle.erase(std::next(it).base());
        lock.unlock();
        // An attachment that went away while idle (server restarted) is dropped, not handed out. A request's ping
        // gets what its wait left of the deadline (its cancel may take FbCancelGrace more).
        const auto pinged = std::chrono::steady_clock::now();
        const auto within = shared ? std::max(fParams.CallDeadline - FbCancelGrace -
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(pinged - start),
                                              half)
                                   : fParams.CallDeadline;
        if (connection->Ping(within)) {
          try {
            connection->SyncUtcOffset();
            connection->SetCallLimit(aLimit);
            return Lend(std::move(connection));
          } catch (const EFbError&) {
          }
        }
        // One that got no answer within its deadline met a server that answers nothing (frozen, cut off): the
        // other idle ones and a new attachment would each wait as long again.
        const bool noAnswer = within.count() > 0 && std::chrono::steady_clock::now() - pinged >= within;
        connection.reset();
        lock.lock();
        Forget();
        if (noAnswer) {
          lock.unlock();
          throw EFbError(ConnectError + std::string("the database did not answer in time"), 0, true);
        }
        continue;
      }
      if (fLive < fMaxLive || HeldByThisThread > 0) break;
      if (!fIdle.empty()) {
        // Only unsuitable ones idle: one of them makes room for the new attachment.
        std::unique_ptr<TFbConnection> detach = std::move(fIdle.front());
        fIdle.erase(fIdle.begin());
        Forget();
        lock.unlock();
        detach.reset();
        lock.lock();
        continue;
      }
      ++fWaiting;
      const bool room =
          fReturned.wait_until(lock, deadline, [&] { return suitable() != fIdle.rend() || fLive < fMaxLive; });
      --fWaiting;
      if (!room) break;
    }
    ++fLive;
    lock.unlock();
    TFbConnectionParams params = fParams;
    params.AttachLimit = aAttachLimit;
    params.PageBuffers = aPageBuffers;
    if (shared) {
      // The client's own time-out counts in whole seconds and the attach is given up FbCancelGrace after it.
      const auto left = fParams.CallDeadline - FbCancelGrace -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      params.AttachLimit = std::max(left, std::chrono::milliseconds{1});
    }
    auto connection = std::make_unique<TFbConnection>(std::move(params));
    try {
      connection->Connect();
      connection->SetCallLimit(aLimit);
    } catch (const std::exception& e) {
      connection.reset();
      lock.lock();
      Forget();
      RaiseConnectError(e);
    }
    return Lend(std::move(connection));
  }

  // Detaches the idle attachments.
  void Drain() {
    std::vector<std::unique_ptr<TFbConnection>> idle;
    std::lock_guard guard(fLock);
    idle.swap(fIdle);
    fLive -= idle.size();
    fReturned.notify_all();
  }

 private:
  // Attachments lent to queries on this thread and not yet given back by it.
  static thread_local size_t HeldByThisThread;

  // One attachment fewer (under fLock): someone waiting may make one.
  void Forget() {
    --fLive;
    fReturned.notify_one();
  }

  std::shared_ptr<TFbConnection> Lend(std::unique_ptr<TFbConnection> connection) {
    std::weak_ptr<TPool> pool = weak_from_this();
    ++HeldByThisThread;
    return std::shared_ptr<TFbConnection>(connection.release(),
                                          [pool, owner = std::this_thread::get_id()](TFbConnection* raw) {
                                            if (std::this_thread::get_id() == owner) --HeldByThisThread;
                                            std::unique_ptr<TFbConnection> owned(raw);
                                            if (auto alive = pool.lock()) alive->GiveBack(std::move(owned));
                                          });
  }

  void GiveBack(std::unique_ptr<TFbConnection> connection) noexcept {
    bool reusable = false;
    try {
      // A batch left open by a failed import must not reach the next query.
      if (connection->Connected()) {
        if (connection->InTransaction()) connection->Rollback();
        reusable = true;
      }
    } catch (...) {
    }
    std::unique_ptr<TFbConnection> detach;  // after the lock is released: detaching is database I/O
    std::lock_guard guard(fLock);
    // Kept beyond the idle limit while someone waits for it.
    if (reusable && (fWaiting > 0 || fIdle.size() < fMaxIdle)) {
      fIdle.push_back(std::move(connection));
      fReturned.notify_one();
    } else {
      detach = std::move(connection);
      Forget();
    }
  }

  const TFbConnectionParams fParams;
  const size_t fMaxIdle;
  const size_t fMaxLive;
  std::mutex fLock;
  std::condition_variable fReturned;                  // an attachment came back or went away
  std::vector<std::unique_ptr<TFbConnection>> fIdle;  // guarded by fLock
  size_t fLive = 0;                                   // guarded by fLock: lent and idle attachments
  size_t fWaiting = 0;                                // guarded by fLock
};

thread_local size_t TVaskKestroDatabase::TPool::HeldByThisThread = 0;

void TVaskKestroDatabase::SetStatementDeadlineForTest(std::chrono::milliseconds aDeadline) {
  gStatementDeadline = aDeadline;
}

TVaskKestroDatabase::TVaskKestroDatabase() {
  TVaskKestroSettings* settings = CurrentSettings();
  if (settings == nullptr) throw EFbError(ConnectError + std::string("no settings"));
  fParams.Database = FbDatabaseString(settings->DBServer(), settings->DBPath());
  fOverNetwork = fParams.Database != settings->DBPath();
  fParams.User = settings->DBUser();
  fParams.Password = settings->DBPass();
  fParams.ClientLibrary = TVaskKestroSettings::FB_CLIENT_LIBRARY();
  fParams.CallDeadline = gStatementDeadline;
  fParams.Bound = std::make_shared<TFbCallBound>();
  const auto maxIdle = static_cast<size_t>(std::max(settings->CacheQueryPoolSize(), 0));
  fPool = std::make_shared<TPool>(fParams, maxIdle,
                                  std::max({maxIdle, size_t{16}, 4 * size_t{std::thread::hardware_concurrency()}}));
  fDB = ConnectShared();
}

std::shared_ptr<TFbConnection> TVaskKestroDatabase::ConnectShared() {
  auto connection = Connect(SharedParams());
  try {
    fCachePerAttachment = connection->CachePerAttachment();
  } catch (const std::exception&) {
    // Asked again when the shared attachment connects again; meanwhile the engine's own cache size.
  }
  return connection;
}

TFbConnectionParams TVaskKestroDatabase::SharedParams() const {
  TFbConnectionParams params = fParams;
  params.CallLimit = Limit(TWork::Report);  // it runs stored procedures only
  return params;
}

std::chrono::milliseconds TVaskKestroDatabase::Limit(TWork aWork) {
  using namespace std::chrono_literals;
  switch (aWork) {
    case TWork::Short:
    case TWork::Background: break;
    case TWork::Report: return 10min;
    case TWork::Export:
    case TWork::Cascade:
    case TWork::Import: return 30min;
  }
  return gStatementDeadline.load();
}

void TVaskKestroDatabase::EndCallsBy(std::chrono::steady_clock::time_point aWhen) { fParams.Bound->EndBy(aWhen); }

void TVaskKestroDatabase::PostponeCallsEnd(std::chrono::steady_clock::time_point aWhen) {
  fParams.Bound->Postpone(aWhen);
}

bool TVaskKestroDatabase::CallsEnded() const { return fParams.Bound->Passed(); }

std::shared_ptr<TFbConnection> TVaskKestroDatabase::SharedAttachment() {
  std::lock_guard guard(fDBLock);
  // A cancelled call or a lost connection marks it broken; Close leaves it detached. Queries still running on
  // the old one keep it until they end.
  if (!fDB->Connected()) fDB = ConnectShared();
  return fDB;
}

TVaskKestroDatabase::~TVaskKestroDatabase() {
  WaitForThreadedQueries();
  fDB.reset();
  fPool.reset();
}

void TVaskKestroDatabase::Close() {
  {
    std::lock_guard guard(fDBLock);
    if (fDB->Connected()) fDB->Disconnect();
  }
  fPool->Drain();
}

std::unique_ptr<TFbQuery> TVaskKestroDatabase::CreateQuery(TWork aWork) {
  try {
    const std::chrono::milliseconds attachLimit =
        aWork == TWork::Background ? BackgroundAttachLimit : std::chrono::milliseconds{};
    const int pageBuffers = aWork == TWork::Background && fCachePerAttachment ? BackgroundPageBuffers : 0;
    return std::make_unique<TFbQuery>(fPool->Acquire(Limit(aWork), attachLimit, pageBuffers));
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) TellUnavailable();
    throw;
  }
}

void TVaskKestroDatabase::TellUnavailable() { fAwayUntil = Ticks() + AwayTicks; }

void TVaskKestroDatabase::TellAvailable() { fAwayUntil = 0; }

bool TVaskKestroDatabase::Away() const {
  const auto until = fAwayUntil.load();
  return until != 0 && Ticks() < until;
}

bool TVaskKestroDatabase::MayAttempt() {
  auto until = fAwayUntil.load();
  if (until == 0) return true;
  const auto now = Ticks();
  // One caller takes the try; the others see the next time already set.
  return now >= until && fAwayUntil.compare_exchange_strong(until, now + AwayTicks);
}

void TVaskKestroDatabase::FreeQuery(std::unique_ptr<TFbQuery>&& aQuery) {
  std::unique_ptr<TFbQuery> query = std::move(aQuery);
  if (query) query->Close();
}

std::unique_ptr<TFbQuery> TVaskKestroDatabase::CreateStoredProc() {
  TVaskKestroSettings* settings = CurrentSettings();
  if (settings != nullptr && settings->SimultaneousReports()) return CreateQuery(TWork::Report);
  std::shared_ptr<TFbConnection> shared;
  try {
    shared = SharedAttachment();
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) TellUnavailable();
    throw;
  }
  shared->SyncUtcOffset();
  return std::make_unique<TFbQuery>(std::move(shared));
}

void TVaskKestroDatabase::FreeStoredProc(std::unique_ptr<TFbQuery>&& aStoredProc) { FreeQuery(std::move(aStoredProc)); }

void TVaskKestroDatabase::ThreadedQuery(std::string aSQL, TParams aParams) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([pool = fPool, sql = std::move(aSQL), params = std::move(aParams), done] {
    try {
      TFbQuery query(pool->Acquire());
      query.SetSQL(sql);
      for (const auto& [name, value] : params) query.SetParam(name, value);
      query.Execute();
    } catch (const EFbError& e) {
      const std::string message = e.what();
      // A failed statement is reported like a failed connection, with the engine's own text.
      TVaskKestroShortcut::SystemLog(message.starts_with(ConnectError) ? message : ConnectError + message, true,
                                     llError);
    } catch (const std::exception& e) {
      TVaskKestroShortcut::SystemLog(ConnectError + std::string(e.what()), true, llError);
    }
    done->store(true);
  });
  std::lock_guard guard(fThreadsLock);
  // Threads that have ended are joined here, so the list holds only the running ones and a few just done.
  std::erase_if(fThreads, [](TThreadedQuery& t) { return t.done->load(); });
  fThreads.push_back({std::move(thread), std::move(done)});
}

void TVaskKestroDatabase::WaitForThreadedQueries() {
  std::vector<TThreadedQuery> threads;
  {
    std::lock_guard guard(fThreadsLock);
    threads.swap(fThreads);
  }
  threads.clear();  // joins
}

bool TVaskKestroDatabase::Backup(const std::string& aFileName, const std::function<void()>& aPlace,
                                 std::stop_token aStop) {
  TVaskKestroShortcut::SystemLog("DBBackup: Start", true, llInfo);
  TVaskKestroSettings* settings = CurrentSettings();
  std::unique_ptr<TFbServices> services;
  std::optional<std::stop_callback<std::function<void()>>> cancel;  // after services: gone before it
  try {
    if (settings == nullptr) throw EFbError("no settings");
    std::string server;
    {
      std::lock_guard guard(fDBLock);
      server = fDB->ServerName();
    }
    services = std::make_unique<TFbServices>(TFbServiceParams{
        server, fParams.User, fParams.Password, fParams.ClientLibrary, fParams.CallDeadline, fParams.CallDeadline});
    // Runs at once when the stop came before; the attach and the backup then fail as cancelled.
    cancel.emplace(aStop, std::function<void()>([&services] { services->Cancel(); }));
    services->Attach();
  } catch (const std::exception& e) {
    TVaskKestroShortcut::SystemLog("DBBackup: " + std::string(e.what()), true, llError);
    return false;
  }
  try {
    services->Backup(settings->DBPath(), aFileName);
    services->Detach();
    std::error_code ec;
    const auto size = std::filesystem::file_size(aFileName, ec);
    if (ec || size == 0) throw EFbError("The backup file " + aFileName + " is missing or empty");
    if (aPlace) aPlace();
    settings->SetDBBackupLatest(Now());
    TVaskKestroShortcut::SystemLog("DBBackup: Finish", true, llInfo);
    return true;
  } catch (const std::exception& e) {
    TVaskKestroShortcut::SystemLog("DBBackup: " + std::string(e.what()), true, llError);
    return false;
  }
}
