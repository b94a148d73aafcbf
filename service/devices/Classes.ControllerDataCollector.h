#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/Classes.StatusApplier.h"
#include "devices/Controllers.QueuedDataImport.h"
#include "devices/Models.Controller.h"
#include "framework/Classes.CommResponse.h"
#include "vask/DateTimeUtils.h"

class TVaskKestroControllerDataExtractor;
struct TVaskKestroDeviceReply;

// The worker of one controller: a thread named "dev-<id>" that re-evaluates the connection status once per
// refresh interval, polls a poll-mode device, live-polls while asked, imports the data logs it uploaded, and
// serves the push and command paths that HTTP threads enter.
//
// The thread sleeps until its next refresh or live poll is due, a data log is uploaded or live polling begins
// (Wake), and at most a second, so that changed settings, registrations and data logs put into the queue
// folder by other means are seen soon; a cycle with nothing due costs a look at the folder's modification
// time, so thousands of sleeping workers cost little. Refreshes keep to their schedule: a late one does not
// push the next ones back, unless it is late by a whole interval.
//
// Locking: fCommandsQueueCS serialises the queue processing of one controller with the command request it
// may send, and keeps the status check apart from the documents processed on other threads: the whole push
// and the command request hold it, and so does the worker's status check. Its place in the lock order:
// framework/LockOrder.h. The command list itself is guarded by the controller's fCMDsCS,
// taken for each walk and never across a statement: the new statuses wait in fPendingStores, and whoever holds
// fStoreCS stores them in order after the walk. The worker never stores them itself: a poll must not wait for
// the database, so one thread of the service (TStatusStorer) stores what the workers changed, and keeps what the
// database could not take, in order, until it answers again. HTTP threads store their own changes at once,
// through the database's Attempt, and leave them to that thread likewise while the database is away.
class TVaskKestroControllerDataCollector {
 public:
  TVaskKestroControllerDataCollector(TVaskKestroController& aController, const TVaskKestroWorkerTiming& aTiming);
  // Stops and joins the thread.
  ~TVaskKestroControllerDataCollector();
  TVaskKestroControllerDataCollector(const TVaskKestroControllerDataCollector&) = delete;
  TVaskKestroControllerDataCollector& operator=(const TVaskKestroControllerDataCollector&) = delete;

  // Asks the thread to end and waits for it (never from the worker thread itself).
  void Stop();
  void RequestStop();
  // Ends the current wait: a data log was queued or live polling began.
  void Wake();
  // Holds the worker between two cycles, and its command statuses unstored, for as long as it is kept; a stop
  // asked for meanwhile ends the worker before its next cycle.
  struct TPaused {
    std::unique_lock<std::mutex> cycle;
    std::unique_lock<std::mutex> storing;
  };
  TPaused Pause();

  // The reply to a pushed status document: 403 for a poll-mode or unregistered controller, 503 when its
  // readings found no room in the readings queue in time, else 200 with "set FIN" or "set " and the queued
  // commands.
  PVaskKestroCommResponse ExecuteAsServer(TVaskKestroControllerDataExtractor* aDataExtractor);
  // Validates, de-duplicates and joins the queued commands; in poll mode sends them as the status request.
  std::string ProcessCommandsQueue();

  // One poll (aStore false: a live poll, nothing stored).
  void CollectData(bool aStore);
  void VerifyCommands(TVaskKestroControllerDataExtractor& aDataExtractor);
  void RetryQueuedCommands();
  // Imports one queued data log of this controller, if there is one; true when it took one.
  bool ProcessQueuedData();

 private:
  void Execute(std::stop_token aStop);
  // Until the duration has passed, Wake was called or a stop was asked for.
  void Wait(std::stop_token aStop, std::chrono::steady_clock::duration aDuration);
  // How long to sleep after an active cycle.
  std::chrono::steady_clock::duration NextWait(bool aQueuedMore) const;
  std::string StatusURL(const std::string& aQuery) const;
  TVaskKestroDeviceReply Request(const std::string& aURL);
  // Translates a command and queues its new status for StorePending. Call with the controller's command lock.
  void Persist(TVaskKestroControllerCMD& aCMD);
  // Persist, then whether the command still waits for a retry (else it leaves the controller's list).
  bool PersistStillRetrying(TVaskKestroControllerCMD& aCMD);
  // Queues a command's row (its properties as ToJSON gave them): a row of the same command still waiting is
  // replaced, as the table keeps only the last. Call with the controller's command lock.
  void QueueStoreLocked(nlohmann::ordered_json aRow);
  // After a walk that changed statuses: on the worker's thread they are left to the storer thread, on any
  // other they are stored now (and left to the storer thread while the database is away).
  void StoreStatuses();
  // Stores the queued statuses, in the order of their changes, through the database's Attempt. Call without the
  // controller's command lock: readers of the controller (its answer lists its commands) must not wait for the
  // database. False when the database was unavailable: what was not stored waits again, in order, ahead of
  // anything queued meanwhile.
  bool StorePending();
  bool Debug() const;

  class TStatusStorer;

  // The controller as the data-log import sees it.
  class TQueuedDataController final : public IVaskKestroQueuedDataController {
   public:
    explicit TQueuedDataController(TVaskKestroController& aController) : fController(aController) {}
    std::int32_t ID() const override { return fController.ID(); }
    std::string Name() const override { return fController.Name(); }
    std::string DisplayName() const override { return fController.DisplayName(); }
    std::int32_t TimeZone() const override { return fController.TimeZone(); }
    bool TimeZoneOwn() const override { return fController.TimeZoneOwn(); }
    void GetItemsMapUID2ToID(std::map<std::string, std::int32_t>& aMap, bool aActiveOnly) override {
      fController.GetItemsMapUID2ToID(aMap, aActiveOnly);
    }
    void SetItemsDimension(const std::map<std::string, std::string>& aUnitsByUID2) override;

   private:
    TVaskKestroController& fController;
  };

  TVaskKestroController& fController;
  TVaskKestroWorkerTiming fTiming;
  TVaskKestroStatusApplier fApplier;
  TQueuedDataController fQueuedDataController{fController};
  TVaskKestroQueuedDataImport fQueuedData{fQueuedDataController};  // remembers files that could not leave the queue
  std::recursive_mutex fCommandsQueueCS;
  std::vector<nlohmann::ordered_json> fPendingStores;  // guarded by the controller's command lock
  std::mutex fStoreCS;  // held by the thread that stores fPendingStores, and by Pause; taken before the command lock
  std::mutex fWaitLock;
  bool fWakeRequested = false;  // guarded by fWaitLock
  std::mutex fCycleLock;        // held by the worker through each cycle
  std::condition_variable_any fWake;
  std::stop_source fStop;  // the thread's own, also for the requests it sends
  std::chrono::steady_clock::time_point fLastUpdate{};
  std::chrono::steady_clock::time_point fLastLiveUpdate{};
  bool fUpdatedOnce = false;
  bool fLiveUpdatedOnce = false;
  std::atomic<bool> fToldStatusesWait{false};  // since the last status stored: logged once per outage
  std::jthread fThread;                        // last: starts once everything above is ready
};
