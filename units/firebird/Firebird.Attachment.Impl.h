#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "firebird/Firebird.Attachment.h"
#include "firebird/Firebird.Client.h"

// Pings the server on an attachment of its own while a long call wants to know that the server still answers.
class TFbLiveness;

// The state of a TFbConnection, shared with the statements that run on it (Firebird.Statement.cpp).
struct TFbConnection::Impl {
  Firebird::IMaster* master = nullptr;
  FbClient::TRef<Firebird::IProvider> provider;
  FbClient::TRef<Firebird::IAttachment> att;  // guarded by lock
  FbClient::TTransaction batch;               // guarded by lock
  int batchLockWait = 0;                      // guarded by lock: seconds the batch waits for a locked row
  int utcOffset = INT_MIN;                    // guarded by lock
  bool broken = false;                        // guarded by lock
  mutable std::recursive_mutex lock;
  std::chrono::milliseconds deadline{0};
  std::shared_ptr<TFbCallBound> bound;
  std::atomic<bool> cancelRequested{false};  // CancelCalls: no call asks the server any more

  // Calls in progress on the attachment, for the deadline watchdog. Several threads may call at once (the
  // engine serialises them): the deadline runs from the first.
  std::mutex busyLock;
  int busyCalls = 0;                                // guarded by busyLock
  std::chrono::steady_clock::time_point busySince;  // guarded by busyLock
  int cancelled = 0;  // guarded by busyLock: 1 once cancelled, 2 once its connection was closed
  std::chrono::steady_clock::time_point cancelledAt;  // guarded by busyLock
  std::chrono::milliseconds limit{0};                 // guarded by busyLock: CallLimit
  // guarded by busyLock: the call in progress is for the watchdog to end at once (CancelCalls, or a
  // TFbCancellation). A rollback or detach that follows the cancel is left to run (up to its deadline).
  bool cancelAsked = false;
  std::shared_ptr<TFbLiveness> liveness;  // guarded by busyLock: while limit is beyond deadline

  // Marks one call on the attachment for the watchdog while it runs, and for the thread's TFbCancellation.
  class TBusy {
   public:
    explicit TBusy(Impl& c) : fC(c), fCancellation(TFbCancellation::Current()) {
      {
        std::lock_guard guard(fC.busyLock);
        if (fC.busyCalls++ == 0) {
          fC.busySince = std::chrono::steady_clock::now();
          fC.cancelled = 0;
          fC.cancelAsked = false;
        }
      }
      if (fCancellation != nullptr) fCancellation->Begin(fC);
    }
    ~TBusy() {
      if (fCancellation != nullptr) fCancellation->End(fC);
      std::lock_guard guard(fC.busyLock);
      if (--fC.busyCalls == 0) fC.cancelAsked = false;
    }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

   private:
    Impl& fC;
    TFbCancellation* fCancellation;
  };

  // A call that begins once the thread's TFbCancellation was cancelled fails at once.
  static void CheckCancelled() {
    if (const TFbCancellation* cancellation = TFbCancellation::Current(); cancellation && cancellation->Cancelled())
      throw EFbError("The call was cancelled: nobody waits for its result any more", isc_cancelled);
  }

  // How long a transaction of a statement waits for a row that another transaction holds: within the deadline of a
  // call that may not run past it, so that the wait ends as a conflict (EFbError::LockWaitPassed) rather than being
  // cancelled as a database that does not answer.
  int LockWaitSeconds() {
    std::lock_guard guard(busyLock);
    if (deadline.count() <= 0 || limit > deadline) return FbClient::LockTimeoutSeconds;
    const auto within = std::chrono::duration_cast<std::chrono::seconds>(deadline * 2 / 3).count();
    return static_cast<int>(std::clamp<std::int64_t>(within, 1, FbClient::LockTimeoutSeconds));
  }

  // One call on the attachment, watched for its deadline; a failure that leaves the attachment untrustworthy
  // marks it broken.
  template <class F>
  decltype(auto) Call(F&& f) {
    CheckBound();
    TBusy busy(*this);
    CheckCancelled();
    CancelIfRequested();
    FbClient::TStatus st(master);
    try {
      return st.Call(std::forward<F>(f));
    } catch (const EFbError& e) {
      if (e.Unavailable()) {
        std::lock_guard guard(lock);
        broken = true;
      }
      throw;
    }
  }

  // The same for what the caller runs itself (starting, committing a transaction).
  template <class F>
  decltype(auto) Watched(F&& f) {
    CheckBound();
    TBusy busy(*this);
    CheckCancelled();
    CancelIfRequested();
    try {
      return f();
    } catch (const EFbError& e) {
      if (e.Unavailable()) {
        std::lock_guard guard(lock);
        broken = true;
      }
      throw;
    }
  }

  // The attachment, or EFbError (Unavailable) while not connected; the Usable one also when it was lost.
  Firebird::IAttachment* AttachmentLocked() const {
    if (!att) throw EFbError("Not connected to the database", 0, true);
    return att.Get();
  }
  Firebird::IAttachment* UsableAttachmentLocked() const {
    Firebird::IAttachment* a = AttachmentLocked();
    if (broken) throw EFbError("The connection to the database was lost", 0, true);
    return a;
  }

  // Raises an Unavailable() error once the bound has passed or the calls were cancelled: the server is not asked
  // any more.
  void CheckBound() const;
  // A cancel that came between CheckBound and the call's start still ends the call.
  void CancelIfRequested() {
    if (!cancelRequested) return;
    std::lock_guard guard(busyLock);
    cancelAsked = true;
  }
  void SetUtcOffsetLocked(int offset);
  void DetachLocked();
  // The watchdog holds a reference of its own to the attachment from Watch to Unwatch, so that cancelling a
  // call never meets an attachment that a detach has just freed.
  void Watch();
  void Unwatch();
};
