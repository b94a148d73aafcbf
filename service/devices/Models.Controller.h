#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices/Classes.WorkerController.h"
#include "framework/Models.Base.h"
#include "resources/Models.Item.h"
#include "vask/DateTimeUtils.h"

class TVaskKestroCommandQueue;
class TVaskKestroControllerCMD;
class TVaskKestroControllerDataCollector;
struct TVaskKestroWorkerTiming;

// The model "controller": one networked monitoring device, one row of t_controllers. Besides the stored
// configuration it keeps what the service learns at run time (connection status, last contact, live polling)
// and two sub-lists: its items and its open commands, references to models that the items and commands
// collections own. Every controller owns one worker thread, created with it and stopped first when it goes; the
// worker and its parts see the controller only as IVaskKestroWorkerController.
//
// Its items are found by "uid2" through an index kept with the list (fItemsByUID2): every change of the list
// (a new, moved or deleted item, an update that may change a key, the loading) keeps it.
//
// Locking (LockOrder.h): fItemsCS guards fItems and fItemsByUID2 and is taken before the items collection's lock, by
// the items collection too when it lists, deletes or updates an item of this controller. The controller's answers
// need it, so no statement runs under it: a new item is stored first, then listed. fCMDsCS guards fCMDs in every walk
// and is taken before the commands collection's lock; fPropsCS guards "live", fLiveSince and fReportedPeriod and
// nothing is taken under it. The controllers collection's lock may be held when any of them is taken, never the other
// way round. The item listeners take only this controller's fItemsCS, and only for an item that it lists or that names
// it: the list holds exactly the items whose "controller_id" is this controller's "id". The status fields are atomics:
// the worker and push threads write them; the worker's fCommandsQueueCS keeps its status check apart from the documents
// that HTTP threads process.
class TVaskKestroController : public TVaskKestroModel, public IVaskKestroWorkerController {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Deserialize;
  using TVaskKestroModel::Serialize;
  // Out of line, where the worker's type is complete.
  explicit TVaskKestroController(ConstructKey aKey);
  ~TVaskKestroController() override;

  // Timing of the workers of controllers created from now on.
  static void SetWorkerTiming(const TVaskKestroWorkerTiming& aTiming);
  static TVaskKestroWorkerTiming WorkerTiming();

  std::int32_t ID() const override;  // 0 when "id" is not a number
  std::string Name() const override { return GetPropValue("name"); }
  std::string DisplayName() const override { return GetPropValue("display_name"); }
  // "refresh_interval" in seconds times 1000; 1000 when that is not above zero.
  std::int32_t RefreshInterval() const override;
  bool ServerMode() const override;
  bool Registered() const override;
  // "http://<address>:<port>/status.xml", port 80 when "port" is not a number.
  std::string Address() const override;
  std::string AuthUsername() const override { return GetPropValue("auth_username"); }
  std::string AuthPassword() const override { return GetPropValue("auth_password"); }
  bool UpdateData() const override;
  bool UpdateLocation() const override;
  std::string Location() const { return GetPropValue("sys_location"); }
  std::string FirmwareVersion() const { return GetPropValue("fw_version"); }
  std::string Host() const { return GetPropValue("host"); }
  std::string Uid() const { return GetPropValue("uid"); }
  std::int32_t TimeZone() const override;
  bool TimeZoneOwn() const override;
  bool InRefreshIntervalCheck() const { return fInRICheck; }
  void SetInRefreshIntervalCheck(bool aValue) { fInRICheck = aValue; }

  std::int32_t ConnectAttempts() const { return fConnectAttempts; }
  // 0 online, 1..2 late, 3 offline; other values and repeats change nothing.
  void SetConnectAttempts(std::int32_t aValue);
  std::int32_t IncConnectionAttempts();
  TDateTime LastConnection() const { return fLastConnection; }
  void SetLastConnection(TDateTime aValue);
  void ContactMade(bool aStored) override;
  void ContactFailed() override { IncConnectionAttempts(); }
  // -1 when "status" is empty or not a number.
  std::int32_t GetStatus() const;
  // Writes "status" when it changes; going online or offline writes an action-log row.
  void SetStatus(std::int8_t aValue);
  // The connection status from the age of the last contact (UTC now against LastConnection).
  void CheckForStatusUpdate() override;
  // Empties every item's latest value (the dimension stays).
  void ClearLatestValues();

  bool Live() const override;
  void SetLive(bool aValue);
  TDateTime LiveSince() const;
  bool EndLiveAfter(std::chrono::milliseconds aDuration) override;

  // The worker, for its owner's collection: woken, paused and stopped there.
  TVaskKestroControllerDataCollector& DataCollector() const { return *fDataCollector; }
  // The command queue, which the pushes and the new commands reach on HTTP threads.
  TVaskKestroCommandQueue& CommandQueue() const;

  void LockItems() override { fItemsCS.lock(); }
  void UnlockItems() override { fItemsCS.unlock(); }
  // fItemsCS, released when the result goes out of scope (also when the work under it raises).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> ItemsLock() const { return std::unique_lock(fItemsCS); }
  bool WithItem(const std::string& aUID2, TVaskFunctionRef<void(TVaskKestroItem&)> aUse) override;
  void LockCMDs();
  void UnlockCMDs();
  std::recursive_mutex& CMDsCS() { return fCMDsCS; }
  // The command list itself; walk and change it only under fCMDsCS.
  std::vector<TVaskKestroControllerCMD*>& CommandsList() { return fCMDs; }
  void WalkCommands(TVaskFunctionRef<void(TCommands&)> aWalk) override;
  bool PendingRefreshIntervalCommand();

  // The first item (in list order) whose property has exactly that text ("uid2" through the index); the caller
  // holds LockItems.
  TVaskKestroItem* GET(const std::string& propName, const std::string& propValue) override;
  void ForgetItemAnswers() override;
  // uid2 -> id of the items (only the active ones when asked); raises when two items share a uid2.
  void GetItemsMapUID2ToID(std::map<std::string, std::int32_t>& aMap, bool aActiveOnly) override;
  // The units of the items named by uid2, as a data log gave them.
  void SetItemsDimension(const std::map<std::string, std::string>& aUnitsByUID2) override;
  int ItemCount();
  // Whether the uid2 index is what the list gives now.
  bool ItemsIndexedForTest();

  // Sends the queued commands (in poll mode as a status request at once); the reply text is dropped.
  void ProcessCommandsQueue();
  void ForgetCommandAnswers() override;
  void UpdateRecord(const nlohmann::ordered_json& aFields) override;
  bool RecordDiffers(const std::map<std::string, std::string>& aReported) const override;
  void TakeReportedName(const std::string& aName) override { SetPropValue("name", aName); }

  // Whether aConnString answers with an XML document: (true, "") or (false, why).
  static std::pair<bool, std::string> TestConnect(const std::string& aConnString);

  // The properties, then "items" and "commands" when there are any; "last_connection" in the client's time
  // zone or "-".
  std::string Serialize(int aTimeOffset) const override;
  void WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const override;
  TVaskKestroModel& Deserialize(const IVaskDataRow* aData) override;
  // "alarmed" := "0"; the controller's items and open commands from their collections.
  void LoadRelations();

  // While one exists, LoadRelations on its thread takes the items and open commands from it instead of walking
  // both collections, so that loading N controllers walks them once rather than N times. It reflects the
  // collections when it was made: for the loading of the controllers at start, while nothing changes them.
  class TRelationsIndex {
   public:
    TRelationsIndex();
    ~TRelationsIndex();
    TRelationsIndex(const TRelationsIndex&) = delete;
    TRelationsIndex& operator=(const TRelationsIndex&) = delete;

   private:
    friend class TVaskKestroController;
    std::unordered_map<std::string, std::vector<TVaskKestroItem*>> fItems;  // by "controller_id", in list order
    std::unordered_map<std::string, std::vector<TVaskKestroControllerCMD*>> fCommands;  // the open ones
    TRelationsIndex* fOuter;
  };

  void SetBindings() override;
  void UnsetBindings() override;
  // Between SetBindings and UnsetBindings; the worker works only meanwhile.
  bool Bound() const override { return fBound; }
  // Stops the worker and forgets the sub-lists: the controller is leaving, and the models they refer to will
  // be freed by their collections.
  void Retire();

  void HandleNewItem(TVaskKestroModel& aItem);
  void HandleItemDelete(TVaskKestroModel& aItem);
  // Around every update of an item: one that now names another controller leaves this list, one that now
  // names this controller joins it.
  void HandleItemBeforeUpdate(TVaskKestroModel& aItem);
  void HandleItemUpdate(TVaskKestroModel& aItem);
  void HandleNewCommand(TVaskKestroModel& aCMD);
  void HandleCommandDelete(TVaskKestroModel& aCMD);
  void HandleControllerUpdate(TVaskKestroModel& aController);

  // Asks a push-mode device for its refresh interval ("pp=<seconds>") when its last document reported a period
  // that differs, unless such a command is open or the model would not take it (a command that cannot be
  // translated would be created again on every update) or would be asked for a period of zero. A device that
  // reports no period could never confirm one, and would be asked again with every update.
  void QueuePushPeriodCommand();
  void CheckRefreshInterval() override;
  void SetReportedPeriod(const std::string& aSeconds) override;

 protected:
  void Create() override;

 private:
  // An item's copies of this controller's name, refresh interval (seconds) and location.
  void CopyToItem(TVaskKestroItem& aItem) const;
  // The index built again from the list, the first item of each key winning.
  void IndexItemsLocked();

  std::vector<TVaskKestroItem*> fItems;                            // guarded by fItemsCS
  std::unordered_map<std::string, TVaskKestroItem*> fItemsByUID2;  // guarded by fItemsCS; of fItems
  mutable std::recursive_mutex fItemsCS;
  std::vector<TVaskKestroControllerCMD*> fCMDs;  // guarded by fCMDsCS
  mutable std::recursive_mutex fCMDsCS;
  std::unique_ptr<TVaskKestroControllerDataCollector> fDataCollector;
  std::atomic<std::int32_t> fConnectAttempts{-1};
  std::atomic<TDateTime> fLastConnection{0};
  std::atomic<bool> fInRICheck{false};
  TDateTime fLiveSince = 0;     // guarded by fPropsCS
  std::string fReportedPeriod;  // guarded by fPropsCS
  mutable std::mutex fPropsCS;
  std::atomic<bool> fBound{false};
};

// Drops the controllers collection's cached answers: after a change of a controller's own run-time fields.
void ForgetControllerAnswers();
// A Boolean text as the device layer reads it: "true"/"false" in any case, or an integer (non-zero true).
std::optional<bool> ParseBoolText(const std::string& aText);
