#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/Controllers.QueuedDataImport.h"
#include "framework/FunctionRef.h"

class TVaskKestroControllerCMD;
class TVaskKestroItem;

// Which thread runs a document or a command walk: the controller's worker, or a thread that serves an HTTP
// connection (a push, the creation of a command). The worker waits for the database; a connection is answered
// instead.
enum class TVaskKestroCallingThread { Worker, Connection };

// What the worker and its parts (TVaskKestroStatusApplier, TVaskKestroPoller, TVaskKestroCommandQueue, the
// data-log import) need of their controller. The controller implements it directly; tests give the parts a fake
// one.
class IVaskKestroWorkerController : public IVaskKestroQueuedDataController {
 public:
  // Between the controller's SetBindings and UnsetBindings; the worker works only meanwhile.
  virtual bool Bound() const = 0;
  virtual bool Registered() const = 0;
  // Poll mode: the service asks the device; else the device pushes its documents.
  virtual bool ServerMode() const = 0;
  virtual std::int32_t RefreshInterval() const = 0;  // milliseconds, at least 1000
  virtual void CheckForStatusUpdate() = 0;
  // True asks the device to be polled about once a second, readings not stored.
  virtual bool Live() const = 0;
  // Live polling switched on aDuration ago or longer is switched off; true when it was.
  virtual bool EndLiveAfter(std::chrono::milliseconds aDuration) = 0;

  // The device's status URL and credentials.
  virtual std::string Address() const = 0;
  virtual std::string AuthUsername() const = 0;
  virtual std::string AuthPassword() const = 0;
  // A status document arrived: the controller is online; aStored, its readings were stored and now is the last
  // contact.
  virtual void ContactMade(bool aStored) = 0;
  // A poll found no answer: one failed contact more.
  virtual void ContactFailed() = 0;

  // The open commands, walked and changed by aWalk under the controller's command lock, which no statement runs
  // under.
  using TCommands = std::vector<TVaskKestroControllerCMD*>;
  virtual void WalkCommands(TVaskFunctionRef<void(TCommands&)> aWalk) = 0;
  // Drops the cached answers that show commands, after a walk that changed one in memory.
  virtual void ForgetCommandAnswers() = 0;

  // What a document tells about the device. Whether any of the reported values (by property name) differs from
  // the controller's record.
  virtual bool RecordDiffers(const std::map<std::string, std::string>& aReported) const = 0;
  // The model text the device reports, taken at once: it decides how the commands that follow are translated.
  virtual void TakeReportedName(const std::string& aName) = 0;
  virtual bool UpdateData() const = 0;
  virtual bool UpdateLocation() const = 0;
  // Writes fields of the controller's record (with "id") through its collection, whose listeners hear it.
  virtual void UpdateRecord(const nlohmann::ordered_json& aFields) = 0;
  // The period ("refresh_interval", seconds as text) of the last document stored; empty when it gave none.
  virtual void SetReportedPeriod(const std::string& aSeconds) = 0;
  // After a push-mode device reported changed details: asks it for the refresh interval where the one it reported
  // differs, with the controller's refresh-interval check flag set meanwhile.
  virtual void CheckRefreshInterval() = 0;

  // aUse on the controller's item of that uid2 under the controller's item lock; false when there is none. The
  // item may go once the lock is released: keep what is needed of it, never the item.
  virtual bool WithItem(const std::string& aUID2, TVaskFunctionRef<void(TVaskKestroItem&)> aUse) = 0;
  // Drops the cached answers that show items: the items collection's and the controllers collection's (a
  // controller lists its items). Called after every change of what an item or a controller's item list would
  // serialise that those collections do not clear for themselves.
  virtual void ForgetItemAnswers() = 0;
};

// Drops the cached answers that show items when it goes, once armed: latest values set before an error show too.
class TForgetItemAnswersOnExit {
 public:
  explicit TForgetItemAnswersOnExit(IVaskKestroWorkerController& aController, bool aArmed = false)
      : fController(aController), fArmed(aArmed) {}
  TForgetItemAnswersOnExit(const TForgetItemAnswersOnExit&) = delete;
  TForgetItemAnswersOnExit& operator=(const TForgetItemAnswersOnExit&) = delete;
  ~TForgetItemAnswersOnExit() {
    if (fArmed) fController.ForgetItemAnswers();
  }
  void Arm() { fArmed = true; }

 private:
  IVaskKestroWorkerController& fController;
  bool fArmed;
};
