#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "devices/Classes.CommandQueue.h"
#include "devices/Classes.Poller.h"
#include "devices/Classes.StatusApplier.h"
#include "devices/Classes.WorkerController.h"
#include "devices/Controllers.QueuedDataImport.h"

// Options of every controller's worker; tests shorten the intervals.
struct TVaskKestroWorkerTiming {
  std::chrono::milliseconds activeCycle{10};
  std::chrono::milliseconds idleCycle{1000};
  std::chrono::milliseconds livePollInterval{1000};
  std::chrono::milliseconds liveDuration{10000};
  // An active worker's longest sleep between its polls: how soon it sees changed settings and registrations.
  std::chrono::milliseconds longestSleep{1000};
};

// The worker of one controller: a thread named "dev-<id>" that re-evaluates the connection status once per
// refresh interval, polls a poll-mode device, live-polls while asked and imports the data logs it uploaded. What
// a document does (TVaskKestroStatusApplier), the status request (TVaskKestroPoller) and what becomes of the
// commands (TVaskKestroCommandQueue) are parts it owns, which the push and command paths on HTTP threads reach too.
//
// The thread sleeps until its next refresh or live poll is due, a data log is uploaded or live polling begins
// (Wake), and at most a second, so that changed settings, registrations and data logs put into the queue
// folder by other means are seen soon; a cycle with nothing due costs a look at the folder's modification
// time, so thousands of sleeping workers cost little. Refreshes keep to their schedule: a late one does not
// push the next ones back, unless it is late by a whole interval.
//
// Locking: fCycleLock is held through each cycle; the status check of a cycle holds the command queue's
// fCommandsQueueCS (framework/LockOrder.h) when no other thread does, and never waits for it. fWaitLock guards
// fWakeRequested; nothing is taken under it.
class TVaskKestroControllerDataCollector {
 public:
  TVaskKestroControllerDataCollector(IVaskKestroWorkerController& aController, const TVaskKestroWorkerTiming& aTiming);
  // Stops and joins the thread.
  ~TVaskKestroControllerDataCollector();
  TVaskKestroControllerDataCollector(const TVaskKestroControllerDataCollector&) = delete;
  TVaskKestroControllerDataCollector& operator=(const TVaskKestroControllerDataCollector&) = delete;

  // Asks the thread to end and waits for it (never from the worker thread itself).
  void Stop();
  void RequestStop();
  // Ends the current wait: a data log was queued or live polling began.
  void Wake();
  // Holds the worker between two cycles, and its command statuses unstored, for as long as it is kept; with
  // aDocuments also the pushes and command requests of the controller. A stop asked for meanwhile ends the worker
  // before its next cycle, and the pushes that waited are refused.
  struct TPaused {
    std::unique_lock<std::mutex> cycle;
    std::unique_lock<std::recursive_mutex> documents;
    std::unique_lock<std::mutex> storing;
  };
  TPaused Pause(bool aDocuments = false);

  TVaskKestroCommandQueue& Commands() { return fCommands; }

 private:
  void Execute(std::stop_token aStop);
  // One poll: the queued commands' request when there are any, else the plain status request.
  void CollectData(bool aStore);
  // Until the duration has passed, Wake was called or a stop was asked for.
  void Wait(std::stop_token aStop, std::chrono::steady_clock::duration aDuration);
  // How long to sleep after an active cycle.
  std::chrono::steady_clock::duration NextWait(bool aQueuedMore) const;

  IVaskKestroWorkerController& fController;
  TVaskKestroWorkerTiming fTiming;
  std::stop_source fStop;  // the thread's own, also for the requests it sends
  TVaskKestroStatusApplier fApplier;
  TVaskKestroPoller fPoller;                             // after fApplier, which it uses
  TVaskKestroCommandQueue fCommands;                     // after fApplier and fPoller, which it uses
  TVaskKestroQueuedDataImport fQueuedData{fController};  // remembers files that could not leave the queue
  std::mutex fWaitLock;
  bool fWakeRequested = false;  // guarded by fWaitLock
  std::mutex fCycleLock;        // held by the worker through each cycle
  std::condition_variable_any fWake;
  std::chrono::steady_clock::time_point fLastUpdate{};
  std::chrono::steady_clock::time_point fLastLiveUpdate{};
  bool fUpdatedOnce = false;
  bool fLiveUpdatedOnce = false;
  std::jthread fThread;  // last: starts once everything above is ready
};
