#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "vask/Logger.h"

// What the import of uploaded data logs needs of its controller. The controller's own operations have these
// signatures, so it can implement the interface directly.
class IVaskKestroQueuedDataController {
 public:
  virtual ~IVaskKestroQueuedDataController() = default;

  virtual std::int32_t ID() const = 0;
  virtual std::string Name() const = 0;  // the model text that selects the data-log reader
  virtual std::string DisplayName() const = 0;
  virtual std::int32_t TimeZone() const = 0;  // minutes ahead of UTC, used when TimeZoneOwn
  virtual bool TimeZoneOwn() const = 0;
  // uid2 -> id of the controller's items (only the active ones when asked).
  virtual void GetItemsMapUID2ToID(std::map<std::string, std::int32_t>& aMap, bool aActiveOnly) = 0;
  // Under the controller's item lock: the item of each uid2, where there is one, gets the unit as its
  // in-memory dimension.
  virtual void SetItemsDimension(const std::map<std::string, std::string>& aUnitsByUID2) = 0;
};

// Imports the CSV data logs that a controller uploaded into the queue folder, one file per call: the file's
// rows replace, in one transaction, the stored readings of each item over the stretches of lines that have a
// row of it, and the file then leaves the queue (deleted, or kept in "done/" with the debug setting
// collectControllerCSVs). A reading that no row of the log replaces is never deleted: lines whose clock is
// plainly wrong (reset to 2000, or far ahead) are skipped and logged, and an item the log holds no value of
// keeps its readings. Times are the device's: in its own zone, or in this machine's zone at the row's time (the
// hour the autumn change repeats is told apart by the order of the lines), and stored in UTC; the stretches are
// built on those true times. A text longer than its column is cut to it and logged, as a status document's is.
//
// Files are named "<controller id>_<yymmddhhnnss>.csv" and taken oldest name first. A file that cannot be
// read or holds no usable rows goes to "bad/". Rows the database refuses (their item was deleted meanwhile) are
// dropped and logged, the others stored. A file whose import the database did not complete (away, frozen past
// the deadline, a concurrent change) stays queued and is imported again whole once the database answers; what
// else fails in the database sends it to "bad/". A file that cannot be moved or deleted
// afterwards is remembered by this object and passed over from then on, so that it is neither imported twice
// nor blocks the files behind it; the worker thread owns one import object for its controller's life.
//
// Locking: none of its own; one worker thread calls it. The controller's item lock is taken only inside
// SetItemsDimension.
class TVaskKestroQueuedDataImport {
 public:
  struct TOptions {
    std::string batchPath;       // the queue folder, ending with "/"
    bool keepProcessed = false;  // move imported files to "done/" instead of deleting them
  };

  explicit TVaskKestroQueuedDataImport(IVaskKestroQueuedDataController& aController);

  // One file at most, with the queue folder and the debug setting of the container's settings. Does nothing
  // while the container has no settings or database. Raises only what the controller's item map or the
  // database connection raise before the transaction starts; the file then stays queued for the next call, as
  // it does while the database is away. True when a file was taken, so that more may be waiting.
  bool ProcessQueuedData();
  bool ProcessQueuedData(const TOptions& aOptions);

  // Why an uploaded data log of a controller of model aDeviceName cannot be imported; empty when a line of it
  // gives a reading. Checked as the log arrives, so that the device is told instead of the log being dropped
  // later. Reads only up to the first such line.
  static std::string Refusal(const std::string& aFileName, const std::string& aDeviceName);

  // Runs once per import, after its first row went to the database: a test makes the database fail there.
  static inline std::function<void()> AfterFirstRowForTest;

 private:
  // The controller's file with the oldest name that is not remembered; none when the folder is missing.
  std::optional<std::filesystem::path> NextFile(const std::string& aBatchPath);
  // False when the file was left queued for later (the database is away).
  bool Import(const std::filesystem::path& aFile, const TOptions& aOptions);
  // Moves the file into aSubFolder of the queue folder; a file of that name there is replaced, or else kept
  // with this one under a suffix. False when it failed.
  bool MoveTo(const std::filesystem::path& aFile, const std::string& aBatchPath, const char* aSubFolder, bool aReplace,
              std::string& aError);
  void Reject(const std::filesystem::path& aFile, const std::string& aBatchPath);
  void Log(const std::string& aText, TLogLevel aLevel = llError);

  IVaskKestroQueuedDataController& fController;
  std::set<std::string> fStuck;  // names of handled files that could not leave the queue folder
  std::optional<std::filesystem::file_time_type> fNothingSince;  // the folder's time when it held nothing for us
};
