#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "firebird/Firebird.Error.h"

namespace FbClient {

// A call into the client that a server may hold for good (one that stops answering amid it), where there is nothing
// to cancel it with: the call runs on a thread of its own, and its caller waits until it returns or until giveUp,
// asked every 100 ms, raises, which is what the caller gets then. The thread owns call, and so whatever the call
// holds (interfaces, buffers): it may outlive the caller. A call that ends after its caller gave up hands its result
// (empty when it failed) to late there, to give back what the caller would have owned.
//
// What call raises comes to its caller; a failure that is no EFbError as an Unavailable() one.
template <class Result, class Call, class Late, class GiveUp>
Result CallAbandonable(const char* threadName, Call call, Late late, const GiveUp& giveUp) {
  struct TState {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;   // guarded by lock
    bool abandoned = false;  // guarded by lock
    std::optional<Result> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<TState>();
  std::thread([state, threadName, call = std::move(call), late = std::move(late)]() mutable {
    pthread_setname_np(pthread_self(), threadName);
    std::optional<Result> result;
    std::exception_ptr error;
    try {
      result.emplace(call());
    } catch (const EFbError&) {
      error = std::current_exception();
    } catch (const std::exception& e) {
      error = std::make_exception_ptr(EFbError(e.what(), 0, true));
    }
    std::unique_lock lock(state->lock);
    if (state->abandoned) {
      lock.unlock();
      late(result);
      return;
    }
    state->result = std::move(result);
    state->error = error;
    state->finished = true;
    state->done.notify_all();
  }).detach();

  std::unique_lock lock(state->lock);
  while (!state->done.wait_for(lock, std::chrono::milliseconds{100}, [&] { return state->finished; })) {
    try {
      giveUp();
    } catch (...) {
      state->abandoned = true;
      throw;
    }
  }
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->result);
}

}  // namespace FbClient
