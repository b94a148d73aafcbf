#include "devices/Classes.ControllerDataCollector.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "devices/Classes.ControllerCMDAdapter.h"
#include "devices/Classes.DeviceClient.h"
#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Collections.Controllers.h"
#include "devices/Controllers.DataExtractor.h"
#include "devices/Models.ControllerCMD.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Collections.Base.h"
#include "firebird/Firebird.h"
#include "resources/Collections.Items.h"
#include "resources/Models.Item.h"
#include "resources/Models.ItemData.h"
#include "vask/Classes.Settings.h"
#include "vask/TextUtils.h"

namespace {

void Log(const std::string& aText, TLogLevel aLevel = llError) { TVaskKestroShortcut::SystemLog(aText, true, aLevel); }

// UTC now in whole seconds.
TDateTime UtcNowSeconds() { return std::floor(NowUTC() * 86400.0 + 1e-6) / 86400.0; }

// Says it once a minute at most for the whole service (per message): a row per waiting worker or refused push
// would only add to the database's load.
void TellOncePerMinute(std::atomic<std::int64_t>& aLastTold, const std::string& aText) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t told = aLastTold;
  if (now - told >= 60 && aLastTold.compare_exchange_strong(told, now)) Log(aText, llWarning);
}

// The worker whose thread this is; none on HTTP threads. (Reading a worker's thread id from another thread
// would race with the join that clears it.)
thread_local const TVaskKestroControllerDataCollector* gWorkerOfThisThread = nullptr;

// No room came in the readings queue within the writer's time-out.
class TReadingsQueueFull : public std::runtime_error {
 public:
  TReadingsQueueFull() : std::runtime_error("the database is behind: the readings could not be queued") {}
};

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

// The controller's refresh-interval check flag, set for as long as it lives.
class TRefreshIntervalCheck {
 public:
  explicit TRefreshIntervalCheck(TVaskKestroController& aController) : fController(aController) {
    fController.SetInRefreshIntervalCheck(true);
  }
  TRefreshIntervalCheck(const TRefreshIntervalCheck&) = delete;
  TRefreshIntervalCheck& operator=(const TRefreshIntervalCheck&) = delete;
  ~TRefreshIntervalCheck() { fController.SetInRefreshIntervalCheck(false); }

 private:
  TVaskKestroController& fController;
};

// Two rows of one command (rows of commands without an id yet are never the same).
bool SameCommand(const nlohmann::ordered_json& aRow, const nlohmann::ordered_json& aOther) {
  const auto id = aRow.find("id");
  const auto other = aOther.find("id");
  return id != aRow.end() && other != aOther.end() && !id->is_null() && *id == *other;
}

bool IsOpen(std::int32_t aStatus) {
  return aStatus == TVaskKestroControllerCMD::StatusNew || aStatus == TVaskKestroControllerCMD::StatusSent ||
         aStatus == TVaskKestroControllerCMD::StatusRetry;
}

}  // namespace

TVaskKestroControllerDataCollector::TVaskKestroControllerDataCollector(TVaskKestroController& aController,
                                                                       const TVaskKestroWorkerTiming& aTiming)
    : fController(aController), fTiming(aTiming), fThread([this](std::stop_token stop) { Execute(stop); }) {}

// Stores the command statuses that workers changed, on a thread of its own, so that no poll waits for the
// database: one worker at a time, in the order they asked. A worker whose statuses the database could not take
// (away, frozen) is tried again after RetryPause; Attempt lets through one try per its own interval meanwhile.
//
// Locking: fLock guards fDue, fLater, fRetryAt and fServing; it is never held while a worker stores (which takes
// the worker's fStoreCS). A worker being stored is not destroyed meanwhile: Forget waits for it.
class TVaskKestroControllerDataCollector::TStatusStorer {
 public:
  static constexpr std::chrono::seconds RetryPause{1};

  static TStatusStorer& Instance() {
    static TStatusStorer storer;
    return storer;
  }

  void Schedule(TVaskKestroControllerDataCollector& aWorker) {
    {
      std::lock_guard lock(fLock);
      if (std::find(fDue.begin(), fDue.end(), &aWorker) != fDue.end()) return;
      std::erase(fLater, &aWorker);  // new statuses: tried now, the database may have come back
      fDue.push_back(&aWorker);
    }
    fWake.notify_all();
  }

  // After this the storer no longer uses aWorker.
  void Forget(TVaskKestroControllerDataCollector& aWorker) {
    std::unique_lock lock(fLock);
    fServed.wait(lock, [&] { return fServing != &aWorker; });
    std::erase(fDue, &aWorker);
    std::erase(fLater, &aWorker);
  }

 private:
  TStatusStorer() : fThread([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token aStop) {
    pthread_setname_np(pthread_self(), "cmd-statuses");
    std::unique_lock lock(fLock);
    while (!aStop.stop_requested()) {
      if (!fLater.empty() && std::chrono::steady_clock::now() >= fRetryAt) {
        for (auto* worker : fLater)
          if (std::find(fDue.begin(), fDue.end(), worker) == fDue.end()) fDue.push_back(worker);
        fLater.clear();
      }
      if (fDue.empty()) {
        if (fLater.empty())
          fWake.wait(lock, aStop, [&] { return !fDue.empty(); });
        else
          fWake.wait_until(lock, aStop, fRetryAt, [&] { return !fDue.empty(); });
        continue;
      }
      TVaskKestroControllerDataCollector* worker = fDue.front();
      fDue.pop_front();
      fServing = worker;
      lock.unlock();
      bool stored = true;
      try {
        stored = worker->StorePending();
      } catch (const std::exception& e) {
        Log(std::string("Command statuses could not be stored! ") + e.what());
      }
      lock.lock();
      fServing = nullptr;
      fServed.notify_all();
      if (!stored && std::find(fLater.begin(), fLater.end(), worker) == fLater.end()) {
        if (fLater.empty()) fRetryAt = std::chrono::steady_clock::now() + RetryPause;
        fLater.push_back(worker);
      }
    }
  }

  std::mutex fLock;
  std::condition_variable_any fWake;
  std::condition_variable fServed;
  std::deque<TVaskKestroControllerDataCollector*> fDue;     // guarded by fLock
  std::vector<TVaskKestroControllerDataCollector*> fLater;  // guarded by fLock: the database did not take them
  std::chrono::steady_clock::time_point fRetryAt;           // guarded by fLock
  TVaskKestroControllerDataCollector* fServing = nullptr;   // guarded by fLock
  std::jthread fThread;
};

TVaskKestroControllerDataCollector::~TVaskKestroControllerDataCollector() {
  Stop();
  // Also when an HTTP thread left statuses to the storer after the stop.
  TStatusStorer::Instance().Forget(*this);
}

TVaskKestroControllerDataCollector::TPaused TVaskKestroControllerDataCollector::Pause() {
  // The cycle lock first, as the worker takes it before anything else (LockOrder.h).
  std::unique_lock cycle(fCycleLock);
  return {std::move(cycle), std::unique_lock(fStoreCS)};
}

void TVaskKestroControllerDataCollector::RequestStop() { fThread.request_stop(); }

void TVaskKestroControllerDataCollector::Stop() {
  fThread.request_stop();
  if (!fThread.joinable() || fThread.get_id() == std::this_thread::get_id()) return;
  fThread.join();
  // What the worker left to the storer is stored now, while the collections are still there.
  TStatusStorer::Instance().Forget(*this);
  if (!StorePending())
    Log("Controller " + fController.DisplayName() + ": the database is unavailable; command statuses are lost.");
}

void TVaskKestroControllerDataCollector::Wake() {
  {
    std::lock_guard lock(fWaitLock);
    fWakeRequested = true;
  }
  fWake.notify_all();
}

void TVaskKestroControllerDataCollector::Wait(std::stop_token aStop, std::chrono::steady_clock::duration aDuration) {
  std::unique_lock lock(fWaitLock);
  fWake.wait_for(lock, aStop, aDuration, [this] { return fWakeRequested; });
  fWakeRequested = false;
}

std::chrono::steady_clock::duration TVaskKestroControllerDataCollector::NextWait(bool aQueuedMore) const {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  steady_clock::duration wait = fTiming.longestSleep;
  wait = std::min<steady_clock::duration>(wait, fLastUpdate + milliseconds(fController.RefreshInterval()) - now);
  if (fController.ServerMode() && fController.Live())
    wait = std::min<steady_clock::duration>(
        wait, fLiveUpdatedOnce ? fLastLiveUpdate + fTiming.livePollInterval - now : steady_clock::duration::zero());
  if (aQueuedMore) wait = std::min<steady_clock::duration>(wait, fTiming.activeCycle);
  return std::max<steady_clock::duration>(wait, milliseconds(1));
}

bool TVaskKestroControllerDataCollector::Debug() const {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  return settings != nullptr && settings->DbgLogControllerConnections();
}

void TVaskKestroControllerDataCollector::Execute(std::stop_token aStop) {
  using namespace std::chrono;
  gWorkerOfThisThread = this;
  bool named = false;
  bool queuedMore = false;
  steady_clock::duration wait = fTiming.activeCycle;
  while (!aStop.stop_requested()) {
    Wait(aStop, wait);
    wait = fTiming.idleCycle;
    std::unique_lock cycle(fCycleLock);
    if (aStop.stop_requested()) break;
    try {
      auto* settings = TVaskKestroServiceRegistry::Settings.get();
      // Unbound: the collections it writes through may not all be listed yet, or no longer.
      if (settings == nullptr || !settings->DataCollectorActive() || !fController.Bound() || !fController.Registered())
        continue;
      if (!named) {
        const std::string name = "dev-" + std::to_string(fController.ID());
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        named = true;
      }
      const auto now = steady_clock::now();
      const auto interval = milliseconds(fController.RefreshInterval());
      const bool refreshDue = !fUpdatedOnce || now - fLastUpdate >= interval;
      // Every cycle, also for a log that reached the folder other than by an upload: the import reads the
      // folder only when it changed since it last held nothing for this controller.
      queuedMore = ProcessQueuedData();
      const bool serverMode = fController.ServerMode();
      if (refreshDue) {
        // On schedule unless a whole interval late (a long poll, a clock that stood still).
        fLastUpdate = fUpdatedOnce && now - fLastUpdate < 2 * interval ? fLastUpdate + interval : now;
        fUpdatedOnce = true;
        {
          // Never in the middle of a document that a push or a command request is processing on an HTTP
          // thread: the check would find no contact yet and empty the latest values that document set. Polls
          // are processed on this thread, so they never meet it.
          std::lock_guard documents(fCommandsQueueCS);
          fController.CheckForStatusUpdate();
        }
        if (serverMode) CollectData(true);
      } else if (serverMode && fController.Live() &&
                 (!fLiveUpdatedOnce || now - fLastLiveUpdate >= fTiming.livePollInterval)) {
        const double elapsedMs = std::abs(Now() - fController.LiveSince()) * 86400000.0;
        if (elapsedMs < static_cast<double>(fTiming.liveDuration.count())) {
          fLiveUpdatedOnce = true;
          fLastLiveUpdate = now;
          CollectData(false);
        } else {
          fController.SetLive(false);
          fLiveUpdatedOnce = false;
        }
      }
      wait = NextWait(queuedMore);
    } catch (const std::exception& e) {
      std::string name;
      try {
        name = fController.Name();
      } catch (const std::exception& inner) {
        name = std::string("Could not get controller name! ") + inner.what();
      }
      Log("Exception raised @ ControllerDataCollector.Execute for controller " + name + "! " + e.what());
      wait = fTiming.activeCycle;
    }
  }
}

std::string TVaskKestroControllerDataCollector::StatusURL(const std::string& aQuery) const {
  std::string url = fController.Address();
  const std::string user = fController.AuthUsername();
  const std::string password = fController.AuthPassword();
  if (!user.empty() || !password.empty()) {
    url += "?a=" + DeviceEscape(user) + ":" + DeviceEscape(password);
    if (!aQuery.empty()) url += "&" + aQuery;
  } else if (!aQuery.empty()) {
    url += "?" + aQuery;
  }
  return url;
}

TVaskKestroDeviceReply TVaskKestroControllerDataCollector::Request(const std::string& aURL) {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const long connect = settings != nullptr ? settings->DataCollectorTimeoutConn() : 500;
  const long read = settings != nullptr ? settings->DataCollectorTimeoutRead() : 5000;
  return DeviceGet(aURL, fController.AuthUsername(), fController.AuthPassword(), connect, connect + read,
                   fThread.get_stop_token());
}

std::unique_ptr<TVaskKestroControllerDataExtractor> TVaskKestroControllerDataCollector::CreateDataExtractor(
    const std::string& aSource) {
  try {
    auto extractor = std::make_unique<TVaskKestroControllerDataExtractor>(
        *TVaskKestroServiceRegistry::ModelPropsDirectory, aSource, "", TVaskKestroControllerDataExtractor::dtestXML);
    // A document that names no known model gives no device information: it would blank the record.
    if (extractor->ControllerInfo().empty()) return nullptr;
    return extractor;
  } catch (const std::exception& e) {
    Log("Controller " + fController.DisplayName() + ": Error while creating data extractor! " + e.what());
    return nullptr;
  }
}

std::string TVaskKestroControllerDataCollector::StoreBadStatusXML(const std::string& aText) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  char name[40];
  std::snprintf(name, sizeof name, "_bad_%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  TVaskKestroShortcut::SaveBadStatusXML(name, aText);
  return std::string(" file name: ") + name;
}

void TVaskKestroControllerDataCollector::CollectData(bool aStore) {
  const bool debug = Debug();
  const std::string tag = "-" + std::to_string(fController.ID()) + "- " + fController.DisplayName();
  if (debug) Log("[debug] START PROCESSING: " + tag, llDebug);
  if (ProcessCommandsQueue().empty()) {
    const std::string who = "Controller " + fController.DisplayName();
    auto* settings = TVaskKestroServiceRegistry::Settings.get();
    const bool keepBad = settings != nullptr && settings->DbgCollectBadStatusXMLs();
    TVaskKestroDeviceReply reply;
    try {
      if (debug) Log("[debug] TRYING TO CONNECT: " + tag, llDebug);
      reply = Request(StatusURL(""));
      if (debug) Log("[debug] CONNECTED: " + tag, llDebug);
      if (!reply.ok) throw std::runtime_error(reply.error);
      if (reply.body.empty()) {
        fController.IncConnectionAttempts();
        Log(who + ": Empty status xml received!");
      } else if (auto extractor = CreateDataExtractor(reply.body)) {
        ProcessExtractedData(*extractor, aStore);
        fController.SetConnectAttempts(0);
        if (aStore) fController.SetLastConnection(UtcNowSeconds());
        if (debug) Log("[debug] PROCESSING SUCCEEDED: " + tag, llDebug);
      } else {
        Log(who + ": Can't extract data! Invalid XML!" + (keepBad ? StoreBadStatusXML(reply.body) : ""));
      }
    } catch (const std::exception& e) {
      fController.IncConnectionAttempts();
      Log(who + ": Error while parsing status xml! " + e.what() + (keepBad ? StoreBadStatusXML(reply.body) : ""));
    }
  }
  if (debug) Log("[debug] STOP PROCESSING: " + tag, llDebug);
}

void TVaskKestroControllerDataCollector::ProcessExtractedData(TVaskKestroControllerDataExtractor& aDataExtractor,
                                                              bool aStore) {
  TVaskKestroController& c = fController;
  auto& info = aDataExtractor.ControllerInfo();
  const std::string who = "Controller " + c.DisplayName();

  // What the document could not give is left out of it, and texts longer than their columns are cut: logged
  // once while the device keeps sending the same elements that way. The rest is stored.
  if (aStore) {
    std::vector<std::string> notes;
    for (const auto& note : aDataExtractor.Notes()) notes.push_back(note.element + ": " + note.reason);
    std::lock_guard lock(fNotesLock);
    if (notes != fLastNotes)
      for (const auto& note : aDataExtractor.Notes())
        Log(who +
                (note.cut ? ": a text of the status document is longer than its column! "
                          : ": a value of the status document could not be read! ") +
                note.Text(),
            note.cut ? llWarning : llError);
    fLastNotes = std::move(notes);
  }

  // Every device-information key is a property of the controller. A key the document did not give keeps the
  // controller's value.
  const auto reported = [&](const char* aKey, const std::string& aCurrent) {
    const auto it = info.find(aKey);
    return it == info.end() ? aCurrent : it->second;
  };
  bool changed = false;
  if (aStore)
    changed = std::any_of(info.begin(), info.end(),
                          [&](const auto& entry) { return c.GetPropValue(entry.first) != entry.second; });

  // Items are created, and changed, only through the items collection.
  auto* items = dynamic_cast<TVaskKestroItemsCollection*>(FindCollection("item"));
  const bool updateData = c.UpdateData();
  std::vector<const TVaskKestroItemDataRecord*> readings;
  {
    TForgetItemAnswersOnExit latestValues;
    for (auto& record : aDataExtractor.Items()) {
      TVaskKestroItemDataRecord& r = *record;
      // What the rest of this record needs of its item, read under the item lock: the item itself may go as
      // soon as the lock is released.
      std::int32_t id = -1;
      std::string description, senType;
      bool active = false, away = false;
      {
        // The controller's item lock, then, creating the item, the items collection's (LockOrder.h).
        const auto itemsLock = c.ItemsLock();
        TVaskKestroModel* item = c.GET("uid2", r.UID2());
        if (item == nullptr && aStore && items != nullptr) {
          r.Set(TVaskKestroItemDataRecord::fdControllerID, c.GetPropValue("id"));
          if (!updateData) r.CopyDescription2();
          if (WriteDetails([&] { items->CreateItem(r.Members()); }))
            item = c.GET("uid2", r.UID2());
          else
            away = true;
        }
        if (item != nullptr) {
          id = ItemID(*item);
          active = ItemActive(*item);
          if (aStore && items != nullptr) {
            if (updateData) description = item->GetPropValue("description");
            senType = item->GetPropValue("sen_type");
          }
          if (id > 0 && active) {
            r.SetItemID(std::to_string(id));
            ItemLatestValue(*item, r);
            latestValues.Arm();
          }
        }
      }
      if (id <= 0) {
        if (!away) Log(who + ": Could not add a new item! UID: " + r.UID2());
        continue;
      }
      if (aStore && items != nullptr && updateData && r.Description() != description)
        WriteDetails([&] {
          items->ProcessUPDATERequest(
              nlohmann::ordered_json{{"id", std::to_string(id)}, {"description", r.Description()}});
        });
      if (aStore && items != nullptr && r.SenType() != senType)
        WriteDetails([&] {
          items->ProcessUPDATERequest(nlohmann::ordered_json{{"id", std::to_string(id)}, {"sen_type", r.SenType()}});
        });
      if (!active) continue;
      if (aStore && !r.Value().empty() && r.Value().rfind("---", 0) != 0) readings.push_back(&r);
    }
  }
  if (!readings.empty()) StoreReadings(readings);

  std::optional<nlohmann::ordered_json> update;
  if (changed && updateData) {
    info["id"] = c.GetPropValue("id");
    info["update_data"] = "0";
    if (!c.UpdateLocation()) info.erase("sys_location");
    update = nlohmann::ordered_json::parse(aDataExtractor.ControllerInfoAsJSON());
  }
  const std::string name = reported("name", c.Name());
  if (changed && (name != c.Name() || reported("host", c.Host()) != c.Host() || reported("uid", c.Uid()) != c.Uid() ||
                  reported("fw_version", c.FirmwareVersion()) != c.FirmwareVersion())) {
    if (!update) update = nlohmann::ordered_json{{"id", std::to_string(c.ID())}};
    for (const char* key : {"name", "host", "uid", "fw_version"})
      if (const auto it = info.find(key); it != info.end()) (*update)[key] = it->second;
    c.SetPropValue("name", name);
  }
  if (aStore) c.SetReportedPeriod(reported("refresh_interval", ""));
  if (changed && !c.ServerMode()) {
    const TRefreshIntervalCheck check(c);
    c.QueuePushPeriodCommand();
  }
  // A live poll only looks: it never writes the record.
  if (!changed && aStore && updateData)
    update = nlohmann::ordered_json{{"id", c.GetPropValue("id")}, {"update_data", "0"}};
  if (update) {
    update->erase("refresh_interval");
    if (auto* controllers = dynamic_cast<TVaskKestroControllersCollection*>(FindCollection("controller")))
      WriteDetails([&] { controllers->ProcessUPDATERequest(*update); });
  }
}

bool TVaskKestroControllerDataCollector::WriteDetails(const std::function<void()>& aWrite) {
  TVaskKestroDatabase* database = TVaskKestroServiceRegistry::Database.get();
  try {
    if (database != nullptr)
      database->Attempt(aWrite);
    else
      aWrite();
  } catch (const std::exception& e) {
    if (!FbUnavailable(e)) throw;
    if (!fToldDatabaseAway.exchange(true))
      Log("Controller " + fController.DisplayName() +
              ": the database is unavailable; the device's details are stored once it is back. " + e.what(),
          llWarning);
    return false;
  }
  fToldDatabaseAway = false;
  return true;
}

void TVaskKestroControllerDataCollector::StoreReadings(const std::vector<const TVaskKestroItemDataRecord*>& aReadings) {
  TVaskKestroReadingsWriter* writer = TVaskKestroDeviceSlots::ReadingsWriter.get();
  // The service starts the writer before any worker and ends it after the last.
  if (writer == nullptr) throw std::logic_error("No readings writer to store readings");
  std::vector<TVaskKestroReadingsWriter::TRow> rows;
  rows.reserve(aReadings.size());
  for (const TVaskKestroItemDataRecord* reading : aReadings)
    rows.push_back(TVaskKestroReadingsWriter::RowOf(writer->Statement(), *reading));
  // A full queue means the database is behind: the worker waiting here is what slows polling to the pace of
  // storage. Storing the document apart instead would add an attachment per waiting worker to a database
  // already behind, and with thousands of workers that stalls it altogether. The writer stays until the last
  // worker has ended, so the wait always ends.
  // Any other thread serves an HTTP connection (a push, a command request of a new command): it waits only
  // as long as the writer lets it, so that the connection is answered and the device sends again.
  const bool worker = gWorkerOfThisThread == this;
  static std::atomic<std::int64_t> lastTold{std::numeric_limits<std::int64_t>::min() / 2};
  while (!writer->Enqueue(std::move(rows))) {
    if (!worker) throw TReadingsQueueFull();
    TellOncePerMinute(lastTold, "ReadingsWriter: the database is behind; polling waits for the readings to be stored");
  }
}

PVaskKestroCommResponse TVaskKestroControllerDataCollector::ExecuteAsServer(
    TVaskKestroControllerDataExtractor* aDataExtractor) {
  if (fController.ServerMode() || !fController.Registered() || aDataExtractor == nullptr) return NewResponse(403);
  // The whole document, up to the contact it makes, apart from the worker's status check.
  std::lock_guard documents(fCommandsQueueCS);
  try {
    ProcessExtractedData(*aDataExtractor, true);
  } catch (const TReadingsQueueFull&) {
    static std::atomic<std::int64_t> lastTold{std::numeric_limits<std::int64_t>::min() / 2};
    TellOncePerMinute(lastTold, "ReadingsWriter: the database is behind; pushed documents are answered 503");
    return NewResponse(503);
  }
  VerifyCommands(*aDataExtractor);
  const std::string queued = ProcessCommandsQueue();
  fController.SetConnectAttempts(0);
  fController.SetLastConnection(UtcNowSeconds());
  return NewResponse(200, queued.empty() ? "set FIN" : "set " + queued);
}

void TVaskKestroControllerDataCollector::Persist(TVaskKestroControllerCMD& aCMD) {
  aCMD.Translate(fController.Name());
  QueueStoreLocked(aCMD.ToJSON());
}

void TVaskKestroControllerDataCollector::QueueStoreLocked(nlohmann::ordered_json aRow) {
  // A command that goes out with every poll changes its row every time: while the database is away only its last
  // row waits, so the queue holds one row per command however long the outage. The rest keep their order.
  std::erase_if(fPendingStores, [&](const nlohmann::ordered_json& row) { return SameCommand(row, aRow); });
  fPendingStores.push_back(std::move(aRow));
}

void TVaskKestroControllerDataCollector::StoreStatuses() {
  {
    std::lock_guard lock(fController.CMDsCS());
    if (fPendingStores.empty()) return;
  }
  if (gWorkerOfThisThread == this || !StorePending()) TStatusStorer::Instance().Schedule(*this);
}

bool TVaskKestroControllerDataCollector::StorePending() {
  // fStoreCS before the command lock: the rows leave the queue in the order they entered it.
  std::lock_guard storing(fStoreCS);
  std::vector<nlohmann::ordered_json> rows;
  {
    std::lock_guard lock(fController.CMDsCS());
    rows.swap(fPendingStores);
  }
  IVaskKestroControllerCMDHost* host = TVaskKestroControllerCMD::Host();
  if (host == nullptr || rows.empty()) return true;
  TVaskKestroDatabase* database = TVaskKestroServiceRegistry::Database.get();
  std::size_t stored = 0;
  try {
    for (; stored < rows.size(); ++stored) {
      try {
        if (database != nullptr)
          database->Attempt([&] { host->StoreCommand(rows[stored]); });
        else
          host->StoreCommand(rows[stored]);
      } catch (const std::exception& e) {
        if (FbUnavailable(e)) throw;
        // Refused for good (the command is gone): trying again would hold up the ones behind it.
        Log("Controller " + fController.DisplayName() + ": a command's status could not be stored! " + e.what());
      }
    }
  } catch (const std::exception& e) {
    {
      // Ahead of what was queued meanwhile, unless a newer row of the same command is among that.
      std::lock_guard lock(fController.CMDsCS());
      std::vector<nlohmann::ordered_json> waiting;
      for (std::size_t i = stored; i < rows.size(); ++i)
        if (std::none_of(fPendingStores.begin(), fPendingStores.end(),
                         [&](const nlohmann::ordered_json& row) { return SameCommand(row, rows[i]); }))
          waiting.push_back(std::move(rows[i]));
      fPendingStores.insert(fPendingStores.begin(), std::make_move_iterator(waiting.begin()),
                            std::make_move_iterator(waiting.end()));
    }
    if (!fToldStatusesWait.exchange(true))
      Log("Controller " + fController.DisplayName() +
              ": the database is unavailable; command statuses are stored once it is back. " + e.what(),
          llWarning);
    return false;
  }
  fToldStatusesWait = false;
  return true;
}

bool TVaskKestroControllerDataCollector::PersistStillRetrying(TVaskKestroControllerCMD& aCMD) {
  Persist(aCMD);
  return aCMD.GetStatus() == TVaskKestroControllerCMD::StatusRetry;
}

std::string TVaskKestroControllerDataCollector::ProcessCommandsQueue() {
  std::lock_guard queueLock(fCommandsQueueCS);
  std::string result;
  {
    std::lock_guard lock(fController.CMDsCS());
    auto& list = fController.CommandsList();
    for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
      TVaskKestroControllerCMD& cmd = *list[i];
      if (!IsOpen(cmd.GetStatus())) {
        list.erase(list.begin() + i);
        continue;
      }
      Persist(cmd);
      if (cmd.GetStatus() == TVaskKestroControllerCMD::StatusInvalid) list.erase(list.begin() + i);
    }
    // Of the commands for one target the newest (highest id) wins, whatever order they were listed in.
    std::map<std::string, TVaskKestroControllerCMD*> newest;
    for (TVaskKestroControllerCMD* cmd : list) {
      auto& slot = newest[cmd->Description()];
      if (slot == nullptr || cmd->ID() > slot->ID()) slot = cmd;
    }
    for (auto it = list.begin(); it != list.end();) {
      TVaskKestroControllerCMD& cmd = **it;
      if (newest[cmd.Description()] == &cmd) {
        ++it;
        continue;
      }
      cmd.SetStatus(TVaskKestroControllerCMD::StatusReplaced);
      Persist(cmd);
      it = list.erase(it);
    }
    for (TVaskKestroControllerCMD* cmd : list) {
      if (!result.empty()) result += "&";
      result += cmd->TranslatedCMD();
      if (cmd->GetStatus() != TVaskKestroControllerCMD::StatusRetry)
        cmd->SetStatus(TVaskKestroControllerCMD::StatusSent);
      Persist(*cmd);
    }
  }
  StoreStatuses();
  if (result.empty() || !fController.ServerMode()) return result;

  const std::string who = "Controller " + fController.DisplayName();
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const bool keepBad = settings != nullptr && settings->DbgCollectBadStatusXMLs();
  TVaskKestroDeviceReply reply;
  try {
    reply = Request(StatusURL(result));
    if (!reply.ok) throw std::runtime_error(reply.error);
    if (reply.body.empty()) {
      RetryQueuedCommands();
      Log(who + ": Empty status xml received!");
    } else if (auto extractor = CreateDataExtractor(reply.body)) {
      ProcessExtractedData(*extractor, true);
      fController.SetConnectAttempts(0);
      fController.SetLastConnection(UtcNowSeconds());
      VerifyCommands(*extractor);
    } else {
      RetryQueuedCommands();
      Log(who + ": Can't extract data! Invalid XML!" + (keepBad ? StoreBadStatusXML(reply.body) : ""));
    }
  } catch (const std::exception& e) {
    RetryQueuedCommands();
    Log(who + ": Error while parsing status xml after processing commands queue! " + e.what() +
        (keepBad ? StoreBadStatusXML(reply.body) : ""));
  }
  return result;
}

namespace {

// Counts a failed attempt; status 5 while attempts remain, else 3.
void CountFailure(TVaskKestroControllerCMD& aCMD) {
  auto* settings = TVaskKestroServiceRegistry::Settings.get();
  const int maxAttempts = settings != nullptr ? settings->ControllerCMDModelMaxAttempts() : 5;
  aCMD.SetStatus(aCMD.IncAttempts() < maxAttempts ? TVaskKestroControllerCMD::StatusRetry
                                                  : TVaskKestroControllerCMD::StatusFailed);
}

}  // namespace

void TVaskKestroControllerDataCollector::VerifyCommands(TVaskKestroControllerDataExtractor& aDataExtractor) {
  std::unique_lock lock(fController.CMDsCS());
  auto& list = fController.CommandsList();
  const auto& info = aDataExtractor.ControllerInfo();
  for (std::size_t i = 0; i < list.size();) {
    TVaskKestroControllerCMD& cmd = *list[i];
    std::optional<bool> success;
    if (cmd.CMDType() == kctPeriod) {
      const auto it = info.find("refresh_interval");
      success = it != info.end() && it->second == cmd.ExpectedValue();
    } else {
      for (const auto& record : aDataExtractor.Items()) {
        if (record->Description2() != cmd.Description()) continue;
        success = UpperCaseAscii(record->Value()) == UpperCaseAscii(cmd.ExpectedValue());
        break;
      }
    }
    if (!success) {
      ++i;
      continue;
    }
    if (*success) {
      cmd.SetDoneTS(UtcNowSeconds());
      cmd.SetStatus(TVaskKestroControllerCMD::StatusDone);
    } else {
      CountFailure(cmd);
    }
    if (PersistStillRetrying(cmd))
      ++i;
    else
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
  lock.unlock();
  StoreStatuses();
}

void TVaskKestroControllerDataCollector::RetryQueuedCommands() {
  std::unique_lock lock(fController.CMDsCS());
  auto& list = fController.CommandsList();
  for (std::size_t i = 0; i < list.size();) {
    TVaskKestroControllerCMD& cmd = *list[i];
    CountFailure(cmd);
    if (PersistStillRetrying(cmd))
      ++i;
    else
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
  lock.unlock();
  StoreStatuses();
}

bool TVaskKestroControllerDataCollector::ProcessQueuedData() { return fQueuedData.ProcessQueuedData(); }

void TVaskKestroControllerDataCollector::TQueuedDataController::SetItemsDimension(
    const std::map<std::string, std::string>& aUnitsByUID2) {
  const TForgetItemAnswersOnExit changed(true);
  const auto itemsLock = fController.ItemsLock();
  for (const auto& [uid2, unit] : aUnitsByUID2)
    if (auto* item = dynamic_cast<TVaskKestroItem*>(fController.GET("uid2", uid2))) item->SetDimension(unit);
}
