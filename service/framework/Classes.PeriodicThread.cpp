/*
 * Runs a callback on a thread of its own, at once and then after each interval, until destruction.
 */
#include "framework/Classes.PeriodicThread.h"

#include <pthread.h>

TVaskKestroPeriodicThread::TVaskKestroPeriodicThread(std::string aName, std::chrono::milliseconds aInterval,
                                                     std::function<void()> aPass,
                                                     std::function<void(const std::exception&)> aOnError)
    : fName(std::move(aName)),
      fInterval(aInterval),
      fPass(std::move(aPass)),
      fOnError(std::move(aOnError)),
      fThread([this](std::stop_token stop) { Execute(stop); }) {}

TVaskKestroPeriodicThread::~TVaskKestroPeriodicThread() {
  fThread.request_stop();
  if (fThread.joinable()) fThread.join();
}

void TVaskKestroPeriodicThread::Execute(std::stop_token aStop) {
  // Linux allows 15 characters plus the terminator and refuses a longer name outright, hence the
  // cut.
  pthread_setname_np(pthread_self(), fName.substr(0, 15).c_str());
  while (!aStop.stop_requested()) {
    try {
      fPass();
    } catch (const std::exception& e) {
      try {
        fOnError(e);
      } catch (...) {
        // Nothing may end the thread; the next pass comes as planned.
      }
    }
    std::unique_lock lock(fWaitLock);
    // The constant false predicate leaves only a stop request or the timeout to end the wait. The
    // interval counts from the end of a pass.
    fWake.wait_for(lock, aStop, fInterval, [] { return false; });
  }
}
