#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// A many-readers, one-writer lock that a thread may take again while it holds it: shared within shared,
// shared or exclusive within its own exclusive hold. Collections need both: their readers run concurrently,
// and listeners and subclass code re-enter the lock their caller holds.
//
// A waiting writer goes before new readers, but never before a thread that already reads (its nested shared
// request is granted at once, else it would wait for a writer that waits for it). A thread that holds the lock
// only shared cannot make it exclusive: two such threads would wait for each other for ever, so that request
// raises std::logic_error instead.
//
// Locking: fLock guards every field; a thread's own shared holds are counted in thread-local storage.
class TVaskSharedRecursiveMutex {
 public:
  TVaskSharedRecursiveMutex() = default;
  TVaskSharedRecursiveMutex(const TVaskSharedRecursiveMutex&) = delete;
  TVaskSharedRecursiveMutex& operator=(const TVaskSharedRecursiveMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::thread::id fOwner;        // guarded by fLock; the exclusive holder, or none
  unsigned fOwnerDepth = 0;      // guarded by fLock; its holds, shared ones taken within included
  unsigned fReaders = 0;         // guarded by fLock; threads that hold it shared
  unsigned fWritersWaiting = 0;  // guarded by fLock
};
