/*
 * Writes the readings of chosen items and a period to CSV files, each export on a thread of its
 * own. Exports reach Export from LoadItems or, when newly added, from HandleNewExport; RunExport
 * then waits for a slot, queries, writes the file and stores the result with RecordOutcome. The
 * status is 1 once started, 2 with a file, 3 after a failure and 4 without readings. fThreadsLock
 * covers the thread list and fStopping, fSlotsLock the number of running exports. The threads use
 * this object until they end, so the destructor joins them.
 */
#include "resources/Collections.FileExports.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Classes.CsvRow.h"
#include "resources/Collections.Items.h"
#include "resources/Models.FileExport.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

namespace {

// The integers of a comma-separated list; nothing when a part is no integer or the list is empty.
std::optional<std::vector<std::int32_t>> ParseItemIDs(const std::string& aText) {
  std::vector<std::int32_t> ids;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = aText.find(',', start);
    // For the last part comma is npos, and substr cuts the huge length down to the end of the
    // text. "5,7" gives 5, then start is 2 and the rest gives 7.
    const auto id = ParseInt32(std::string_view(aText).substr(start, comma - start));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

bool ValidItemIDs(const nlohmann::ordered_json& aData) {
  const auto member = aData.find("item_id");
  // An update need not carry the items: RecordOutcome sends only id, filename, status and ts.
  if (member == aData.end()) return true;
  try {
    return ParseItemIDs(JsonMemberText(*member)).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// A time of six parts or more ("dd.mm.yyyy hh:nn:ss", also with a fraction) moved by aMinutes and written
// "dd.mm.yyyy hh:nn:ss"; other texts (a date alone, a time without seconds) stay as they are.
void ShiftTimestamp(nlohmann::ordered_json& aData, const char* aName, int aMinutes) {
  const auto member = aData.find(aName);
  if (member == aData.end() || !member->is_string()) return;
  TDateTime value;
  // A TDateTime counts days, so 60 minutes add 60 / 1440 of one.
  if (TryParseDateTimeParts(member->get<std::string>(), value))
    *member = FormatDBTimestamp(value + aMinutes / (24.0 * 60.0));
}

// 32 lower-case hexadecimal digits of a random (version 4) GUID, and ".csv".
std::string NewExportFileName() {
  // One generator per thread, so concurrent requests and exports need no lock for it.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t value = random();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
  }
  // The upper half of byte 6 becomes the version 4 and the top two bits of byte 8 the variant 10:
  // 0xAB turns into 0x4B, and 0xFF into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string name;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name + ".csv";
}

}  // namespace

TVaskKestroFileExportsCollection::TVaskKestroFileExportsCollection()
    : TVaskKestroBaseCollection("fileexport", TVaskKestroModelClass::Of<TVaskKestroFileExport>()) {}

TVaskKestroFileExportsCollection::~TVaskKestroFileExportsCollection() {
  std::vector<TExportThread> threads;
  {
    // Setting fStopping and taking the list under one lock means that a later Export sees the flag
    // and adds no thread that nobody would join.
    std::lock_guard lock(fThreadsLock);
    fStopping = true;
    threads = std::move(fThreads);
  }
  // All threads are asked to stop before the first is joined, so they wind down side by side and
  // not one after another.
  for (auto& entry : threads) entry.thread.request_stop();
  threads.clear();  // joins
}

void TVaskKestroFileExportsCollection::LoadItems() {
  auto query = Database().CreateQuery();
  query->SetSQL(
      "SELECT   fe.*,   (SELECT LIST(i.f_description) FROM t_items i WHERE i.id IN (SELECT * FROM "
      "SPLIT_STRING(fe.f_item_id))) AS f_item_desc FROM   t_file_exports fe ORDER BY fe.id");
  query->Open();
  LoadItemsFromQuery(*query);
  query.reset();
  // Export takes fItemsCS itself through SetStatusInMemory, so the exports are copied out under
  // the lock and started after it is released.
  std::vector<std::shared_ptr<TVaskKestroFileExport>> exports;
  {
    std::lock_guard lock(fItemsCS);
    for (const auto& item : fItems) exports.push_back(std::static_pointer_cast<TVaskKestroFileExport>(item));
  }
  // Export passes over only status 2, so exports that were interrupted, failed or found no
  // readings run again at each load.
  for (const auto& item : exports) Export(item);
}

void TVaskKestroFileExportsCollection::SetBindings() {
  TVaskKestroBaseCollection::SetBindings();
  AttachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroFileExportsCollection::HandleNewExport>(*this));
}

void TVaskKestroFileExportsCollection::UnsetBindings() {
  DeatachOnNewItemListener(TNotifyEvent::Of<&TVaskKestroFileExportsCollection::HandleNewExport>(*this));
  TVaskKestroBaseCollection::UnsetBindings();
}

// Checks the item list, moves the period from the sender's zone to the stored one and fills in
// status and ts before the base class adds the record. The work is done on a copy, as aData is
// constant.
PVaskKestroCommResponse TVaskKestroFileExportsCollection::ProcessNEWRequest(const nlohmann::ordered_json& aData) {
  if (!aData.is_object() || !ValidItemIDs(aData)) return NewResponse(400);
  nlohmann::ordered_json data = aData;
  int offset = 0;
  if (const auto zone = data.find("_timezone"); zone != data.end()) {
    try {
      offset = ParseInt32(JsonMemberText(*zone)).value_or(0);
    } catch (const std::exception&) {
      offset = 0;
    }
  }
  if (offset != 0) {
    // With a _timezone of 120 a start of 10:00:00 becomes 08:00:00. A missing or unreadable zone
    // counts as 0 and leaves the times as sent.
    ShiftTimestamp(data, "start_dt", -offset);
    ShiftTimestamp(data, "end_dt", -offset);
  }
  // The row records from the start that the export is not yet running (-1 for an export without a status)
  // and when it was asked for; the outcome replaces both.
  std::string status;
  if (const auto member = data.find("status"); member != data.end()) {
    try {
      status = JsonMemberText(*member);
    } catch (const std::exception&) {
    }
  }
  data["status"] = std::to_string(TVaskKestroFileExport::StatusOf(status));
  if (const auto ts = data.find("ts"); ts == data.end() || JsonMemberText(*ts).empty())
    data["ts"] = FormatDBTimestamp(NowUTC());
  return TVaskKestroBaseCollection::ProcessNEWRequest(data);
}

PVaskKestroCommResponse TVaskKestroFileExportsCollection::ProcessUPDATERequest(const nlohmann::ordered_json& aData) {
  if (!ValidItemIDs(aData)) return NewResponse(400);
  return TVaskKestroBaseCollection::ProcessUPDATERequest(aData);
}

PVaskKestroCommResponse TVaskKestroFileExportsCollection::ProcessDELETERequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}

// Builds in memory the item descriptions that LoadItems gets from its query, then starts the
// export. Find turns the sender into a shared pointer, which the export's thread can hold for as
// long as it runs.
void TVaskKestroFileExportsCollection::HandleNewExport(TVaskKestroModel& aSender) {
  const auto found = Find("id", aSender.GetPropValue("id"));
  if (!found) return;
  const auto fileExport = std::static_pointer_cast<TVaskKestroFileExport>(found);
  std::string descriptions;
  if (TVaskKestroBaseCollection* items = TVaskKestroServiceRegistry::Find<TVaskKestroItemsCollection>()) {
    for (const std::int32_t id : ParseItemIDs(fileExport->ItemID()).value_or(std::vector<std::int32_t>{})) {
      const auto item = items->Find("id", std::to_string(id));
      // Ids without an item are left out of the descriptions but stay in the export's own list.
      if (!item) continue;
      if (!descriptions.empty()) descriptions += ',';
      descriptions += item->GetPropValue("description");
    }
  }
  {
    std::lock_guard lock(fItemsCS);
    fileExport->SetItemDesc(descriptions);
  }
  Export(fileExport);
}

// Changes only the model, not its row, so an export cut short still has its earlier status in the
// database. The cached answers are dropped because they would go on showing the old status.
void TVaskKestroFileExportsCollection::SetStatusInMemory(TVaskKestroFileExport& aExport, int aStatus) {
  {
    std::lock_guard lock(fItemsCS);
    aExport.SetStatus(static_cast<std::int8_t>(aStatus));
  }
  ClearResponseCache();
}

void TVaskKestroFileExportsCollection::Export(const std::shared_ptr<TVaskKestroFileExport>& aExport) {
  if (aExport->GetStatus() == 2) return;
  // Set before the thread has a slot, so an export that is still waiting shows status 1 as well.
  SetStatusInMemory(*aExport, 1);
  std::lock_guard lock(fThreadsLock);
  if (fStopping) return;
  // Threads of finished exports are joined here, so the list holds only the running ones and a few ended.
  std::erase_if(fThreads, [](const TExportThread& entry) { return entry.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own reference to the model, which therefore outlives a removal from the
  // collection.
  fThreads.push_back({done, std::jthread([this, aExport, done](std::stop_token stop) {
                        // Linux allows 15 characters and a terminating null in a thread name;
                        // "export-" takes 7 and leaves 8 for the id.
                        pthread_setname_np(pthread_self(),
                                           ("export-" + aExport->GetPropValue("id")).substr(0, 15).c_str());
                        RunExport(stop, aExport);
                        *done = true;
                      })});
}

// Waits until fewer exports run than there are slots and takes one. False means that a stop was
// requested while none was free, and then ReleaseSlot must not be called.
bool TVaskKestroFileExportsCollection::AcquireSlot(std::stop_token aStop) {
  const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get();
  // At least one slot, as with none every export would wait until the stop.
  const unsigned slots = std::max(1u, settings != nullptr ? settings->LongWorkThreads() : 2u);
  std::unique_lock lock(fSlotsLock);
  if (!fSlotFreed.wait(lock, aStop, [&] { return fRunning < slots; })) return false;
  ++fRunning;
  return true;
}

void TVaskKestroFileExportsCollection::ReleaseSlot() {
  {
    std::lock_guard lock(fSlotsLock);
    --fRunning;
  }
  // One freed slot can serve one waiting export, so waking one is enough.
  fSlotFreed.notify_one();
}

void TVaskKestroFileExportsCollection::RecordOutcome(TVaskKestroFileExport& aExport, int aStatus,
                                                     const std::string& aFileName) {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["id"] = aExport.GetPropValue("id");
  state["filename"] = aFileName;
  state["status"] = std::to_string(aStatus);
  state["ts"] = FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", Now());
  const PVaskKestroCommResponse response = ProcessUPDATERequest(state);
  // Throwing leads into RunExport's handler, which removes the file, so no file stays behind that
  // its record does not name.
  if (response->ResponseCode() != 200)
    throw std::runtime_error("The export's state could not be stored: " + response->ResponseContent());
}

void TVaskKestroFileExportsCollection::RunExport(std::stop_token aStop,
                                                 const std::shared_ptr<TVaskKestroFileExport>& aExport) {
  // Copied under the lock for use without it, and declared outside the try because the handler
  // logs them.
  std::string itemID, startDT, endDT;
  {
    std::lock_guard lock(fItemsCS);
    itemID = aExport->ItemID();
    startDT = aExport->StartDT();
    endDT = aExport->EndDT();
  }
  std::filesystem::path path;
  try {
    const auto ids = ParseItemIDs(itemID);
    if (!ids) throw std::runtime_error("The item list is no list of integers");
    std::string placeholders;
    // Three items give ":i0, :i1, :i2", which are bound by the same names below.
    for (std::size_t i = 0; i < ids->size(); ++i) placeholders += (i == 0 ? ":i" : ", :i") + std::to_string(i);
    // A stopped export keeps the status of its row, so it runs again at the next start.
    if (!AcquireSlot(aStop)) return;
    // Gives the slot back on every way out, exceptions included. It is declared before the query
    // and so destroyed after it: the next export starts only once this query is gone.
    struct TSlot {
      TVaskKestroFileExportsCollection& owner;
      ~TSlot() { owner.ReleaseSlot(); }
    } const slot{*this};
    auto query = Database().CreateQuery(TVaskKestroDatabase::TWork::Export);
    // The readings' columns in table order up to f_log_type: f_value_num, worked out from f_value, is no column
    // of the file. In no order: no index gives the items' readings in ascending time, and sorting them all would
    // hold the first row back until every row was read.
    query->SetSQL(
        "SELECT id, f_item_id, f_seq, f_value, f_value_bin, f_unit, f_multiplier, f_offset, f_pulse_width, "
        "f_control, f_alarm, f_alarm_state, f_min, f_max, f_hys, f_ts, f_log_type "
        "FROM t_items_data WHERE f_item_id IN (" +
        placeholders + ") AND f_ts >= :start_dt AND f_ts <= :end_dt");
    for (std::size_t i = 0; i < ids->size(); ++i) query->SetParam("i" + std::to_string(i), std::int64_t{(*ids)[i]});
    query->SetParam("start_dt", startDT);
    query->SetParam("end_dt", endDT);
    query->Open();
    // Checked before a file is created, so an export without readings leaves none and records
    // status 4 with an empty name.
    if (query->Eof()) {
      query.reset();
      RecordOutcome(*aExport, 4, "");
      return;
    }

    std::filesystem::path folder;
    if (const TVaskKestroSettings* settings = TVaskKestroServiceRegistry::Settings.get())
      folder = settings->FileExportPath();
    // An empty folder is not created; the file then goes to the working directory.
    if (!folder.empty()) std::filesystem::create_directories(folder);
    // path stays empty until here, which tells the handler whether there may be a file to remove.
    path = folder / NewExportFileName();
    {
      // Binary mode keeps the CR LF line ends as they are written.
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      if (!file) throw std::runtime_error("Could not create " + path.string());
      for (; !query->Eof(); query->Next()) {
        if (BeforeExportRowForTest) BeforeExportRowForTest(aStop);
        // A stopped export leaves no part of a file behind; its row keeps its status, so it runs again.
        if (aStop.stop_requested()) {
          file.close();
          std::filesystem::remove(path);
          return;
        }
        const std::string line = CsvRow(*query);
        if (!line.empty()) file << line << "\r\n";
      }
      file.close();
      // Closing flushes the rest, and a stream that failed earlier stays failed, so this one check
      // covers every write.
      if (!file) throw std::runtime_error("Could not write " + path.string());
    }
    query.reset();
    const bool written = std::filesystem::exists(path);
    RecordOutcome(*aExport, written ? 2 : 3, written ? path.string() : "");
  } catch (const std::exception& e) {
    std::error_code ignored;
    // The error_code form does not throw, so a failed removal cannot keep the status and the log
    // entry below from being set.
    if (!path.empty()) std::filesystem::remove(path, ignored);
    // Only the memory shows the failure; the row keeps its status and the export is tried again at
    // the next load.
    SetStatusInMemory(*aExport, 3);
    TVaskKestroShortcut::SystemLog("Unexpected exception! Could not export file! " + std::string(e.what()) +
                                       ". ItemID = " + itemID + "; StartDT = " + startDT + "; EndDT = " + endDT,
                                   true, llError);
  }
}
