#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/Classes.WorkerController.h"
#include "framework/Classes.CommResponse.h"
#include "framework/FunctionRef.h"

class TVaskKestroControllerCMD;
class TVaskKestroControllerDataExtractor;
class TVaskKestroPoller;
class TVaskKestroStatusApplier;

// The command queue of one controller: the queued commands are validated, de-duplicated and joined, then go out
// as the query of a poll-mode device's status request (TVaskKestroPoller; it is then that moment's poll) or in
// the reply to a push-mode device's document; the next document verifies them, and a request without a usable
// answer counts a failed attempt on each.
//
// Locking: fCommandsQueueCS serialises the queue processing of one controller with the command request it
// may send, and keeps the worker's status check apart from the documents processed on other threads: the whole
// push and the command request hold it; the worker's status check skips a round while another thread holds it.
// Its place in the lock order: framework/LockOrder.h. No command status is stored under it. The command list
// itself is guarded by the controller's command lock, taken for each walk (WalkCommands) and never across a
// statement: the new statuses wait in fPendingStores (guarded by fPendingCS, a leaf taken inside the walks), and
// whoever holds fStoreCS stores them in order after the walk. The worker
// never stores them itself: a poll must not wait for the database, so one thread of the service (TStatusStorer)
// stores what the workers changed, and keeps what the database could not take, in order, until it answers again.
// HTTP threads store their own changes once they release fCommandsQueueCS, through the database's Attempt, and
// leave them to that thread likewise while the database is away. Storing a row never changes the command in
// memory: the row may be older than the command by then.
class TVaskKestroCommandQueue {
 public:
  // aStop refuses the pushes that come while the controller leaves; aPoller sends the command requests.
  TVaskKestroCommandQueue(IVaskKestroWorkerController& aController, TVaskKestroStatusApplier& aApplier,
                          TVaskKestroPoller& aPoller, std::stop_token aStop);
  // Also when an HTTP thread left statuses to the storer after the worker stopped.
  ~TVaskKestroCommandQueue();
  TVaskKestroCommandQueue(const TVaskKestroCommandQueue&) = delete;
  TVaskKestroCommandQueue& operator=(const TVaskKestroCommandQueue&) = delete;

  // The reply to a pushed status document: 403 for a poll-mode or unregistered controller, 503 when its
  // readings found no room in the readings queue in time or the controller is leaving (deleted, or the service
  // stops), else 200 with "set FIN" or "set " and the queued commands. On a connection's thread.
  PVaskKestroCommResponse ExecuteAsServer(TVaskKestroControllerDataExtractor* aDataExtractor);
  // Validates, de-duplicates and joins the queued commands; in poll mode sends them as the status request.
  std::string ProcessCommandsQueue(TVaskKestroCallingThread aThread);
  void VerifyCommands(TVaskKestroControllerDataExtractor& aDataExtractor, TVaskKestroCallingThread aThread);
  void RetryQueuedCommands(TVaskKestroCallingThread aThread);

  std::recursive_mutex& CommandsQueueCS() { return fCommandsQueueCS; }
  // Holds the command statuses unstored for as long as it is kept.
  [[nodiscard]] std::unique_lock<std::mutex> HoldStatuses() { return std::unique_lock(fStoreCS); }
  // After the worker has ended: what it left to the storer is stored now, while the collections are still there.
  void StoreLeftStatuses();

 private:
  // Translates a command and queues its new status for StorePending. Call inside a walk of the commands.
  void Persist(TVaskKestroControllerCMD& aCMD);
  // Persist, then whether the command still waits for a retry (else it leaves the controller's list).
  bool PersistStillRetrying(TVaskKestroControllerCMD& aCMD);
  // Walks the controller's commands under its command lock: aSettle changes a command's status, or says it left
  // it alone; each changed one is persisted and leaves the list unless it still waits for a retry. The statuses
  // are stored after the walk.
  void SettleCommands(TVaskKestroCallingThread aThread, TVaskFunctionRef<bool(TVaskKestroControllerCMD&)> aSettle);
  // Queues a command's row (its properties as ToJSON gave them): a row of the same command still waiting is
  // replaced, as the table keeps only the last.
  void QueueStore(nlohmann::ordered_json aRow);
  // After a walk that changed statuses: on the worker's thread they are left to the storer thread, on a
  // connection's they are stored now, or when its hold of fCommandsQueueCS ends (and left to the storer thread
  // while the database is away).
  void StoreStatuses(TVaskKestroCallingThread aThread);
  // Stores the queued statuses, in the order of their changes, through the database's Attempt. Call without the
  // controller's command lock: readers of the controller (its answer lists its commands) must not wait for the
  // database. False when the database was unavailable: what was not stored waits again, in order, ahead of
  // anything queued meanwhile.
  bool StorePending();

  class TStatusStorer;
  class THold;

  IVaskKestroWorkerController& fController;
  TVaskKestroStatusApplier& fApplier;
  TVaskKestroPoller& fPoller;
  std::stop_token fStop;
  std::recursive_mutex fCommandsQueueCS;
  std::atomic<std::thread::id> fHolder{};  // the thread inside a THold, if any
  int fHoldDepth = 0;                      // guarded by fCommandsQueueCS
  std::mutex fPendingCS;
  std::vector<nlohmann::ordered_json> fPendingStores;  // guarded by fPendingCS
  // Held by the thread that stores fPendingStores, and by HoldStatuses; taken before the command lock.
  std::mutex fStoreCS;
  std::atomic<bool> fToldStatusesWait{false};  // since the last status stored: logged once per outage
  std::atomic<bool> fToldLeaving{false};       // a push refused as the controller leaves: logged once
};
