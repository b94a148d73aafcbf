#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "framework/Collections.Base.h"

class TVaskKestroFileExport;

// Every file export, held in memory. Creating one (a PUT without the id of a known export) starts a thread
// that writes the readings of its items for its period into a CSV file named by a new GUID in the export
// folder (report\fileExportPath, created when missing) and records the outcome; every export that is not done
// runs again when the collection is built, each time into a new file. Exports are never deleted (405).
//
// "item_id" must be a comma-separated list of integers (400 otherwise); the ids are bound as parameters.
//
// At most httpServer\longWork exports read the database at once (each holds an attachment and a core of the
// engine for as long as it runs); the others wait for a slot.
//
// The export threads belong to the collection, not to the exports: the destructor stops them (a stopped
// export keeps the status of its row and runs again at the next start) and joins them, so none outlives the
// models or the database it uses.
//
// Locking: the base's. fThreadsLock guards fThreads; it is never held while a thread is joined by someone else
// nor across database or file I/O. fSlotsLock guards the running and waiting exports; nothing is taken under it. An
// export thread takes fItemsCS only through the base's update.
class TVaskKestroFileExportsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New: loads every export and starts those that are not done.
  TVaskKestroFileExportsCollection();
  ~TVaskKestroFileExportsCollection() override;

  // Then runs every export created through the interface.
  void SetBindings() override;
  void UnsetBindings() override;

  // The base update; refuses an "item_id" that is no list of integers.
  PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData) override;

  // Sets the status to 1 and starts the export's thread, unless it is done (status 2).
  void Export(const std::shared_ptr<TVaskKestroFileExport>& aExport);

  // On-new listener: fills "item_desc" from the items collection and starts the export.
  void HandleNewExport(TVaskKestroModel& aSender);

  // Called by an export thread before each row it writes (tests hold an export there until it is stopped).
  static inline std::function<void(std::stop_token)> BeforeExportRowForTest;

 protected:
  void LoadItems() override;
  // "start_dt" and "end_dt" of the body come in the viewer's time zone ("_timezone") and are stored in UTC.
  PVaskKestroCommResponse ProcessNEWRequest(const nlohmann::ordered_json& aData) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  struct TExportThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void RunExport(std::stop_token aStop, const std::shared_ptr<TVaskKestroFileExport>& aExport);
  // Writes status, file name and time stamp to the row and the model in memory.
  void RecordOutcome(TVaskKestroFileExport& aExport, int aStatus, const std::string& aFileName);
  // The status in memory only.
  void SetStatusInMemory(TVaskKestroFileExport& aExport, int aStatus);

  // Waits for one of the slots of running exports (false: stopped meanwhile); Release gives it back.
  bool AcquireSlot(std::stop_token aStop);
  void ReleaseSlot();

  std::mutex fThreadsLock;
  std::vector<TExportThread> fThreads;  // guarded by fThreadsLock
  bool fStopping = false;               // guarded by fThreadsLock
  std::mutex fSlotsLock;
  std::condition_variable_any fSlotFreed;
  unsigned fRunning = 0;  // guarded by fSlotsLock
};
