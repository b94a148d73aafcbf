/*
 * Implements the re-entrant lock with one briefly held internal mutex and one condition variable.
 * Each request first looks for a hold the calling thread already has, as owner or in its
 * thread-local list, and only then waits. The release that ends a hold wakes the waiters, which
 * test their conditions again.
 */
#include "framework/SharedRecursiveMutex.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The shared holds of this thread: which lock, how many times. A thread holds few locks at once.
thread_local std::vector<std::pair<const TVaskSharedRecursiveMutex*, unsigned>> tSharedHolds;

auto FindHold(const TVaskSharedRecursiveMutex* aMutex) {
  return std::find_if(tSharedHolds.begin(), tSharedHolds.end(), [&](const auto& hold) { return hold.first == aMutex; });
}

}  // namespace

void TVaskSharedRecursiveMutex::lock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(fLock);
  if (fOwner == self) {
    ++fOwnerDepth;
    return;
  }
  if (FindHold(this) != tSharedHolds.end())
    throw std::logic_error("A lock held for reading cannot be taken for writing by the same thread");
  ++fWritersWaiting;
  // Being counted as waiting already keeps new readers out, so fReaders can only fall until this
  // writer gets in.
  fChanged.wait(lock, [&] { return fOwner == std::thread::id() && fReaders == 0; });
  --fWritersWaiting;
  fOwner = self;
  fOwnerDepth = 1;
}

void TVaskSharedRecursiveMutex::unlock() {
  std::lock_guard lock(fLock);
  if (--fOwnerDepth > 0) return;
  fOwner = std::thread::id();
  fChanged.notify_all();
}

void TVaskSharedRecursiveMutex::lock_shared() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(fLock);
  // Counted in fOwnerDepth and not in tSharedHolds; unlock_shared tells the two cases apart by
  // that.
  if (fOwner == self) {
    ++fOwnerDepth;
    return;
  }
  if (const auto hold = FindHold(this); hold != tSharedHolds.end()) {
    ++hold->second;
    return;
  }
  fChanged.wait(lock, [&] { return fOwner == std::thread::id() && fWritersWaiting == 0; });
  ++fReaders;
  tSharedHolds.emplace_back(this, 1);
}

void TVaskSharedRecursiveMutex::unlock_shared() {
  std::lock_guard lock(fLock);
  const auto hold = FindHold(this);
  if (hold == tSharedHolds.end()) {
    // Taken within this thread's exclusive hold.
    if (--fOwnerDepth == 0) {
      fOwner = std::thread::id();
      fChanged.notify_all();
    }
    return;
  }
  if (--hold->second > 0) return;
  tSharedHolds.erase(hold);
  // Readers do not wait for other readers, so only the last one out has a writer to wake.
  if (--fReaders == 0) fChanged.notify_all();
}
