#include "devices/Classes.CommandQueue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "devices/Classes.ControllerCMDAdapter.h"
#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.Poller.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Classes.StatusApplier.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Controllers.DataExtractor.h"
#include "devices/Models.ControllerCMD.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

void Log(const std::string& aText, TLogLevel aLevel = llError) { TVaskKestroShortcut::SystemLog(aText, true, aLevel); }

// UTC now in whole seconds.
TDateTime UtcNowSeconds() { return std::floor(NowUTC() * 86400.0 + 1e-6) / 86400.0; }

// Two rows of one command (rows of commands without an id yet are never the same).
bool SameCommand(const nlohmann::ordered_json& aRow, const nlohmann::ordered_json& aOther) {
  const auto id = aRow.find("id");
  const auto other = aOther.find("id");
  return id != aRow.end() && other != aOther.end() && !id->is_null() && *id == *other;
}

bool IsOpen(std::int32_t aStatus) {
  return aStatus == TVaskKestroControllerCMD::StatusNew || aStatus == TVaskKestroControllerCMD::StatusSent ||
         aStatus == TVaskKestroControllerCMD::StatusRetry;
}

}  // namespace

// fCommandsQueueCS taken by a walk, a command request or a push: the statuses changed meanwhile by a thread other
// than the worker, and the action-log rows made meanwhile, are stored once the outermost hold ends, never under it,
// as the worker's status check and poll wait for it.
class TVaskKestroCommandQueue::THold {
 public:
  THold(TVaskKestroCommandQueue& aQueue, TVaskKestroCallingThread aThread) : fQueue(aQueue), fThread(aThread) {
    fQueue.fCommandsQueueCS.lock();
    if (fQueue.fHoldDepth++ == 0) fQueue.fHolder = std::this_thread::get_id();
  }
  ~THold() {
    const bool outermost = --fQueue.fHoldDepth == 0;
    if (outermost) fQueue.fHolder = std::thread::id();
    fQueue.fCommandsQueueCS.unlock();
    if (!outermost) return;
    try {
      fQueue.StoreStatuses(fThread);
    } catch (const std::exception& e) {
      Log("Controller " + fQueue.fController.DisplayName() + ": command statuses could not be stored! " + e.what());
    }
  }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;

 private:
  TVaskKestroShortcut::TActionLogsAfter fLogsAfter;  // a status change's row (online, offline): after the lock
  TVaskKestroCommandQueue& fQueue;
  TVaskKestroCallingThread fThread;
};

TVaskKestroCommandQueue::TVaskKestroCommandQueue(IVaskKestroWorkerController& aController,
                                                 TVaskKestroStatusApplier& aApplier, TVaskKestroPoller& aPoller,
                                                 std::stop_token aStop)
    : fController(aController), fApplier(aApplier), fPoller(aPoller), fStop(std::move(aStop)) {}

// Stores the command statuses that workers changed, on a thread of its own, so that no poll waits for the
// database: one queue at a time, in the order they asked. A queue whose statuses the database could not take
// (away, frozen) is tried again after RetryPause; Attempt lets through one try per its own interval meanwhile.
//
// Locking: fLock guards fDue, fLater, fRetryAt and fServing; it is never held while a queue stores (which takes
// the queue's fStoreCS). A queue being stored is not destroyed meanwhile: Forget waits for it.
class TVaskKestroCommandQueue::TStatusStorer {
 public:
  static constexpr std::chrono::seconds RetryPause{1};

  static TStatusStorer& Instance() {
    static TStatusStorer storer;
    return storer;
  }

  void Schedule(TVaskKestroCommandQueue& aQueue) {
    {
      std::lock_guard lock(fLock);
      if (std::find(fDue.begin(), fDue.end(), &aQueue) != fDue.end()) return;
      std::erase(fLater, &aQueue);  // new statuses: tried now, the database may have come back
      fDue.push_back(&aQueue);
    }
    fWake.notify_all();
  }

  // After this the storer no longer uses aQueue.
  void Forget(TVaskKestroCommandQueue& aQueue) {
    std::unique_lock lock(fLock);
    fServed.wait(lock, [&] { return fServing != &aQueue; });
    std::erase(fDue, &aQueue);
    std::erase(fLater, &aQueue);
  }

 private:
  TStatusStorer() : fThread([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token aStop) {
    pthread_setname_np(pthread_self(), "cmd-statuses");
    std::unique_lock lock(fLock);
    while (!aStop.stop_requested()) {
      if (!fLater.empty() && std::chrono::steady_clock::now() >= fRetryAt) {
        for (auto* queue : fLater)
          if (std::find(fDue.begin(), fDue.end(), queue) == fDue.end()) fDue.push_back(queue);
        fLater.clear();
      }
      if (fDue.empty()) {
        if (fLater.empty())
          fWake.wait(lock, aStop, [&] { return !fDue.empty(); });
        else
          fWake.wait_until(lock, aStop, fRetryAt, [&] { return !fDue.empty(); });
        continue;
      }
      TVaskKestroCommandQueue* queue = fDue.front();
      fDue.pop_front();
      fServing = queue;
      lock.unlock();
      bool stored = true;
      try {
        stored = queue->StorePending();
      } catch (const std::exception& e) {
        Log(std::string("Command statuses could not be stored! ") + e.what());
      }
      lock.lock();
      fServing = nullptr;
      fServed.notify_all();
      if (!stored && std::find(fLater.begin(), fLater.end(), queue) == fLater.end()) {
        if (fLater.empty()) fRetryAt = std::chrono::steady_clock::now() + RetryPause;
        fLater.push_back(queue);
      }
    }
  }

  std::mutex fLock;
  std::condition_variable_any fWake;
  std::condition_variable fServed;
  std::deque<TVaskKestroCommandQueue*> fDue;       // guarded by fLock
  std::vector<TVaskKestroCommandQueue*> fLater;    // guarded by fLock: the database did not take them
  std::chrono::steady_clock::time_point fRetryAt;  // guarded by fLock
  TVaskKestroCommandQueue* fServing = nullptr;     // guarded by fLock
  std::jthread fThread;
};

TVaskKestroCommandQueue::~TVaskKestroCommandQueue() { TStatusStorer::Instance().Forget(*this); }

void TVaskKestroCommandQueue::StoreLeftStatuses() {
  TStatusStorer::Instance().Forget(*this);
  if (StorePending()) return;
  std::vector<std::string> left;
  {
    std::lock_guard lock(fPendingCS);
    for (const auto& row : fPendingStores) left.push_back(row.dump());
    fPendingStores.clear();
  }
  // The readings writer outlives every worker and keeps them in its spool for the next start.
  if (TVaskKestroReadingsWriter* writer = TVaskKestroDeviceSlots::ReadingsWriter.get()) {
    writer->KeepStatuses(std::move(left));
    return;
  }
  Log("Controller " + fController.DisplayName() + ": the database is unavailable; command statuses are lost.");
}

PVaskKestroCommResponse TVaskKestroCommandQueue::ExecuteAsServer(TVaskKestroControllerDataExtractor* aDataExtractor) {
  if (fController.ServerMode() || !fController.Registered() || aDataExtractor == nullptr) return NewResponse(403);
  // The whole document, up to the contact it makes, apart from the worker's status check.
  constexpr auto connection = TVaskKestroCallingThread::Connection;
  const THold documents(*this, connection);
  // The controller is being deleted (or the service stops) and waited for this document: its rows are gone, and
  // what the document would write meets them no more. Said once, however many copies the device sends meanwhile.
  if (fStop.stop_requested()) {
    if (!fToldLeaving.exchange(true))
      Log("Controller " + fController.DisplayName() + ": a pushed document arrived while the controller was leaving",
          llWarning);
    return NewResponse(503);
  }
  try {
    fApplier.ProcessExtractedData(*aDataExtractor, true, connection);
  } catch (const TReadingsQueueFull&) {
    static std::atomic<std::int64_t> lastTold{std::numeric_limits<std::int64_t>::min() / 2};
    TellOncePerMinute(lastTold, "ReadingsWriter: the database is behind; pushed documents are answered 503");
    return NewResponse(503);
  }
  VerifyCommands(*aDataExtractor, connection);
  const std::string queued = ProcessCommandsQueue(connection);
  fController.ContactMade(true);
  return NewResponse(200, queued.empty() ? "set FIN" : "set " + queued);
}

void TVaskKestroCommandQueue::Persist(TVaskKestroControllerCMD& aCMD) {
  aCMD.Translate(fController.Name());
  QueueStore(aCMD.ToJSON());
}

void TVaskKestroCommandQueue::QueueStore(nlohmann::ordered_json aRow) {
  // A command that goes out with every poll changes its row every time: while the database is away only its last
  // row waits, so the queue holds one row per command however long the outage. The rest keep their order.
  std::lock_guard lock(fPendingCS);
  std::erase_if(fPendingStores, [&](const nlohmann::ordered_json& row) { return SameCommand(row, aRow); });
  fPendingStores.push_back(std::move(aRow));
}

void TVaskKestroCommandQueue::StoreStatuses(TVaskKestroCallingThread aThread) {
  {
    std::lock_guard lock(fPendingCS);
    if (fPendingStores.empty()) return;
  }
  // Storing a row changes nothing that an answer shows; the walk before it did.
  fController.ForgetCommandAnswers();
  if (aThread == TVaskKestroCallingThread::Worker)
    TStatusStorer::Instance().Schedule(*this);
  else if (fHolder.load() != std::this_thread::get_id() && !StorePending())
    TStatusStorer::Instance().Schedule(*this);
}

bool TVaskKestroCommandQueue::StorePending() {
  // fStoreCS first: the rows leave the queue in the order they entered it.
  std::lock_guard storing(fStoreCS);
  std::vector<nlohmann::ordered_json> rows;
  {
    std::lock_guard lock(fPendingCS);
    rows.swap(fPendingStores);
  }
  IVaskKestroControllerCMDHost* host = TVaskKestroControllerCMD::Host();
  if (host == nullptr || rows.empty()) return true;
  TVaskKestroDatabase* database = TVaskKestroServiceRegistry::Database.get();
  std::size_t stored = 0;
  try {
    for (; stored < rows.size(); ++stored) {
      try {
        if (database != nullptr)
          database->Attempt([&] { host->StoreCommand(rows[stored]); });
        else
          host->StoreCommand(rows[stored]);
      } catch (const std::exception& e) {
        if (FbUnavailable(e)) throw;
        // Refused for good (the command is gone): trying again would hold up the ones behind it.
        Log("Controller " + fController.DisplayName() + ": a command's status could not be stored! " + e.what());
      }
    }
  } catch (const std::exception& e) {
    {
      // Ahead of what was queued meanwhile, unless a newer row of the same command is among that.
      std::lock_guard lock(fPendingCS);
      std::vector<nlohmann::ordered_json> waiting;
      for (std::size_t i = stored; i < rows.size(); ++i)
        if (std::none_of(fPendingStores.begin(), fPendingStores.end(),
                         [&](const nlohmann::ordered_json& row) { return SameCommand(row, rows[i]); }))
          waiting.push_back(std::move(rows[i]));
      fPendingStores.insert(fPendingStores.begin(), std::make_move_iterator(waiting.begin()),
                            std::make_move_iterator(waiting.end()));
    }
    if (!fToldStatusesWait.exchange(true))
      Log("Controller " + fController.DisplayName() +
              ": the database is unavailable; command statuses are stored once it is back. " + e.what(),
          llWarning);
    return false;
  }
  fToldStatusesWait = false;
  return true;
}

bool TVaskKestroCommandQueue::PersistStillRetrying(TVaskKestroControllerCMD& aCMD) {
  Persist(aCMD);
  return aCMD.GetStatus() == TVaskKestroControllerCMD::StatusRetry;
}

std::string TVaskKestroCommandQueue::ProcessCommandsQueue(TVaskKestroCallingThread aThread) {
  const THold queueLock(*this, aThread);
  std::string result;
  fController.WalkCommands([&](IVaskKestroWorkerController::TCommands& list) {
    for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
      TVaskKestroControllerCMD& cmd = *list[i];
      if (!IsOpen(cmd.GetStatus())) {
        list.erase(list.begin() + i);
        continue;
      }
      Persist(cmd);
      if (cmd.GetStatus() == TVaskKestroControllerCMD::StatusInvalid) list.erase(list.begin() + i);
    }
    // Of the commands for one target the newest (highest id) wins, whatever order they were listed in.
    std::map<std::string, TVaskKestroControllerCMD*> newest;
    for (TVaskKestroControllerCMD* cmd : list) {
      auto& slot = newest[cmd->Description()];
      if (slot == nullptr || cmd->ID() > slot->ID()) slot = cmd;
    }
    for (auto it = list.begin(); it != list.end();) {
      TVaskKestroControllerCMD& cmd = **it;
      if (newest[cmd.Description()] == &cmd) {
        ++it;
        continue;
      }
      cmd.SetStatus(TVaskKestroControllerCMD::StatusReplaced);
      Persist(cmd);
      it = list.erase(it);
    }
    for (TVaskKestroControllerCMD* cmd : list) {
      if (!result.empty()) result += "&";
      result += cmd->TranslatedCMD();
      if (cmd->GetStatus() != TVaskKestroControllerCMD::StatusRetry)
        cmd->SetStatus(TVaskKestroControllerCMD::StatusSent);
      Persist(*cmd);
    }
  });
  StoreStatuses(aThread);
  if (!result.empty() && fController.ServerMode())
    fPoller.SendCommands(
        result, aThread, [&](TVaskKestroControllerDataExtractor& answer) { VerifyCommands(answer, aThread); },
        [&] { RetryQueuedCommands(aThread); });
  return result;
}

namespace {

// Counts a failed attempt; status 5 while attempts remain, else 3.
void CountFailure(TVaskKestroControllerCMD& aCMD) {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const int maxAttempts = settings != nullptr ? settings->ControllerCMDModelMaxAttempts() : 5;
  aCMD.SetStatus(aCMD.IncAttempts() < maxAttempts ? TVaskKestroControllerCMD::StatusRetry
                                                  : TVaskKestroControllerCMD::StatusFailed);
}

}  // namespace

void TVaskKestroCommandQueue::VerifyCommands(TVaskKestroControllerDataExtractor& aDataExtractor,
                                             TVaskKestroCallingThread aThread) {
  const auto& info = aDataExtractor.ControllerInfo();
  SettleCommands(aThread, [&](TVaskKestroControllerCMD& cmd) {
    std::optional<bool> success;
    if (cmd.CMDType() == kctPeriod) {
      const auto it = info.find("refresh_interval");
      success = it != info.end() && it->second == cmd.ExpectedValue();
    } else {
      for (const auto& record : aDataExtractor.Items()) {
        if (record->Description2() != cmd.Description()) continue;
        success = UpperCaseAscii(record->Value()) == UpperCaseAscii(cmd.ExpectedValue());
        break;
      }
    }
    if (!success) return false;
    if (*success) {
      cmd.SetDoneTS(UtcNowSeconds());
      cmd.SetStatus(TVaskKestroControllerCMD::StatusDone);
    } else {
      CountFailure(cmd);
    }
    return true;
  });
}

void TVaskKestroCommandQueue::RetryQueuedCommands(TVaskKestroCallingThread aThread) {
  SettleCommands(aThread, [&](TVaskKestroControllerCMD& cmd) {
    CountFailure(cmd);
    return true;
  });
}

void TVaskKestroCommandQueue::SettleCommands(TVaskKestroCallingThread aThread,
                                             TVaskFunctionRef<bool(TVaskKestroControllerCMD&)> aSettle) {
  fController.WalkCommands([&](IVaskKestroWorkerController::TCommands& list) {
    for (std::size_t i = 0; i < list.size();) {
      TVaskKestroControllerCMD& cmd = *list[i];
      if (aSettle(cmd) && !PersistStillRetrying(cmd))
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
    }
  });
  StoreStatuses(aThread);
}
