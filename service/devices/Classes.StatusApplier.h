#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/Classes.WorkerController.h"

class TVaskKestroControllerDataExtractor;
class TVaskKestroItemDataRecord;

// No room came in the readings queue within the writer's time-out.
class TReadingsQueueFull : public std::runtime_error {
 public:
  TReadingsQueueFull() : std::runtime_error("the database is behind: the readings could not be queued") {}
};

// Says it once a minute at most for the whole service (per message): a row per waiting worker or refused push
// would only add to the database's load.
void TellOncePerMinute(std::atomic<std::int64_t>& aLastTold, const std::string& aText);

// Applies one status document of a controller: creates the items it names, sets their latest values, queues the
// readings for the writer and writes what it tells about the device into the controller's and items' records.
// Documents come from the worker's polls and from pushes and command requests on HTTP threads.
//
// Storing readings waits for room in the readings queue: without end on the worker's own thread, for the
// writer's time-out on a connection's (TReadingsQueueFull, so that a push is answered 503).
//
// Locking: fNotesLock guards fLastNotes; nothing is taken under it. fCreateCS keeps the creation of items one at a
// time, so that two documents that name the same new item (a poll and a command request's answer) create it once;
// it is held across the item's statement, and no answer from memory takes it (LockOrder.h).
class TVaskKestroStatusApplier {
 public:
  explicit TVaskKestroStatusApplier(IVaskKestroWorkerController& aController);
  TVaskKestroStatusApplier(const TVaskKestroStatusApplier&) = delete;
  TVaskKestroStatusApplier& operator=(const TVaskKestroStatusApplier&) = delete;

  // aStore false: a live poll, nothing stored.
  void ProcessExtractedData(TVaskKestroControllerDataExtractor& aDataExtractor, bool aStore,
                            TVaskKestroCallingThread aThread);
  // Null for a document that cannot be read or names no known model (logged).
  std::unique_ptr<TVaskKestroControllerDataExtractor> CreateDataExtractor(const std::string& aSource);
  // Keeps a rejected document; the text to append to its log line.
  std::string StoreBadStatusXML(const std::string& aText);

 private:
  void StoreReadings(const std::vector<const TVaskKestroItemDataRecord*>& aReadings, TVaskKestroCallingThread aThread);
  // A write of what a document tells about the device (a new item, an item's or the controller's details)
  // through the database's Attempt. False when the database is away: the write is left, and the next document
  // that still differs makes it again once the database is back; the poll goes on at its pace meanwhile.
  bool WriteDetails(const std::function<void()>& aWrite);

  IVaskKestroWorkerController& fController;
  std::atomic<bool> fToldDatabaseAway{false};  // since the last detail written: logged once per outage
  std::mutex fCreateCS;
  std::mutex fNotesLock;
  // What the last stored document's extraction noted, by element and reason; guarded by fNotesLock.
  std::vector<std::string> fLastNotes;
};
