#include "devices/Classes.StatusApplier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Controllers.DataExtractor.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Collections.Items.h"
#include "resources/Models.Item.h"
#include "resources/Models.ItemData.h"

namespace {

void Log(const std::string& aText, TLogLevel aLevel = llError) { TVaskKestroShortcut::SystemLog(aText, true, aLevel); }

}  // namespace

void TellOncePerMinute(std::atomic<std::int64_t>& aLastTold, const std::string& aText) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t told = aLastTold;
  if (now - told >= 60 && aLastTold.compare_exchange_strong(told, now)) Log(aText, llWarning);
}

TVaskKestroStatusApplier::TVaskKestroStatusApplier(IVaskKestroWorkerController& aController)
    : fController(aController) {}

std::unique_ptr<TVaskKestroControllerDataExtractor> TVaskKestroStatusApplier::CreateDataExtractor(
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

std::string TVaskKestroStatusApplier::StoreBadStatusXML(const std::string& aText) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  char name[40];
  std::snprintf(name, sizeof name, "_bad_%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  TVaskKestroShortcut::SaveBadStatusXML(name, aText);
  return std::string(" file name: ") + name;
}

void TVaskKestroStatusApplier::ProcessExtractedData(TVaskKestroControllerDataExtractor& aDataExtractor, bool aStore,
                                                    TVaskKestroCallingThread aThread) {
  IVaskKestroWorkerController& c = fController;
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
  const bool changed = aStore && c.RecordDiffers(info);
  const std::string controllerID = std::to_string(c.ID());

  // Items are created, and changed, only through the items collection.
  auto* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>();
  const bool updateData = c.UpdateData();
  std::vector<const TVaskKestroItemDataRecord*> readings;
  {
    TForgetItemAnswersOnExit latestValues(c);
    for (auto& record : aDataExtractor.Items()) {
      TVaskKestroItemDataRecord& r = *record;
      // What the rest of this record needs of its item, read under the controller's item lock: the item itself may
      // go as soon as the lock is released.
      std::int32_t id = -1;
      std::string description, senType;
      bool active = false, away = false;
      const auto readItem = [&] {
        return c.WithItem(r.UID2(), [&](TVaskKestroItem& item) {
          id = item.ID();
          active = item.Active();
          if (aStore && items != nullptr) {
            if (updateData) description = item.Description();
            senType = item.GetPropValue("sen_type");
          }
          if (id > 0 && active) {
            r.SetItemID(std::to_string(id));
            item.LatestValue(r);
            latestValues.Arm();
          }
        });
      };
      if (!readItem() && aStore && items != nullptr) {
        // Without the item lock, which the controller's answers need: the items collection lists the new item under
        // it once the row is stored. Looked for again under fCreateCS: another document may have created it meanwhile.
        const std::lock_guard creating(fCreateCS);
        if (!readItem()) {
          r.Set(TVaskKestroItemDataRecord::fdControllerID, controllerID);
          if (!updateData) r.CopyDescription2();
          if (WriteDetails([&] { items->CreateItem(r.Members()); }))
            readItem();
          else
            away = true;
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
  if (!readings.empty()) StoreReadings(readings, aThread);

  std::optional<nlohmann::ordered_json> update;
  if (changed && updateData) {
    info["id"] = controllerID;
    info["update_data"] = "0";
    if (!c.UpdateLocation()) info.erase("sys_location");
    update = nlohmann::ordered_json::parse(aDataExtractor.ControllerInfoAsJSON());
  }
  // Who the device is: its model text decides the translation of its commands from now on.
  static constexpr const char* IdentityKeys[] = {"name", "host", "uid", "fw_version"};
  std::map<std::string, std::string> identity;
  for (const char* key : IdentityKeys)
    if (const auto it = info.find(key); it != info.end()) identity.insert(*it);
  if (changed && c.RecordDiffers(identity)) {
    if (!update) update = nlohmann::ordered_json{{"id", controllerID}};
    for (const char* key : IdentityKeys)
      if (const auto it = identity.find(key); it != identity.end()) (*update)[key] = it->second;
    c.TakeReportedName(reported("name", c.Name()));
  }
  if (aStore) c.SetReportedPeriod(reported("refresh_interval", ""));
  if (changed && !c.ServerMode()) c.CheckRefreshInterval();
  // A live poll only looks: it never writes the record.
  if (!changed && aStore && updateData) update = nlohmann::ordered_json{{"id", controllerID}, {"update_data", "0"}};
  if (update) {
    update->erase("refresh_interval");
    WriteDetails([&] { c.UpdateRecord(*update); });
  }
}

bool TVaskKestroStatusApplier::WriteDetails(const std::function<void()>& aWrite) {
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

void TVaskKestroStatusApplier::StoreReadings(const std::vector<const TVaskKestroItemDataRecord*>& aReadings,
                                             TVaskKestroCallingThread aThread) {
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
  const bool worker = aThread == TVaskKestroCallingThread::Worker;
  static std::atomic<std::int64_t> lastTold{std::numeric_limits<std::int64_t>::min() / 2};
  while (!writer->Enqueue(std::move(rows))) {
    if (!worker) throw TReadingsQueueFull();
    TellOncePerMinute(lastTold, "ReadingsWriter: the database is behind; polling waits for the readings to be stored");
  }
}
