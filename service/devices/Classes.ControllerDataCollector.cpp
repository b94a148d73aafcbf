#include "devices/Classes.ControllerDataCollector.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"

namespace {

void Log(const std::string& aText, TLogLevel aLevel = llError) { TVaskKestroShortcut::SystemLog(aText, true, aLevel); }

}  // namespace

TVaskKestroControllerDataCollector::TVaskKestroControllerDataCollector(IVaskKestroWorkerController& aController,
                                                                       const TVaskKestroWorkerTiming& aTiming)
    : fController(aController),
      fTiming(aTiming),
      fApplier(aController),
      fPoller(aController, fApplier, fStop.get_token()),
      fCommands(aController, fApplier, fPoller, fStop.get_token()),
      fThread([this] { Execute(fStop.get_token()); }) {}

TVaskKestroControllerDataCollector::~TVaskKestroControllerDataCollector() { Stop(); }

TVaskKestroControllerDataCollector::TPaused TVaskKestroControllerDataCollector::Pause(bool aDocuments) {
  // The cycle lock first, as the worker takes it before anything else, then the documents' (LockOrder.h).
  std::unique_lock cycle(fCycleLock);
  std::unique_lock documents(fCommands.CommandsQueueCS(), std::defer_lock);
  if (aDocuments) documents.lock();
  return {std::move(cycle), std::move(documents), fCommands.HoldStatuses()};
}

void TVaskKestroControllerDataCollector::RequestStop() { fStop.request_stop(); }

void TVaskKestroControllerDataCollector::Stop() {
  fStop.request_stop();
  if (!fThread.joinable() || fThread.get_id() == std::this_thread::get_id()) return;
  fThread.join();
  fCommands.StoreLeftStatuses();
}

void TVaskKestroControllerDataCollector::Wake() {
  {
    std::lock_guard lock(fWaitLock);
    fWakeRequested = true;
  }
  fWake.notify_all();
}

void TVaskKestroControllerDataCollector::Wait(std::stop_token aStop, std::chrono::steady_clock::duration aDuration) {
  std::unique_lock lock(fWaitLock);
  fWake.wait_for(lock, aStop, aDuration, [this] { return fWakeRequested; });
  fWakeRequested = false;
}

std::chrono::steady_clock::duration TVaskKestroControllerDataCollector::NextWait(bool aQueuedMore) const {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  steady_clock::duration wait = fTiming.longestSleep;
  wait = std::min<steady_clock::duration>(wait, fLastUpdate + milliseconds(fController.RefreshInterval()) - now);
  if (fController.ServerMode() && fController.Live())
    wait = std::min<steady_clock::duration>(
        wait, fLiveUpdatedOnce ? fLastLiveUpdate + fTiming.livePollInterval - now : steady_clock::duration::zero());
  if (aQueuedMore) wait = std::min<steady_clock::duration>(wait, fTiming.activeCycle);
  return std::max<steady_clock::duration>(wait, milliseconds(1));
}

void TVaskKestroControllerDataCollector::CollectData(bool aStore) {
  fPoller.Poll(aStore, [&] { return !fCommands.ProcessCommandsQueue(TVaskKestroCallingThread::Worker).empty(); });
}

void TVaskKestroControllerDataCollector::Execute(std::stop_token aStop) {
  using namespace std::chrono;
  bool named = false;
  bool queuedMore = false;
  steady_clock::duration wait = fTiming.activeCycle;
  while (!aStop.stop_requested()) {
    Wait(aStop, wait);
    wait = fTiming.idleCycle;
    std::unique_lock cycle(fCycleLock);
    if (aStop.stop_requested()) break;
    try {
      auto* settings = TVaskKestroServiceRegistry::Settings.get();
      // Unbound: the collections it writes through may not all be listed yet, or no longer.
      if (settings == nullptr || !settings->DataCollectorActive() || !fController.Bound() || !fController.Registered())
        continue;
      if (!named) {
        const std::string name = "dev-" + std::to_string(fController.ID());
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        named = true;
      }
      const auto now = steady_clock::now();
      const auto interval = milliseconds(fController.RefreshInterval());
      const bool refreshDue = !fUpdatedOnce || now - fLastUpdate >= interval;
      // Every cycle, also for a log that reached the folder other than by an upload: the import reads the
      // folder only when it changed since it last held nothing for this controller.
      queuedMore = fQueuedData.ProcessQueuedData();
      const bool serverMode = fController.ServerMode();
      if (refreshDue) {
        // On schedule unless a whole interval late (a long poll, a clock that stood still).
        fLastUpdate = fUpdatedOnce && now - fLastUpdate < 2 * interval ? fLastUpdate + interval : now;
        fUpdatedOnce = true;
        // Never in the middle of a document that a push or a command request is processing on an HTTP thread:
        // the check would find no contact yet and empty the latest values that document set. Nor does it wait
        // for one, which may wait for the database: that document is this round's contact (a command request
        // is the moment's poll), and the next round checks. Polls are processed on this thread, so they never
        // meet the check.
        // A change of status writes its action-log row once the lock is released: a push waits for the lock.
        bool checked = false;
        {
          TVaskKestroShortcut::TActionLogsAfter logsAfter;
          std::unique_lock documents(fCommands.CommandsQueueCS(), std::try_to_lock);
          if (documents.owns_lock()) {
            fController.CheckForStatusUpdate();
            checked = true;
          }
        }
        if (checked && serverMode) CollectData(true);
      } else if (serverMode && fController.Live() &&
                 (!fLiveUpdatedOnce || now - fLastLiveUpdate >= fTiming.livePollInterval)) {
        if (!fController.EndLiveAfter(fTiming.liveDuration)) {
          fLiveUpdatedOnce = true;
          fLastLiveUpdate = now;
          CollectData(false);
        } else {
          fLiveUpdatedOnce = false;
        }
      }
      wait = NextWait(queuedMore);
    } catch (const std::exception& e) {
      std::string name;
      try {
        name = fController.Name();
      } catch (const std::exception& inner) {
        name = std::string("Could not get controller name! ") + inner.what();
      }
      Log("Exception raised @ ControllerDataCollector.Execute for controller " + name + "! " + e.what());
      wait = fTiming.activeCycle;
    }
  }
}
