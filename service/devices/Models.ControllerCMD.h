#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/Models.Base.h"
#include "vask/DateTimeUtils.h"

class TVaskKestroControllerCMD;

// What a command needs of the service to validate itself: the model text of its controller and the store
// of its row. The commands collection provides it; while none is registered, commands cannot be translated
// and are not stored.
class IVaskKestroControllerCMDHost {
 public:
  virtual ~IVaskKestroControllerCMDHost() = default;
  // The "name" of the controller with that id; empty when there is no such controller or it has not yet
  // reported its model. Validation runs under the controller's command lock, so this must take only locks
  // that nest inside every other (a copy of the names under a lock of its own, for instance).
  virtual std::string ControllerModelName(std::int32_t aControllerID) const = 0;
  // Writes the command's stored properties to its row and announces the update; the outcome is not reported
  // back. The command in memory is left as it is.
  virtual void StoreCommand(const TVaskKestroControllerCMD& aCMD) = 0;
  // The same with the command's properties as ToJSON gave them, taken earlier under a lock: the command may have
  // changed on since, and a row written late must not set it back.
  virtual void StoreCommand(const nlohmann::ordered_json& aValues) = 0;
};

// The model "command": one device command of one controller, in the unified syntax ("cmd") and in the
// syntax of the controller's model ("translated_cmd"), with its delivery status.
//
// Locking: none of its own (single property reads and writes are atomic through the property list); the
// commands collection's item lock and the controller's command lock order the rest (framework/LockOrder.h).
class TVaskKestroControllerCMD : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  // Values of "status". 4 is not used. New and waiting-for-retry commands are open: their controller
  // queues them.
  static constexpr std::int8_t StatusNew = 0;
  static constexpr std::int8_t StatusSent = 1;
  static constexpr std::int8_t StatusDone = 2;
  static constexpr std::int8_t StatusFailed = 3;
  static constexpr std::int8_t StatusRetry = 5;
  static constexpr std::int8_t StatusInvalid = 6;  // the controller's model does not take the command
  static constexpr std::int8_t StatusReplaced = 7;

  using TVaskKestroModel::Deserialize;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // Registers the host that every command validates through, or none (nullptr). The host must stay alive
  // until it is unregistered and no validation runs any more.
  static void SetHost(IVaskKestroControllerCMDHost* aHost);
  // Unregisters aHost unless another host has replaced it meanwhile.
  static void ReleaseHost(IVaskKestroControllerCMDHost* aHost);
  static IVaskKestroControllerCMDHost* Host();

  // Numbers read 0 when they are not numbers.
  std::int32_t ID() const;
  std::int32_t ControllerID() const;
  std::string CMD() const;
  // A TVaskKestroCMDType value.
  std::int32_t CMDType() const;
  // The number between the command's first character and "=", as decimal text when above 0, else empty.
  std::string RelayNumber() const;
  std::string Description() const;
  void SetDescription(const std::string& aValue);
  std::string TranslatedCMD() const;
  void SetTranslatedCMD(const std::string& aValue);
  std::int32_t Attempts() const;
  void SetDoneTS(TDateTime aValue);
  // What the device reports once the command took effect: "ON", "OFF", "in pulse", "in fin", or the period
  // in seconds; empty for an unknown kind.
  std::string ExpectedValue() const;
  std::string ControllerName() const;
  void SetControllerName(const std::string& aValue);

  // -1 when "status" is not a number.
  std::int32_t GetStatus() const;
  void SetStatus(std::int8_t aValue);
  // Counts one more attempt and returns the new count.
  std::int32_t IncAttempts();

  // Translates the command for the model text of its controller, taken from the host (status 6 when that
  // fails), stamps "done_ts" with the current UTC time and stores the command through the host. Always
  // true, so that a command the model cannot take is kept, with its status telling why.
  bool Validate() override;
  // The same with the model text given, for callers that know the controller.
  bool Validate(const std::string& aModelName);
  // What Validate does before it stores: the translation (invalid when there is none) and the time.
  void Translate(const std::string& aModelName);

  // Every property in order, with "registered_ts" and "done_ts" shifted by aTimeOffset minutes; "done_ts"
  // is "-" unless the command is done. A time stamp that is not "dd.mm.yyyy hh:nn:ss" is passed on as it is.
  std::string Serialize(int aTimeOffset) const override;

 private:
  static std::atomic<IVaskKestroControllerCMDHost*> fHost;
};
