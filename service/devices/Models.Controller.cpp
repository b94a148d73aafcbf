/*
 * Keeps one device's record in step with what the service learns about it: contact results drive
 * the status, and listeners on the items, commands and controllers collections maintain two lists
 * of pointers to models owned elsewhere. Create builds the worker, Deserialize fills the lists
 * from the collections, and SetBindings attaches the listeners that carry later changes into them.
 * On the way out, UnsetBindings detaches the listeners and Retire stops the worker before it
 * empties the lists. Changes to the items drop the cached answers after the list lock is released,
 * so that an answer built from the old state does not stay in the cache.
 */
#include "devices/Models.Controller.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <pugixml.hpp>

#include "devices/Classes.CommandQueue.h"
#include "devices/Classes.ControllerCMDAdapter.h"
#include "devices/Classes.ControllerDataCollector.h"
#include "devices/Classes.DeviceClient.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Collections.Controllers.h"
#include "devices/Models.ControllerCMD.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Collections.Base.h"
#include "framework/JsonWriter.h"
#include "resources/Collections.Items.h"
#include "resources/Models.Item.h"
#include "resources/Models.ItemData.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

std::mutex gTimingLock;
TVaskKestroWorkerTiming gTiming;  // guarded by gTimingLock

// TDateTime counts days, so a millisecond interval divided by this can be added to a time, and a
// difference of two times multiplied by it gives milliseconds.
constexpr double MSecsPerDay = 86400000.0;

// UTC now in whole seconds.
TDateTime UtcNowSeconds() { return std::floor(NowUTC() * 86400.0 + 1e-6) / 86400.0; }

// Items know which controller lists them, so that a deletion finds the list whatever the item's fields say.
void MarkUnlisted(TVaskKestroItem& aItem, std::int32_t aControllerID) {
  // The mark is cleared just while it still names this controller. When an item moves, its new
  // owner may have marked it already, and that mark must survive the old owner's cleanup.
  if (aItem.ListedBy() == aControllerID) aItem.SetListedBy(0);
}

}  // namespace

void ForgetControllerAnswers() {
  if (auto* collection = TVaskKestroServiceRegistry::Find<TVaskKestroControllersCollection>())
    collection->ClearResponseCache();
}

// The two words are tried first, then a number: "TRUE" gives true, "2" gives true, "0" gives
// false. Other text gives no value, so each caller chooses its own default; UpdateData falls back
// to true, ServerMode and UpdateLocation to false.
std::optional<bool> ParseBoolText(const std::string& aText) {
  const std::string lower = LowerCaseAscii(aText);
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (const auto number = ParseInt32(aText)) return *number != 0;
  return std::nullopt;
}

// The struct is copied whole under the lock, as it is in WorkerTiming, so a controller created on
// another thread cannot pick up a half-written timing.
void TVaskKestroController::SetWorkerTiming(const TVaskKestroWorkerTiming& aTiming) {
  std::lock_guard lock(gTimingLock);
  gTiming = aTiming;
}

TVaskKestroWorkerTiming TVaskKestroController::WorkerTiming() {
  std::lock_guard lock(gTimingLock);
  return gTiming;
}

namespace {

using enum TVaskKestroFieldFlag;

// "status", "last_connection", "alarmed" and "live" are the state the service keeps in memory, never stored.
constexpr TVaskKestroModelField ControllerFields[] = {
    {"id", "id", Key},
    {"display_name", "f_display_name", Required},
    {"name", "f_name"},
    {"host", "f_host"},
    {"uid", "f_uid"},
    {"fw_version", "f_fw_version"},
    {"mnf_info", "f_mnf_info"},
    {"sys_contact", "f_sys_contact"},
    {"sys_name", "f_sys_name"},
    {"sys_location", "f_sys_location"},
    {"auth_username", "f_auth_username"},
    {"auth_password", "f_auth_password"},
    {"server", "f_server"},
    {"address", "f_address"},
    {"port", "f_port"},
    {"client_id", "f_client_id"},
    {"client_key", "f_client_key"},
    {"refresh_interval", "f_refresh_interval"},
    {"update_data", "f_update_data"},
    {"update_location", "f_update_location"},
    {"state", "f_state"},
    {"status", "", ReadOnly},
    {"last_connection", "", ReadOnly},
    {"alarmed", "", ReadOnly},
    {"timezone", "f_timezone"},
    {"live", "", ReadOnly},
    {"timezone_own", "f_timezone_own"},
};

}  // namespace

// constinit demands initialization at compile time, so static objects in other translation units
// can use the layout whatever the order of their initialization.
constinit const TVaskKestroModelLayout TVaskKestroController::Layout{"controller", "t_controllers", ControllerFields};

void TVaskKestroController::Create() {
  TVaskKestroModel::Create();
  SetStatus(-1);
  fDataCollector = std::make_unique<TVaskKestroControllerDataCollector>(*this, WorkerTiming());
}

TVaskKestroController::TVaskKestroController(ConstructKey aKey) : TVaskKestroModel(aKey) {}

// Members are destroyed in reverse order of declaration. Without the explicit reset, fPropsCS,
// fReportedPeriod and the atomics declared after fDataCollector would be gone before the worker
// that uses them.
TVaskKestroController::~TVaskKestroController() {
  // The worker first: it uses everything below.
  fDataCollector.reset();
}

std::int32_t TVaskKestroController::ID() const { return ParseInt32(GetPropValue("id")).value_or(0); }

// The product is formed in 64 bits, so a large setting cannot overflow before the range check. 60
// gives 60000; 3000000 would give 3000000000, which is above INT32_MAX, and falls back to 1000, as
// do a missing value (-1000) and zero.
std::int32_t TVaskKestroController::RefreshInterval() const {
  const std::int64_t ms = static_cast<std::int64_t>(ParseInt32(GetPropValue("refresh_interval")).value_or(-1)) * 1000;
  return ms <= 0 || ms > INT32_MAX ? 1000 : static_cast<std::int32_t>(ms);
}

bool TVaskKestroController::ServerMode() const { return ParseBoolText(GetPropValue("server")).value_or(false); }

// A missing or unreadable "state" counts as 1, so a controller is registered just when the stored
// number is 0.
bool TVaskKestroController::Registered() const { return ParseInt32(GetPropValue("state")).value_or(1) == 0; }

std::string TVaskKestroController::Address() const {
  return "http://" + GetPropValue("address") + ":" + std::to_string(ParseInt32(GetPropValue("port")).value_or(80)) +
         "/status.xml";
}

bool TVaskKestroController::UpdateData() const { return ParseBoolText(GetPropValue("update_data")).value_or(true); }

bool TVaskKestroController::UpdateLocation() const {
  return ParseBoolText(GetPropValue("update_location")).value_or(false);
}

std::int32_t TVaskKestroController::TimeZone() const { return ParseInt32(GetPropValue("timezone")).value_or(0); }

bool TVaskKestroController::TimeZoneOwn() const { return ParseInt32(GetPropValue("timezone_own")).value_or(0) != 0; }

// Successive failures after a contact go 0, 1, 2, 3: the first two give status 1, the third gives
// status 2 and empties the latest values. A fourth asks for 4 and is ignored, so the count rests
// at 3 and the clearing is not repeated while the device stays away.
void TVaskKestroController::SetConnectAttempts(std::int32_t aValue) {
  if (aValue == fConnectAttempts || aValue > 3) return;
  fConnectAttempts = aValue;
  if (aValue == 0) {
    SetStatus(0);
  } else if (aValue < 3) {
    SetStatus(1);
  } else {
    SetStatus(2);
    ClearLatestValues();
  }
}

// Returns the count as stored, not as requested: once it stands at 3, further failures still
// return 3.
std::int32_t TVaskKestroController::IncConnectionAttempts() {
  SetConnectAttempts(fConnectAttempts + 1);
  return fConnectAttempts;
}

void TVaskKestroController::ContactMade(bool aStored) {
  SetConnectAttempts(0);
  // The time is cut to whole seconds, so several contacts within one second give the same value,
  // and SetLastConnection then leaves both the property and the cached answers alone.
  if (aStored) SetLastConnection(UtcNowSeconds());
}

void TVaskKestroController::SetLastConnection(TDateTime aValue) {
  if (aValue == fLastConnection) return;
  fLastConnection = aValue;
  // The atomic serves the calculations here and the text property serves readers of the model, so
  // both have to be set together.
  SetPropValue("last_connection", FormatDBTimestamp(aValue));
  ForgetControllerAnswers();
}

std::int32_t TVaskKestroController::GetStatus() const { return ParseInt32(GetPropValue("status")).value_or(-1); }

void TVaskKestroController::SetStatus(std::int8_t aValue) {
  // The stored number is narrowed to a signed byte to compare like with like. A missing status
  // reads as -1, so setting -1 on such a record writes nothing.
  if (aValue == static_cast<std::int8_t>(GetStatus() & 0xFF)) return;
  SetPropValue("status", std::to_string(aValue));
  ForgetControllerAnswers();
  // Repeated values have returned above, so a log row marks a change to online or offline rather
  // than each contact. Status 1 and -1 are not logged.
  if (aValue == 0) TVaskKestroShortcut::ActionLog(3, "Controller online", ID());
  if (aValue == 2) TVaskKestroShortcut::ActionLog(3, "Controller offline", ID());
}

// Derives the status from age alone, in steps of the refresh interval. With an interval of 60 s, a
// contact less than 120 s old means online, from 120 s up to 180 s late (attempts 2, status 1),
// and from 180 s on offline. A controller without a contact has a last time of 0 and so comes out
// offline.
void TVaskKestroController::CheckForStatusUpdate() {
  const double ri = RefreshInterval() / MSecsPerDay;
  const TDateTime now = NowUTC();
  const TDateTime last = fLastConnection;
  if (now < last + 2 * ri)
    SetConnectAttempts(0);
  else if (now < last + 3 * ri)
    SetConnectAttempts(2);
  else
    SetConnectAttempts(3);
}

void TVaskKestroController::ClearLatestValues() {
  {
    std::lock_guard lock(fItemsCS);
    static const TVaskKestroItemDataRecord none;
    for (TVaskKestroItem* item : fItems) item->LatestValue(none);
  }
  // The caches go after the values: dropped earlier, they could be refilled by a reader that still
  // saw the old values.
  ForgetItemAnswers();
}

bool TVaskKestroController::Live() const {
  std::lock_guard lock(fPropsCS);
  return ParseBoolText(GetPropValue("live")).value_or(false);
}

// The flag and its start time change under one hold of the lock, while the cache and the worker
// are reached after its release, since nothing may be taken under fPropsCS. Setting true again
// restarts the time and so prolongs live polling.
void TVaskKestroController::SetLive(bool aValue) {
  {
    std::lock_guard lock(fPropsCS);
    SetPropValue("live", aValue ? "True" : "False");
    fLiveSince = aValue ? Now() : 0;
  }
  ForgetControllerAnswers();
  // Waking the worker lets live polling begin without waiting out the current pause. The pointer
  // is empty until Create has run.
  if (aValue && fDataCollector) fDataCollector->Wake();
}

TDateTime TVaskKestroController::LiveSince() const {
  std::lock_guard lock(fPropsCS);
  return fLiveSince;
}

// Meant for a controller that is live: otherwise fLiveSince is 0, the age is the whole date value,
// and the result is true for practically any duration. LiveSince has released fPropsCS before
// SetLive takes it, which matters because that mutex is not recursive.
bool TVaskKestroController::EndLiveAfter(std::chrono::milliseconds aDuration) {
  // The elapsed time is an absolute difference: a clock set back ends live polling too.
  if (std::abs(Now() - LiveSince()) * MSecsPerDay < static_cast<double>(aDuration.count())) return false;
  SetLive(false);
  return true;
}

// Holds the command list and the commands collection together, so that the models behind the
// pointers can be read as well as the list. It must be paired with UnlockCMDs on the same thread,
// which releases the two in reverse order.
void TVaskKestroController::LockCMDs() {
  fCMDsCS.lock();
  if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>())
    commands->CollectionBeginRead();
}

void TVaskKestroController::UnlockCMDs() {
  if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>())
    commands->CollectionEndRead();
  fCMDsCS.unlock();
}

// The callback gets the list itself and may change it. Unlike LockCMDs, this holds just the list's
// lock, not the collection's.
void TVaskKestroController::WalkCommands(TVaskFunctionRef<void(TCommands&)> aWalk) {
  std::lock_guard lock(fCMDsCS);
  aWalk(fCMDs);
}

bool TVaskKestroController::PendingRefreshIntervalCommand() {
  std::lock_guard lock(fCMDsCS);
  return std::any_of(fCMDs.begin(), fCMDs.end(),
                     [](const TVaskKestroControllerCMD* cmd) { return cmd->CMDType() == kctPeriod; });
}

// The returned pointer is good while the caller keeps fItemsCS, which the walk and the index
// repair rely on too.
TVaskKestroItem* TVaskKestroController::GET(const std::string& propName, const std::string& propValue) {
  const bool byKey = propName == "uid2";
  if (byKey) {
    const auto it = fItemsByUID2.find(propValue);
    // An index hit counts only if the item still carries that uid2; a stale entry falls through to
    // the walk below.
    if (it != fItemsByUID2.end() && it->second->GetPropValue(propName) == propValue) return it->second;
  }
  // Not in the index, or not as the index has it: an update that failed half-way changed a key without telling
  // the listeners. The list decides, and the index follows it.
  for (TVaskKestroItem* item : fItems)
    if (item->GetPropValue(propName) == propValue) {
      // Repairing the index here makes the next lookup of this key direct. A uid2 that no item has
      // still costs a walk of the whole list at each call.
      if (byKey) IndexItemsLocked();
      return item;
    }
  return nullptr;
}

// The lock is held for the whole of aUse, so the item cannot leave the list meanwhile. It is
// recursive, so the callback may call methods here that take it again. False means that aUse did
// not run.
bool TVaskKestroController::WithItem(const std::string& aUID2, TVaskFunctionRef<void(TVaskKestroItem&)> aUse) {
  const auto itemsLock = ItemsLock();
  TVaskKestroItem* item = GET("uid2", aUID2);
  if (item == nullptr) return false;
  aUse(*item);
  return true;
}

void TVaskKestroController::IndexItemsLocked() {
  fItemsByUID2.clear();
  // try_emplace keeps the first item of a repeated uid2, which is also the one the walk in GET
  // would return, so both ways of lookup agree.
  for (TVaskKestroItem* item : fItems) fItemsByUID2.try_emplace(item->UID2(), item);
}

void TVaskKestroController::GetItemsMapUID2ToID(std::map<std::string, std::int32_t>& aMap, bool aActiveOnly) {
  aMap.clear();
  std::lock_guard lock(fItemsCS);
  for (const TVaskKestroItem* item : fItems) {
    // Inactive items are skipped before the duplicate check, so with aActiveOnly an active and an
    // inactive item may share a uid2 without raising. After a raise, aMap holds the entries
    // gathered so far.
    if (aActiveOnly && !item->Active()) continue;
    if (!aMap.emplace(item->UID2(), item->ID()).second)
      throw std::runtime_error("Duplicate item uid2: " + item->UID2());
  }
}

void TVaskKestroController::SetItemsDimension(const std::map<std::string, std::string>& aUnitsByUID2) {
  // Declared before the lock, so it is destroyed after it: the answers are forgotten once the list
  // is free, also when the loop raises. A uid2 that is not listed is passed over.
  const TForgetItemAnswersOnExit changed(*this, true);
  const auto itemsLock = ItemsLock();
  for (const auto& [uid2, unit] : aUnitsByUID2)
    if (TVaskKestroItem* item = GET("uid2", uid2)) item->SetDimension(unit);
}

// The rebuilt index stays in place, so after a mismatch a second call returns true.
bool TVaskKestroController::ItemsIndexedForTest() {
  std::lock_guard lock(fItemsCS);
  const auto index = fItemsByUID2;
  IndexItemsLocked();
  return index == fItemsByUID2;
}

int TVaskKestroController::ItemCount() {
  std::lock_guard lock(fItemsCS);
  return static_cast<int>(fItems.size());
}

// Valid once Create has made the worker, which owns the queue.
TVaskKestroCommandQueue& TVaskKestroController::CommandQueue() const { return fDataCollector->Commands(); }

// Called where a command is created, which is a connection's thread, not the worker's.
void TVaskKestroController::ProcessCommandsQueue() {
  CommandQueue().ProcessCommandsQueue(TVaskKestroCallingThread::Connection);
}

// A controller's answer contains its items, so a changed item makes both collections' cached
// answers stale. ForgetCommandAnswers follows the same rule for commands.
void TVaskKestroController::ForgetItemAnswers() {
  if (auto* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>()) items->ClearResponseCache();
  ForgetControllerAnswers();
}

void TVaskKestroController::ForgetCommandAnswers() {
  if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>())
    commands->ClearResponseCache();
  ForgetControllerAnswers();
}

void TVaskKestroController::UpdateRecord(const nlohmann::ordered_json& aFields) {
  if (auto* controllers = TVaskKestroServiceRegistry::Find<TVaskKestroControllersCollection>())
    controllers->ProcessUPDATERequest(aFields);
}

// Values are compared as text, so "60" and "060" differ even though they are the same number. An
// empty report differs in nothing.
bool TVaskKestroController::RecordDiffers(const std::map<std::string, std::string>& aReported) const {
  return std::any_of(aReported.begin(), aReported.end(),
                     [&](const auto& entry) { return GetPropValue(entry.first) != entry.second; });
}

namespace {

std::pair<bool, std::string> TestXMLReply(const TVaskKestroDeviceReply& aReply) {
  if (!aReply.ok) return {false, aReply.error};
  // An empty body fails with an empty reason, so a caller has to go by the flag and not by whether
  // there is a message.
  if (aReply.body.empty()) return {false, ""};
  pugi::xml_document document;
  if (!document.load_buffer(aReply.body.data(), aReply.body.size())) return {false, "Invalid XML data!"};
  return {true, ""};
}

}  // namespace

std::pair<bool, std::string> TVaskKestroController::TestConnect(const std::string& aConnString) {
  // An https address contains "http" as well and therefore keeps its own scheme.
  const std::string url = aConnString.find("http") != std::string::npos ? aConnString : "http://" + aConnString;
  // The client's defaults: connect within 30 s, no limit on the whole request beyond a minute.
  return TestXMLReply(DeviceGet(url, "", "", 30000, 60000));
}

std::string TVaskKestroController::Serialize(int aTimeOffset) const {
  std::string text;
  TVaskJsonWriter out(text);
  WriteJSON(out, aTimeOffset);
  return text;
}

// The properties in list order, then "items", "last_connection" and "commands", each of them written in place
// of a property of that name where the list has one.
void TVaskKestroController::WriteJSON(TVaskJsonWriter& aOut, int aTimeOffset) const {
  // Copied first: the items and commands are written under their locks, never under the property list's.
  std::vector<std::pair<std::string, std::string>> props;
  VisitProps([&](const std::string& name, const std::string& value) { props.emplace_back(name, value); });
  const TDateTime last = fLastConnection;
  // aTimeOffset is in minutes and the time in days: 120 gives 120 * 60 / 86400 = 0.0833 of a day,
  // two hours later. A whole-day part of zero or less stands for no contact yet and gives "-".
  const std::string lastConnection =
      static_cast<std::int64_t>(last) <= 0 ? "-" : FormatDBTimestamp(last + aTimeOffset * 60.0 / 86400.0);

  // Returns whether anything was written. On false, the loop below writes the property of the same
  // name as ordinary text, if there is one.
  const auto writeItems = [&] {
    std::lock_guard lock(fItemsCS);
    if (fItems.empty()) return false;
    aOut.Key("items");
    aOut.BeginArray();
    for (const TVaskKestroItem* item : fItems) item->WriteJSON(aOut, aTimeOffset);
    aOut.EndArray();
    return true;
  };
  const auto writeCommands = [&] {
    // Releases the locks on each way out, including the early return and a raise from WriteJSON.
    struct TCMDsLock {
      TVaskKestroController& controller;
      ~TCMDsLock() { controller.UnlockCMDs(); }
    };
    // LockCMDs is not const, although taking the locks leaves the controller's data as it was.
    auto& self = const_cast<TVaskKestroController&>(*this);
    self.LockCMDs();
    const TCMDsLock lock{self};
    if (fCMDs.empty()) return false;
    aOut.Key("commands");
    aOut.BeginArray();
    for (const TVaskKestroControllerCMD* cmd : fCMDs) cmd->WriteJSON(aOut, aTimeOffset);
    aOut.EndArray();
    return true;
  };

  // Each flag lets just the first property of its name be replaced and keeps the part from being
  // appended again. The layout names "last_connection" but neither of the lists, so the time
  // normally stands among the properties while "items" and "commands" follow at the end.
  bool itemsDone = false, lastDone = false, commandsDone = false;
  aOut.BeginObject();
  for (const auto& [name, value] : props) {
    if (name == "items" && !itemsDone) {
      itemsDone = true;
      if (writeItems()) continue;
    } else if (name == "last_connection" && !lastDone) {
      lastDone = true;
      aOut.Member(name, lastConnection);
      continue;
    } else if (name == "commands" && !commandsDone) {
      commandsDone = true;
      if (writeCommands()) continue;
    }
    aOut.Member(name, value);
  }
  if (!itemsDone) writeItems();
  if (!lastDone) aOut.Member("last_connection", lastConnection);
  if (!commandsDone) writeCommands();
  aOut.EndObject();
}

TVaskKestroModel& TVaskKestroController::Deserialize(const IVaskDataRow* aData) {
  TVaskKestroModel::Deserialize(aData);
  // Runs after the base has loaded the row, because the lists are chosen by "id".
  LoadRelations();
  return *this;
}

namespace {

// One per thread, so a controller loaded on another thread still walks the collections as they are
// now.
thread_local TVaskKestroController::TRelationsIndex* gRelations = nullptr;

// Finished commands stay out of the list, which holds work still to be done. HandleNewCommand
// applies the same test to new commands, and the two must agree.
bool IsOpenForLoading(const TVaskKestroControllerCMD& aCMD) {
  const auto status = aCMD.GetStatus();
  return status == TVaskKestroControllerCMD::StatusNew || status == TVaskKestroControllerCMD::StatusRetry;
}

// The items collection's model at that position; call with its lock held.
TVaskKestroItem* ItemAt(const TVaskKestroBaseCollection& aItems, int aIndex) {
  // A model of another type gives null, which callers have to check.
  return dynamic_cast<TVaskKestroItem*>(aItems.Items(aIndex));
}

}  // namespace

TVaskKestroController::TRelationsIndex::TRelationsIndex() : fOuter(gRelations) {
  if (auto* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>()) {
    const auto lock = items->CollectionReadLock();
    for (int i = 0; i < items->Count(); ++i)
      if (TVaskKestroItem* item = ItemAt(*items, i)) fItems[item->ControllerID()].push_back(item);
  }
  if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>()) {
    const auto lock = commands->CollectionReadLock();
    for (int i = 0; i < commands->Count(); ++i) {
      auto* cmd = dynamic_cast<TVaskKestroControllerCMD*>(commands->Items(i));
      // Keys are texts because LoadRelations looks them up by the "id" property; a command's
      // numeric controller ID is converted to match.
      if (cmd != nullptr && IsOpenForLoading(*cmd)) fCommands[std::to_string(cmd->ControllerID())].push_back(cmd);
    }
  }
  // Published last: if filling the maps raised, the destructor would not run, and an earlier
  // assignment would leave gRelations pointing at a dead object.
  gRelations = this;
}

// Restoring the outer index allows nesting, provided that the indexes are destroyed on their own
// thread in reverse order of creation.
TVaskKestroController::TRelationsIndex::~TRelationsIndex() { gRelations = fOuter; }

void TVaskKestroController::LoadRelations() {
  SetPropValue("alarmed", "0");
  const std::string id = GetPropValue("id");
  if (gRelations != nullptr) {
    {
      std::lock_guard lock(fItemsCS);
      const auto it = gRelations->fItems.find(id);
      // The list is copied rather than moved, so the index can serve the same controller again.
      fItems = it != gRelations->fItems.end() ? it->second : std::vector<TVaskKestroItem*>{};
      for (TVaskKestroItem* item : fItems) item->SetListedBy(ID());
      IndexItemsLocked();
    }
    std::lock_guard lock(fCMDsCS);
    const auto it = gRelations->fCommands.find(id);
    fCMDs = it != gRelations->fCommands.end() ? it->second : std::vector<TVaskKestroControllerCMD*>{};
    return;
  }
  {
    // This list's lock, then the items collection's (LockOrder.h).
    std::lock_guard lock(fItemsCS);
    // Starting from empty makes a repeated call rebuild the list instead of listing the items
    // twice.
    fItems.clear();
    if (auto* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>()) {
      const auto itemsLock = items->CollectionReadLock();
      for (int i = 0; i < items->Count(); ++i)
        if (TVaskKestroItem* item = ItemAt(*items, i); item != nullptr && item->ControllerID() == id)
          fItems.push_back(item);
    }
    for (TVaskKestroItem* item : fItems) item->SetListedBy(ID());
    IndexItemsLocked();
  }
  std::lock_guard lock(fCMDsCS);
  fCMDs.clear();
  if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>()) {
    const auto commandsLock = commands->CollectionReadLock();
    for (int i = 0; i < commands->Count(); ++i) {
      auto* cmd = dynamic_cast<TVaskKestroControllerCMD*>(commands->Items(i));
      // IDs are compared as text, so "7" matches command owner 7 while "07" would match none.
      if (cmd != nullptr && std::to_string(cmd->ControllerID()) == id && IsOpenForLoading(*cmd)) fCMDs.push_back(cmd);
    }
  }
}

namespace {

// Attaching and detaching each build their own event, so detaching relies on an event made from
// the same method and object matching the attached one.
template <auto Method>
TNotifyEvent Event(TVaskKestroController& aController) {
  return TNotifyEvent::Of<Method>(aController);
}

}  // namespace

void TVaskKestroController::SetBindings() {
  TVaskKestroModel::SetBindings();
  if (auto* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>()) {
    items->AttachOnNewItemListener(Event<&TVaskKestroController::HandleNewItem>(*this));
    items->AttachBeforeDeleteItemListener(Event<&TVaskKestroController::HandleItemDelete>(*this));
    items->AttachBeforeUpdateItemListener(Event<&TVaskKestroController::HandleItemBeforeUpdate>(*this));
    items->AttachAfterUpdateItemListener(Event<&TVaskKestroController::HandleItemUpdate>(*this));
  }
  if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>()) {
    commands->AttachOnNewItemListener(Event<&TVaskKestroController::HandleNewCommand>(*this));
    commands->AttachBeforeDeleteItemListener(Event<&TVaskKestroController::HandleCommandDelete>(*this));
  }
  if (auto* controllers = TVaskKestroServiceRegistry::Find<TVaskKestroControllersCollection>())
    controllers->AttachAfterUpdateItemListener(Event<&TVaskKestroController::HandleControllerUpdate>(*this));
  // Set last, so the worker does not start its work before the listeners are in place.
  fBound = true;
}

void TVaskKestroController::UnsetBindings() {
  // The exchange clears the flag before the listeners go and lets the detaching run once, however
  // often this is called. A listener added to SetBindings needs its counterpart here.
  if (fBound.exchange(false)) {
    if (auto* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>()) {
      items->DeatachOnNewItemListener(Event<&TVaskKestroController::HandleNewItem>(*this));
      items->DeatachBeforeDeleteItemListener(Event<&TVaskKestroController::HandleItemDelete>(*this));
      items->DeatachBeforeUpdateItemListener(Event<&TVaskKestroController::HandleItemBeforeUpdate>(*this));
      items->DeatachAfterUpdateItemListener(Event<&TVaskKestroController::HandleItemUpdate>(*this));
    }
    if (auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>()) {
      commands->DeatachOnNewItemListener(Event<&TVaskKestroController::HandleNewCommand>(*this));
      commands->DeatachBeforeDeleteItemListener(Event<&TVaskKestroController::HandleCommandDelete>(*this));
    }
    if (auto* controllers = TVaskKestroServiceRegistry::Find<TVaskKestroControllersCollection>())
      controllers->DeatachAfterUpdateItemListener(Event<&TVaskKestroController::HandleControllerUpdate>(*this));
  }
  TVaskKestroModel::UnsetBindings();
}

void TVaskKestroController::Retire() {
  // The worker stops before the lists are emptied, and outside their locks, which it may need in
  // order to finish.
  fDataCollector->Stop();
  {
    std::lock_guard lock(fItemsCS);
    // The marks are cleared while the items still exist, so this has to run before their
    // collection frees them.
    for (TVaskKestroItem* item : fItems) MarkUnlisted(*item, ID());
    fItems.clear();
    fItemsByUID2.clear();
  }
  std::lock_guard lock(fCMDsCS);
  fCMDs.clear();
}

// Each listener looks at the owner first and takes no lock for another controller's model: every controller
// hears of every item while the items collection holds the item locks of the controllers that the change
// reaches, taken before its own (LockOrder.h), so the owner only enters its own lock again.
void TVaskKestroController::HandleNewItem(TVaskKestroModel& aModel) {
  auto* item = dynamic_cast<TVaskKestroItem*>(&aModel);
  if (item == nullptr || item->ControllerID() != GetPropValue("id")) return;
  {
    std::lock_guard lock(fItemsCS);
    item->SetLocation(Location());
    fItems.push_back(item);
    item->SetListedBy(ID());
    // Adding one entry is enough for an append: an earlier item with the same uid2 keeps its
    // place, just as a full rebuild would decide.
    fItemsByUID2.try_emplace(item->UID2(), item);
  }
  ForgetItemAnswers();
}

// The item itself leaves the list: the owner's, or the one that lists it whatever its "controller_id" says (the
// items collection holds that controller's lock too when it deletes).
void TVaskKestroController::HandleItemDelete(TVaskKestroModel& aModel) {
  auto* item = dynamic_cast<TVaskKestroItem*>(&aModel);
  if (item == nullptr || (item->ControllerID() != GetPropValue("id") && item->ListedBy() != ID())) return;
  {
    std::lock_guard lock(fItemsCS);
    const auto it = std::find(fItems.begin(), fItems.end(), item);
    if (it == fItems.end()) return;
    fItems.erase(it);
    MarkUnlisted(*item, ID());
    // Erasing just the deleted item's key would hide a second item with the same uid2; rebuilding
    // lets that one take over.
    IndexItemsLocked();
  }
  ForgetItemAnswers();
}

namespace {

// The items whose update began on this thread while a controller owned them: at the update's end the old
// owner of a moved item knows itself without any other controller looking into its own list. An update that
// failed between its two notifications leaves its entry, which the next update of that item ends.
thread_local std::vector<std::pair<const TVaskKestroController*, const TVaskKestroModel*>> gOwnedInUpdate;

}  // namespace

void TVaskKestroController::HandleItemBeforeUpdate(TVaskKestroModel& aItem) {
  if (aItem.GetPropValue("controller_id") != GetPropValue("id")) return;
  const std::pair<const TVaskKestroController*, const TVaskKestroModel*> entry{this, &aItem};
  // An entry left by a failed update is reused, so the single erase in HandleItemUpdate is enough
  // to remove it.
  if (std::find(gOwnedInUpdate.begin(), gOwnedInUpdate.end(), entry) == gOwnedInUpdate.end())
    gOwnedInUpdate.push_back(entry);
}

// Suppose an item moves from controller 3 to 5. Controller 3 finds its entry from before the
// update but is no longer the owner, so it drops the item; controller 5 has no entry but is now
// named, so it fills in its copies and lists the item. The others match neither test and return
// without taking a lock.
void TVaskKestroController::HandleItemUpdate(TVaskKestroModel& aModel) {
  const auto entry = std::find(gOwnedInUpdate.begin(), gOwnedInUpdate.end(),
                               std::pair<const TVaskKestroController*, const TVaskKestroModel*>{this, &aModel});
  const bool owned = entry != gOwnedInUpdate.end();
  // Removed ahead of the returns below, so an update that ends normally leaves no entry behind.
  if (owned) gOwnedInUpdate.erase(entry);
  auto* item = dynamic_cast<TVaskKestroItem*>(&aModel);
  if (item == nullptr) return;
  const bool owner = item->ControllerID() == GetPropValue("id");
  if (!owned && !owner) return;
  {
    std::lock_guard lock(fItemsCS);
    const auto it = std::find(fItems.begin(), fItems.end(), item);
    if (owner && it == fItems.end()) {
      CopyToItem(*item);
      fItems.push_back(item);
      item->SetListedBy(ID());
    } else if (!owner && it != fItems.end()) {
      fItems.erase(it);
      MarkUnlisted(*item, ID());
    }
    // An update of an item that stays may have changed its key.
    IndexItemsLocked();
  }
  // Whatever changed, this controller's answer shows it.
  ForgetItemAnswers();
}

void TVaskKestroController::HandleNewCommand(TVaskKestroModel& aCMD) {
  auto* cmd = dynamic_cast<TVaskKestroControllerCMD*>(&aCMD);
  if (cmd == nullptr || std::to_string(cmd->ControllerID()) != GetPropValue("id")) return;
  {
    std::lock_guard lock(fCMDsCS);
    // The name is set before the status test, so a command that arrives already finished gets it
    // too, although it is not listed or sent.
    cmd->SetControllerName(DisplayName());
    const auto status = cmd->GetStatus();
    if (status != TVaskKestroControllerCMD::StatusNew && status != TVaskKestroControllerCMD::StatusRetry) return;
    fCMDs.push_back(cmd);
  }
  // Outside the list lock: in poll mode this sends the request, and the processing of its answer takes the
  // controllers collection's lock, which a REST reader may hold while it waits for this list.
  ProcessCommandsQueue();
}

void TVaskKestroController::HandleCommandDelete(TVaskKestroModel& aCMD) {
  if (aCMD.GetPropValue("controller_id") != GetPropValue("id")) return;
  std::lock_guard lock(fCMDsCS);
  const auto it = std::find(fCMDs.begin(), fCMDs.end(), &aCMD);
  // The list holds plain pointers, so the command has to leave it before the collection frees the
  // model. A finished command may not be listed, which is why a failed search is accepted.
  if (it != fCMDs.end()) fCMDs.erase(it);
}

// A bound controller hears of updates to other controllers as well, and the ID test picks out its
// own.
void TVaskKestroController::HandleControllerUpdate(TVaskKestroModel& aController) {
  auto* updated = dynamic_cast<TVaskKestroController*>(&aController);
  if (updated == nullptr || updated->ID() != ID()) return;
  {
    std::lock_guard lock(fItemsCS);
    for (TVaskKestroItem* item : fItems) CopyToItem(*item);
  }
  ForgetItemAnswers();
  // The flag keeps an update that arrives during CheckRefreshInterval from queueing the same
  // request a second time.
  if (!updated->ServerMode() && !updated->InRefreshIntervalCheck()) updated->QueuePushPeriodCommand();
}

void TVaskKestroController::CopyToItem(TVaskKestroItem& aItem) const {
  aItem.SetControllerName(DisplayName());
  // Items hold seconds while RefreshInterval gives milliseconds. Going through it also hands items
  // the fallback, so an unusable setting reaches them as 1.
  aItem.SetRefreshInterval(RefreshInterval() / 1000);
  aItem.SetLocation(Location());
}

void TVaskKestroController::SetReportedPeriod(const std::string& aSeconds) {
  std::lock_guard lock(fPropsCS);
  fReportedPeriod = aSeconds;
}

void TVaskKestroController::CheckRefreshInterval() {
  SetInRefreshIntervalCheck(true);
  try {
    QueuePushPeriodCommand();
  } catch (...) {
    // Cleared on failure too: a flag left set would keep HandleControllerUpdate from asking the
    // device for its period from then on.
    SetInRefreshIntervalCheck(false);
    throw;
  }
  SetInRefreshIntervalCheck(false);
}

void TVaskKestroController::QueuePushPeriodCommand() {
  const std::string wanted = std::to_string(RefreshInterval() / 1000);
  {
    // Held for the comparison alone, because the calls below take other locks and nothing may be
    // taken under fPropsCS.
    std::lock_guard lock(fPropsCS);
    if (fReportedPeriod.empty() || fReportedPeriod == wanted) return;
  }
  if (!TVaskKestroControllerCMDAdapter::SupportsPPCMD(Name()) || PendingRefreshIntervalCommand()) return;
  auto* commands = TVaskKestroServiceRegistry::Find<TVaskKestroControllerCMDsCollection>();
  if (commands == nullptr) return;
  const std::string text = "pp=" + wanted;
  // A scratch command used to try the translation; it is not handed to the collection, so giving
  // up below leaves nothing to undo.
  auto probe = TVaskKestroModel::New<TVaskKestroControllerCMD>(Directory());
  probe->SetPropValue("cmd", text);
  if (!TVaskKestroControllerCMDAdapter::TranslateCMD(Name(), *probe)) return;
  // Never a period of zero, which a device may take for "stop sending": an interval under a minute is not
  // asked of a model that counts minutes.
  const std::string translated = probe->TranslatedCMD();
  // Parses what follows the equals sign. Without one, find gives npos, and npos + 1 wraps to 0, so
  // the whole text is parsed instead. Text that is not a number counts as 0 and ends the attempt.
  if (ParseInt32(std::string_view(translated).substr(translated.find('=') + 1)).value_or(0) <= 0) return;
  // The request carries the untranslated text. While the listeners are attached, the new command
  // comes back through HandleNewCommand into fCMDs, where the pending check above finds it next
  // time.
  commands->ProcessNEWRequest(nlohmann::ordered_json{{"controller_id", std::to_string(ID())}, {"cmd", text}});
}
