#include "devices/Collections.Controllers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "devices/Classes.CommandQueue.h"
#include "devices/Classes.ControllerDataCollector.h"
#include "devices/Controllers.DataExtractor.h"
#include "devices/Controllers.QueuedDataImport.h"
#include "firebird/Firebird.Schema.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.FailureStatus.h"
#include "framework/Classes.ItemsDataTurn.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Collections.Items.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace {

std::string ReadAll(std::istream& aStream) {
  return std::string(std::istreambuf_iterator<char>(aStream), std::istreambuf_iterator<char>());
}

std::string RemoveColons(std::string aText) {
  std::erase(aText, ':');
  return aText;
}

// Writes the data log under a name that ends in ".part", which the importer never takes, then gives it its
// queue name without replacing a file of the same second: a later upload gets "_1", "_2" ... appended.
// The upload's last three characters, without reading the rest; the stream is left at its start.
std::string Trailer(std::istream& aBody) {
  aBody.seekg(0, std::ios::end);
  const std::streamoff size = aBody.tellg();
  std::string tail;
  if (size >= 3) {
    aBody.seekg(size - 3);
    tail.resize(3);
    aBody.read(tail.data(), 3);
  }
  aBody.clear();
  aBody.seekg(0);
  return tail;
}

// Copied in pieces: an upload may be far larger than what the service should hold at once. A log that cannot be
// imported is kept in "bad/" instead, with aRefusal saying why. Answers where the log went; empty when it
// could not be moved there.
std::filesystem::path QueueDataLog(const std::string& aFolder, const std::string& aBaseName, const std::string& aModel,
                                   std::istream& aBody, std::string& aRefusal) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(aFolder, error);
  static thread_local std::mt19937_64 random(std::random_device{}());
  const fs::path temp = fs::path(aFolder) / ("upload-" + std::to_string(random()) + ".part");
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("Could not create " + temp.string());
    file << aBody.rdbuf();
    file.close();
    if (!file) {
      fs::remove(temp, error);
      throw std::runtime_error("Could not write " + temp.string());
    }
  }
  aRefusal = TVaskKestroQueuedDataImport::Refusal(temp.string(), aModel);
  // Two uploads within a second share the base name: the second is kept under a suffix.
  const fs::path target = aRefusal.empty() ? fs::path(aFolder) : fs::path(aFolder) / "bad";
  fs::create_directories(target, error);
  fs::path queued = MoveFileUnique(temp, target, aBaseName, ".csv", error);
  if (queued.empty()) fs::remove(temp, error);
  return queued;
}

}  // namespace

TVaskKestroControllersCollection::TVaskKestroControllersCollection()
    : TVaskKestroBaseCollection("controller", TVaskKestroModelClass::Of<TVaskKestroController>()) {}

TVaskKestroControllersCollection::~TVaskKestroControllersCollection() { StopWorkers(); }

void TVaskKestroControllersCollection::StopWorkers() {
  std::vector<std::shared_ptr<TVaskKestroModel>> items;
  {
    std::lock_guard lock(fItemsCS);
    items = fItems;
  }
  // All asked first, so that they end side by side.
  for (auto& item : items) static_cast<TVaskKestroController&>(*item).DataCollector().RequestStop();
  for (auto& item : items) static_cast<TVaskKestroController&>(*item).DataCollector().Stop();
}

void TVaskKestroControllersCollection::UnsetBindings() {
  StopWorkers();
  TVaskKestroBaseCollection::UnsetBindings();
}

void TVaskKestroControllersCollection::LoadItems() {
  auto query = Database().CreateQuery();
  query->SetSQL("SELECT * FROM t_controllers");
  query->Open();
  const TVaskKestroController::TRelationsIndex relations;  // one walk of the items and commands for them all
  LoadItemsFromQuery(*query);
}

std::shared_ptr<TVaskKestroController> TVaskKestroControllersCollection::FindByID(std::int32_t aID) const {
  std::lock_guard lock(fItemsCS);
  for (const auto& item : fItems) {
    auto controller = std::static_pointer_cast<TVaskKestroController>(item);
    if (controller->ID() == aID) return controller;
  }
  return nullptr;
}

void TVaskKestroControllersCollection::SwitchLive(const std::vector<std::string>& aIDs) {
  std::set<std::string> pending(aIDs.begin(), aIDs.end());
  const auto lock = CollectionReadLock();
  for (int i = 0; i < Count() && !pending.empty(); ++i) {
    auto* controller = static_cast<TVaskKestroController*>(Items(i));
    if (pending.erase(std::to_string(controller->ID())) > 0) controller->SetLive(true);
  }
}

PVaskKestroCommResponse TVaskKestroControllersCollection::ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) {
  const TVaskKestroRouterRequest* child = aRequest.ChildRequest();
  std::string address;
  if (child != nullptr) {
    if (!SameTextAscii(child->Model(), "test")) return NewResponse(400);
    address = child->Route();
  } else {
    // Requests name their models exactly, so "TEST" or "Test" is no child but the first part of the route,
    // followed by the address.
    const std::string& route = aRequest.Route();
    const std::size_t slash = route.find('/');
    if (!SameTextAscii(std::string_view(route).substr(0, slash), "test"))
      return TVaskKestroBaseCollection::ProcessGETRequest(aRequest);
    if (slash != std::string::npos) address = route.substr(slash + 1);
  }
  const auto [ok, text] = TVaskKestroController::TestConnect(address);
  return ok ? NewResponse(200) : NewResponse(504, text);
}

bool TVaskKestroControllersCollection::LongWork(const TVaskKestroRouterRequest& aRequest) const {
  return aRequest.Type() == rrtDELETE;
}

PVaskKestroCommResponse TVaskKestroControllersCollection::ProcessDELETERequest(
    const TVaskKestroRouterRequest& aRequest) {
  if (aRequest.Filters().empty()) return NewResponse(400);
  std::shared_ptr<TVaskKestroController> controller;
  {
    std::lock_guard lock(fItemsCS);
    const auto it = std::find_if(fItems.begin(), fItems.end(),
                                 [&](const auto& item) { return item->TestHit(aRequest.Conditions()); });
    if (it == fItems.end()) return NewResponse(404);
    controller = std::static_pointer_cast<TVaskKestroController>(*it);
  }
  // The row first: a controller whose row stays must stay in memory too. Its worker and its pushes wait while the
  // rows go, since what they write meanwhile would wait crosswise with the deletion; the pushes that waited are
  // refused once it is gone. Before that, without holding them, the deletion waits for what another client holds
  // (the turn of storing readings, the controller's or its items' rows) and answers 409 when that is not let go
  // within the lock wait: holding the pushes as long would have them answered 503.
  const std::string id = controller->GetPropValue("id");
  try {
    // Its items' readings go with it: millions for a controller that has run for years.
    auto query = Database().CreateQuery(TVaskKestroDatabase::TWork::Cascade);
    {
      TVaskKestroItemsDataTurn turn(Database(), TVaskKestroItemsCollection::DeletionLockWait);
      const TVaskKestroItemsDataTurn::THold held(turn);  // released after the transaction
      TFbTransaction probe(query->Connection(), TVaskKestroItemsCollection::DeletionLockWait);
      turn.Take(TVaskKestroItemsDataTurn::TKind::All, query->SharedConnection());
      for (const char* sql : {"SELECT id FROM t_controllers WHERE id = :id WITH LOCK",
                              "SELECT id FROM t_items WHERE f_controller_id = :id WITH LOCK"}) {
        query->SetSQL(sql);
        query->SetParam("id", id);
        query->Open();
        while (!query->Eof()) query->Next();
        query->Close();
      }
      probe.Rollback();
    }
    auto paused = controller->DataCollector().Pause(true);
    // A row stored by another client meanwhile makes the deletion meet a change that has ended: run again, it
    // takes that row too. Bounded, for a client that keeps adding them.
    constexpr int MaxRuns = 5;
    bool turnAskedAgain = false;
    for (int run = 1;; ++run) {
      try {
        TFbTransaction transaction(query->Connection(), TVaskKestroItemsCollection::DeletionLockWait);
        query->SetSQL("DELETE FROM t_controllers WHERE id = :id");
        query->SetParam("id", id);
        query->Execute();
        transaction.Commit();
        break;
      } catch (const EFbError& e) {
        // The turn the probe got, lost now: a deadlock with the writer's batch of readings queued before the pushes
        // paused, which the engine breaks only at its deadlock timeout. Once this run is rolled back that batch is
        // through, so the turn is asked once more.
        const bool turnLost = e.UserException() == KorvaneTurnException && !turnAskedAgain;
        if (e.Unavailable() || !e.Conflict() || (e.LockWaitPassed() && !turnLost) || run >= MaxRuns) throw;
        turnAskedAgain = turnAskedAgain || turnLost;
      }
    }
    controller->DataCollector().RequestStop();
  } catch (const EFbError& e) {
    if (e.Unavailable()) throw;
    if (e.Conflict() || e.LockWaitPassed())
      return NewResponse(409, "Another transaction holds rows of controller " + id +
                                  " (one that stores its readings or changes it or its items and has not committed "
                                  "yet); nothing was deleted: " +
                                  e.what());
    return NewResponse(FailureStatusCode(e, {TVaskKestroFailure::Refusal}, 500), e.what());
  } catch (const std::exception& e) {
    return NewResponse(FailureStatusCode(e, {TVaskKestroFailure::Refusal}, 500), e.what());
  }
  // Unbound and stopped before the other collections free its items and commands, which its worker and its
  // listeners use.
  controller->UnsetBindings();
  controller->Retire();
  {
    std::lock_guard lock(fItemsCS);
    try {
      NotifyBeforeDeleteItem(*controller);
    } catch (const std::exception& e) {
      TVaskKestroShortcut::LogToFile("Deleting controller \"" + controller->GetPropValue("id") + "\": " + e.what(),
                                     llError);
    }
    const auto it = std::find(fItems.begin(), fItems.end(), controller);
    if (it != fItems.end()) fItems.erase(it);
  }
  ClearResponseCache();
  return NewResponse(200);
}

std::unique_ptr<TVaskKestroCommResponse> TVaskKestroControllersCollection::ProcessControllerStatusInput(
    std::istream& aStream) {
  try {
    const std::string text = ReadAll(aStream);
    auto extractor = std::make_unique<TVaskKestroControllerDataExtractor>(Directory(), text, "",
                                                                          TVaskKestroControllerDataExtractor::dtestXML);
    const auto& info = extractor->ControllerInfo();
    const auto uid = info.find("uid");
    // Without an identity the document would be listed as a new, empty device on every push.
    if (uid == info.end() || uid->second.empty()) return NewResponse(400);

    std::shared_ptr<TVaskKestroController> target;
    bool matched = false;
    {
      std::lock_guard lock(fItemsCS);
      for (const auto& item : fItems) {
        auto controller = std::static_pointer_cast<TVaskKestroController>(item);
        const std::string controllerUid = controller->Uid();
        if (controllerUid.empty() || controllerUid != uid->second) continue;
        matched = true;
        if (controller->Registered()) {
          target = controller;
          break;
        }
      }
    }
    // Processed outside the list lock: the processing writes the record, whose update takes it again, and
    // may wait for a REST reader that holds it while it waits for this controller.
    if (target) return target->CommandQueue().ExecuteAsServer(extractor.get());
    if (!matched) AddPushingController(extractor.get());
    return nullptr;
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) throw;  // the device sends again once answered 503
    return NewResponse(400);
  }
}

bool TVaskKestroControllersCollection::ListedLocked(const std::string& aUid) const {
  return std::any_of(fItems.begin(), fItems.end(),
                     [&](const auto& item) { return static_cast<const TVaskKestroController&>(*item).Uid() == aUid; });
}

void TVaskKestroControllersCollection::AddPushingController(TVaskKestroControllerDataExtractor* aExtractor) {
  if (aExtractor == nullptr) return;
  auto data = nlohmann::ordered_json::parse(aExtractor->ControllerInfoAsJSON());
  for (const auto& note : aExtractor->Notes())
    TVaskKestroShortcut::SystemLog("Pushing device " + data.value("uid", "") + ": " + note.Text(), true,
                                   note.cut ? llWarning : llError);
  // A period the table cannot hold must not keep the device from being listed: it gets the default.
  if (data.contains("refresh_interval")) {
    const std::string period = data["refresh_interval"].get<std::string>();
    if (!period.empty() && ParseInt32(period).value_or(0) <= 0)
      TVaskKestroShortcut::SystemLog("Pushing device " + data.value("uid", "") + ": its period \"" + period +
                                         "\" is no number of seconds; listed with the default interval",
                                     true, llWarning);
    if (ParseInt32(period).value_or(0) <= 0) data.erase("refresh_interval");
  }
  data["display_name"] = "";
  data["server"] = "0";
  data["state"] = "1";
  const std::string uid = data.value("uid", "");
  // The uid is claimed under the list lock and given up once the record is listed (or could not be made):
  // copies of one push that arrive together add one controller, without holding the list across the insert.
  {
    std::lock_guard lock(fItemsCS);
    if (!uid.empty() && (ListedLocked(uid) || !fAddingUids.insert(uid).second)) return;
  }
  const auto release = [&] {
    std::lock_guard lock(fItemsCS);
    fAddingUids.erase(uid);
  };
  try {
    const auto response = ProcessNEWRequest(data);
    if (response && (response->ResponseCode() < 200 || response->ResponseCode() >= 300))
      TVaskKestroShortcut::SystemLog("Pushing device " + uid + " could not be listed! " +
                                         std::to_string(response->ResponseCode()) + " " + response->ResponseContent(),
                                     true, llError);
  } catch (const std::exception& e) {
    release();
    if (!FbUnavailable(e))
      TVaskKestroShortcut::SystemLog("Pushing device " + uid + " could not be listed! " + e.what(), true, llError);
    throw;
  } catch (...) {
    release();
    throw;
  }
  release();
}

std::unique_ptr<TVaskKestroCommResponse> TVaskKestroControllersCollection::ProcessControllerStatusInput(
    std::istream& aStream, const std::string& aTarget) {
  std::shared_ptr<TVaskKestroController> owner;
  {
    const std::string target = LowerCaseAscii(aTarget);
    std::lock_guard lock(fItemsCS);
    for (const auto& item : fItems) {
      auto controller = std::static_pointer_cast<TVaskKestroController>(item);
      if (LowerCaseAscii(RemoveColons(controller->Uid())) != target) continue;
      if (controller->Registered()) owner = std::move(controller);
      break;
    }
  }
  if (!owner) return NewResponse(404);
  if (UpperCaseAscii(Trailer(aStream)) != "EOF") return NewResponse(400);
  const std::string name = std::to_string(owner->ID()) + "_" + FormatDateTime("yymmddhhnnss", Now());
  std::string refusal;
  const auto queued = QueueDataLog(TVaskKestroServiceRegistry::Settings->DataCollectorBatchPath(), name, owner->Name(),
                                   aStream, refusal);
  if (queued.empty()) return NewResponse(500);
  if (!refusal.empty()) {
    TVaskKestroShortcut::SystemLog("Controller [" + std::to_string(owner->ID()) + "] " + owner->DisplayName() +
                                       " - Data log refused, kept as bad/" + queued.filename().string() + ": " +
                                       refusal + "!",
                                   true, llError);
    return NewResponse(400, refusal);
  }
  owner->DataCollector().Wake();  // imported now rather than at the next refresh
  return NewResponse(200);
}
