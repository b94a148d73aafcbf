#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/Controllers.QueuedDataImport.h"
#include "vask/DateTimeUtils.h"

class TVaskKestroControllerCMD;
class TVaskKestroItem;

// Which thread runs a document or a command walk: the controller's worker, or a thread that serves an HTTP
// connection (a push, the creation of a command). The worker waits for the database; a connection is answered
// instead.
enum class TVaskKestroCallingThread { Worker, Connection };

// What the worker and its parts (TVaskKestroStatusApplier, TVaskKestroCommandQueue, the data-log import) need of
// their controller. The controller implements it directly; tests give the parts a fake one.
class IVaskKestroWorkerController : public IVaskKestroQueuedDataController {
 public:
  // Between the controller's SetBindings and UnsetBindings; the worker works only meanwhile.
  virtual bool Bound() const = 0;
  virtual bool Registered() const = 0;
  // Poll mode: the service asks the device; else the device pushes its documents.
  virtual bool ServerMode() const = 0;
  virtual std::int32_t RefreshInterval() const = 0;  // milliseconds, at least 1000
  virtual bool Live() const = 0;
  // True asks the device to be polled about once a second, readings not stored, for the next ten seconds.
  virtual void SetLive(bool aValue) = 0;
  virtual TDateTime LiveSince() const = 0;
  virtual void CheckForStatusUpdate() = 0;

  // The device's status URL and credentials.
  virtual std::string Address() const = 0;
  virtual std::string AuthUsername() const = 0;
  virtual std::string AuthPassword() const = 0;
  virtual std::int32_t IncConnectionAttempts() = 0;
  virtual void SetConnectAttempts(std::int32_t aValue) = 0;
  virtual void SetLastConnection(TDateTime aValue) = 0;

  // The open commands; walk and change the list only under CMDsCS.
  virtual std::recursive_mutex& CMDsCS() = 0;
  virtual std::vector<TVaskKestroControllerCMD*>& CommandsList() = 0;
  // Drops the cached answers that show commands, after a walk that changed one in memory.
  virtual void ForgetCommandAnswers() = 0;

  // The record's properties as texts; what a document tells about the device.
  virtual std::string GetPropValue(const std::string& aPropName) const = 0;
  virtual void SetPropValue(const std::string& aPropName, const std::string& aPropValue) = 0;
  virtual bool UpdateData() const = 0;
  virtual bool UpdateLocation() const = 0;
  virtual std::string Host() const = 0;
  virtual std::string Uid() const = 0;
  virtual std::string FirmwareVersion() const = 0;
  // Writes fields of the controller's record (with "id") through its collection, whose listeners hear it.
  virtual void UpdateRecord(const nlohmann::ordered_json& aFields) = 0;
  virtual void SetInRefreshIntervalCheck(bool aValue) = 0;
  virtual void SetReportedPeriod(const std::string& aSeconds) = 0;
  virtual void QueuePushPeriodCommand() = 0;

  // The item list's lock, and the first item whose property has that text; call GET with the lock held.
  [[nodiscard]] virtual std::unique_lock<std::recursive_mutex> ItemsLock() const = 0;
  virtual TVaskKestroItem* GET(const std::string& propName, const std::string& propValue) = 0;
};

// What the parts share with the controller about its items and the collections' answers; defined with the
// controller (Models.Controller.cpp).

// Drops the cached answers that show items: the items collection's and the controllers collection's (a
// controller lists its items). Called after every change of what an item or a controller's item list would
// serialise that those collections do not clear for themselves.
void ForgetItemAnswers();
// Drops the cached answers that show items when it goes, once armed: latest values set before an error show too.
class TForgetItemAnswersOnExit {
 public:
  explicit TForgetItemAnswersOnExit(bool aArmed = false) : fArmed(aArmed) {}
  TForgetItemAnswersOnExit(const TForgetItemAnswersOnExit&) = delete;
  TForgetItemAnswersOnExit& operator=(const TForgetItemAnswersOnExit&) = delete;
  ~TForgetItemAnswersOnExit() {
    if (fArmed) ForgetItemAnswers();
  }
  void Arm() { fArmed = true; }

 private:
  bool fArmed;
};
