// The device layer end to end: simulated devices, the real database, the controllers, commands and items
// collections.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "SimDataLog.h"
#include "SimDeviceFarm.h"
#include "TestSupport.h"
#include "devices/Classes.ControllerDataCollector.h"
#include "devices/Classes.DeviceClient.h"
#include "devices/Classes.DeviceSlots.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Collections.Controllers.h"
#include "devices/Controllers.DataExtractor.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Collections.Items.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

namespace {

using testsupport::TestDatabase;
using testsupport::WaitFor;
using namespace std::chrono_literals;

struct LogRows {
  std::mutex lock;
  std::vector<nlohmann::ordered_json> action, system;

  int Count(const std::string& operation, const std::string& controllerID) {
    std::lock_guard guard(lock);
    int n = 0;
    for (const auto& row : action)
      if (row.value("operation", "") == operation && row.value("controller_id", "") == controllerID) ++n;
    return n;
  }
  bool SystemHas(const std::string& text) { return SystemCount(text) > 0; }
  int SystemCount(const std::string& text) {
    std::lock_guard guard(lock);
    int n = 0;
    for (const auto& row : system)
      if (row.dump().find(text) != std::string::npos) ++n;
    return n;
  }
};

class DeviceLayerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new TestDatabase(); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  void SetUp() override {
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(*db));
    auto& settings = *TVaskKestroServiceRegistry::Settings;
    settings.SetDataCollectorBatchPath((fQueue.Path() / "queue").string() + "/");
    settings.SetControllerCMDModelMaxAttempts(3);
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
    // As in the service, readings are stored by the writer only.
    TVaskKestroDeviceSlots::ReadingsWriter.reset(
        std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database));
    TVaskKestroServiceRegistry::ServiceReady = true;
    TVaskKestroShortcut::SetLogRowInserts(
        [this](const nlohmann::ordered_json& row) {
          std::lock_guard guard(fLog.lock);
          fLog.system.push_back(row);
        },
        [this](const nlohmann::ordered_json& row) {
          std::lock_guard guard(fLog.lock);
          fLog.action.push_back(row);
        });
    TVaskKestroController::SetWorkerTiming({5ms, 20ms, 50ms, 2000ms, 20ms});
    for (const char* table : {"t_controller_commands", "t_items_data", "t_items", "t_controllers"})
      Run(std::string("DELETE FROM ") + table);
  }

  void TearDown() override {
    for (auto* collection : TVaskKestroServiceRegistry::Collections) collection->UnsetBindings();
    TVaskKestroServiceRegistry::Collections.clear();
    fControllers.reset();
    TVaskKestroDeviceSlots::ReadingsWriter.reset();
    fCommands.reset();
    fItems.reset();
    fFarm.reset();
    TVaskKestroShortcut::SetLogRowInserts({}, {});
    TVaskKestroServiceRegistry::ServiceReady = false;
    TVaskKestroServiceRegistry::Database.reset();
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }

  // Two unregistered controllers, so that no worker changes anything: 1 Boiler in the Cellar, 2 Pump in the Yard.
  void AddBoilerAndPump() {
    for (const char* controller : {"1, 'Boiler', 'Cellar'", "2, 'Pump', 'Yard'"})
      Run(std::string("INSERT INTO t_controllers (id, f_display_name, f_sys_location, f_name, f_state) VALUES (") +
          controller + ", 'Tavrel', 1)");
  }

  // Items given as "id, controller id, 'uid2'".
  void AddItems(std::initializer_list<const char*> items) {
    for (const char* item : items)
      Run(std::string("INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (") + item + ")");
  }

  // The three collections in the container's order, bound as the container binds them.
  void Start() {
    auto& collections = TVaskKestroServiceRegistry::Collections;
    fItems = TVaskKestroBaseCollection::New<TVaskKestroItemsCollection>();
    collections.push_back(fItems.get());
    fCommands = TVaskKestroBaseCollection::New<TVaskKestroControllerCMDsCollection>();
    collections.push_back(fCommands.get());
    fControllers = TVaskKestroBaseCollection::New<TVaskKestroControllersCollection>();
    collections.push_back(fControllers.get());
    for (auto* collection : TVaskKestroServiceRegistry::Collections) collection->SetBindings();
  }

  TSimDevice& AddDevice(TSimModel model, const std::string& user = "", const std::string& password = "") {
    if (!fFarm) fFarm = std::make_unique<TSimDeviceFarm>();
    TSimDeviceConfig config;
    config.model = model;
    config.username = user;
    config.password = password;
    return fFarm->Add(config);
  }

  // A registered poll-mode controller of the device, polled every second.
  static std::string RegisterPolled(int id, const TSimDevice& device, const std::string& user = "",
                                    const std::string& password = "") {
    Run("INSERT INTO t_controllers (id, f_display_name, f_server, f_address, f_port, f_refresh_interval, "
        "f_update_data, f_state, f_auth_username, f_auth_password) VALUES (" +
        std::to_string(id) + ", 'Device " + std::to_string(id) + "', 1, '" + device.Address() + "', " +
        std::to_string(device.Port()) + ", 1, 1, 0, '" + user + "', '" + password + "')");
    return std::to_string(id);
  }

  std::shared_ptr<TVaskKestroController> Controller(int id) const { return fControllers->FindByID(id); }

  // Controller 1 polls the device once an hour, its worker sleeping longestSleep at most; returns after the
  // first poll.
  void StartPolledHourly(const TSimDevice& device, std::chrono::milliseconds longestSleep) {
    TVaskKestroController::SetWorkerTiming({5ms, 20ms, 50ms, 2000ms, longestSleep});
    RegisterPolled(1, device);
    Run("UPDATE t_controllers SET f_refresh_interval = 3600 WHERE id = 1");
    Start();
    ASSERT_TRUE(WaitFor([&] { return !Controller(1)->GetPropValue("last_connection").empty(); }, 20s));
  }

  PVaskKestroSharedResponse Request(TVaskKestroBaseCollection& collection, TVaskKestroRouterRequestType type,
                                    const std::string& path, const std::string& body = "") {
    const auto request =
        TVaskKestroRouterRequest::Deserialize(path, type, body, {"item", "command", "controller", "test"}, false);
    EXPECT_NE(request, nullptr) << path;
    return collection.ProcessRouterRequest(*request);
  }

  // The "status" of command rows, by id.
  static std::string CommandStatus(const std::string& id) {
    const auto rows = Run("SELECT f_status FROM t_controller_commands WHERE id = " + id);
    return rows.empty() ? "" : rows[0][0];
  }

  std::string NewCommand(const std::string& controllerID, const std::string& cmd) {
    const auto response = Request(*fCommands, rrtPUT, "/command",
                                  nlohmann::ordered_json{{"controller_id", controllerID}, {"cmd", cmd}}.dump());
    EXPECT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
    return nlohmann::ordered_json::parse(response->ResponseContent()).value("id", "");
  }

  static std::vector<std::vector<std::string>> Run(const std::string& sql) {
    auto query = TVaskKestroServiceRegistry::Database->CreateQuery();
    query->SetSQL(sql);
    std::vector<std::vector<std::string>> rows;
    if (sql.rfind("SELECT", 0) != 0) {
      query->Execute();
      return rows;
    }
    query->Open();
    for (; !query->Eof(); query->Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < query->FieldCount(); ++i) row.push_back(query->AsString(i));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static int Count(const std::string& sql) { return std::stoi(Run(sql)[0][0]); }

  // The names of the files in a folder of the data-log queue ("" for the queue itself).
  std::vector<std::string> QueueFiles(const std::string& folder = "") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fQueue.Path() / "queue" / folder, ec))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }

  static TestDatabase* db;
  testsupport::TempDir fQueue;
  LogRows fLog;
  std::unique_ptr<TSimDeviceFarm> fFarm;
  std::unique_ptr<TVaskKestroItemsCollection> fItems;
  std::unique_ptr<TVaskKestroControllerCMDsCollection> fCommands;
  std::unique_ptr<TVaskKestroControllersCollection> fControllers;
};

TestDatabase* DeviceLayerTest::db = nullptr;

TEST_F(DeviceLayerTest, PolledDeviceGoesOnlineStoresReadingsAndGoesOfflineWhenItStops) {
  TSimDevice& device = AddDevice(TSimModel("Tavrel"), "admin", "p&ss:w rd");
  const std::string id = RegisterPolled(1, device, "admin", "p&ss:w rd");
  Start();

  ASSERT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM t_items_data") > 0; }, 20s));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 1"), 28);
  ASSERT_TRUE(WaitFor([&] { return fLog.Count("Controller online", id) == 1; }));
  EXPECT_EQ(device.Counters().authFailures, 0u);

  // Stored in UTC: the newest reading lies within a minute of the UTC clock.
  const auto newest = Run("SELECT MAX(f_ts) FROM t_items_data")[0][0];
  TDateTime stored = 0;
  ASSERT_TRUE(TryParseDBTimestamp(newest, stored)) << newest;
  EXPECT_LT(std::abs(stored - NowUTC()) * 86400.0, 60.0) << newest;

  const auto get = Request(*fControllers, rrtGET, "/controller/id=1");
  ASSERT_EQ(get->ResponseCode(), 200);
  const auto json = nlohmann::ordered_json::parse(get->ResponseContent());
  const auto& controller = json.is_array() ? json.at(0) : json.at("controllers").at(0);
  EXPECT_EQ(controller.at("status"), "0");
  EXPECT_EQ(controller.at("items").size(), 28u);
  EXPECT_NE(controller.at("last_connection"), "-");
  EXPECT_EQ(controller.at("name"), "Tavrel");

  const int offlineBefore = fLog.Count("Controller offline", id);
  device.SetFault(TSimFault::Refused);
  // The row is written right after the status changes.
  ASSERT_TRUE(WaitFor([&] { return fLog.Count("Controller offline", id) == offlineBefore + 1; }, 20s));
  EXPECT_EQ(Controller(1)->GetStatus(), 2);
  EXPECT_TRUE(fLog.SystemHas("Controller Device 1: Error while parsing status xml!"));
  EXPECT_FALSE(fLog.SystemHas("p&ss")) << "credentials must not reach the log";
}

TEST_F(DeviceLayerTest, PollFailuresAreLoggedWithTheReasonTheDeviceGave) {
  TSimDevice& broken = AddDevice(TSimModel("Tavrel"));
  broken.SetFault(TSimFault::Http500);
  RegisterPolled(1, broken);
  TSimDevice& locked = AddDevice(TSimModel("Tavrel"), "admin", "secret");
  RegisterPolled(2, locked, "admin", "wrong");
  Start();
  for (const char* line : {"Controller Device 1: Error while parsing status xml! HTTP/1.1 500 Internal Server Error",
                           "Controller Device 2: Error while parsing status xml! HTTP/1.1 401 Unauthorized"})
    EXPECT_TRUE(WaitFor([&] { return fLog.SystemHas(line); }, 20s)) << line;
}

// The latest value of one of the controller's items.
std::string LatestValue(TVaskKestroBaseCollection& items, const std::string& controllerID, const std::string& uid2) {
  items.CollectionBeginRead();
  std::string value = "<no item>";
  for (int i = 0; i < items.Count(); ++i)
    if (items.Items(i)->GetPropValue("controller_id") == controllerID && items.Items(i)->GetPropValue("uid2") == uid2)
      value = items.Items(i)->GetPropValue("latest_value");
  items.CollectionEndRead();
  return value;
}

// A readings writer whose queue holds one document and is written only when flushed.
void UseHeldReadingsWriter(std::chrono::milliseconds enqueueTimeout) {
  TVaskKestroReadingsWriter::TOptions options;
  options.capacity = 1;
  options.interval = 1h;
  options.enqueueTimeout = enqueueTimeout;
  TVaskKestroDeviceSlots::ReadingsWriter.reset(
      std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, options));
}

// Flushes the writer until the push has been answered: a push that waits for room gets it this way.
int AnswerOf(std::future<int>& push) {
  while (push.wait_for(10ms) != std::future_status::ready) TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  return push.get();
}

// A writer that cannot keep up holds its workers back: nothing is stored around it, and the document that
// waited arrives once the writer catches up.
TEST_F(DeviceLayerTest, AFullReadingsQueueHoldsThePollingBack) {
  UseHeldReadingsWriter(20ms);
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Start();

  ASSERT_TRUE(WaitFor(
      [&] { return fLog.SystemHas("the database is behind; polling waits for the readings to be stored"); }, 20s));
  const std::uint64_t polls = device.Counters().polls;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(device.Counters().polls, polls);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items_data"), 0);

  TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  ASSERT_TRUE(WaitFor([&] { return device.Counters().polls > polls; }, 5s));
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  const int stored = Count("SELECT COUNT(*) FROM t_items_data");
  EXPECT_GE(stored, 2 * 28);
  EXPECT_EQ(stored % 28, 0);

  // This writer drains only when asked: it is asked until the worker, perhaps waiting again, has ended.
  std::atomic<bool> ended = false;
  std::thread drain([&] {
    while (!ended) {
      TVaskKestroDeviceSlots::ReadingsWriter->Flush();
      std::this_thread::sleep_for(10ms);
    }
  });
  for (auto* collection : TVaskKestroServiceRegistry::Collections) collection->UnsetBindings();
  TVaskKestroServiceRegistry::Collections.clear();
  fControllers.reset();
  ended = true;
  drain.join();
}

TEST_F(DeviceLayerTest, LivePollsShowTheLatestValuesButStoreNothingAndEnd) {
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Run("UPDATE t_controllers SET f_refresh_interval = 3600 WHERE id = 1");
  Start();
  ASSERT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM t_items_data") > 0; }, 20s));
  // The first poll has ended: the last contact is set after the record was written.
  ASSERT_TRUE(WaitFor([&] { return !Controller(1)->GetPropValue("last_connection").empty(); }));
  ASSERT_EQ(Run("SELECT f_update_data FROM t_controllers")[0][0], "0");
  const int stored = Count("SELECT COUNT(*) FROM t_items_data");
  EXPECT_EQ(LatestValue(*fItems, "1", "R1"), "OFF");
  // A live poll must not write the record, not even the flag that asks for the device information.
  Run("UPDATE t_controllers SET f_update_data = 1");
  Controller(1)->SetPropValue("update_data", "1");
  const std::string lastConnection = Controller(1)->GetPropValue("last_connection");

  device.ApplyCommand("ron=1");
  const auto polls = device.Counters().polls;
  Controller(1)->SetLive(true);
  ASSERT_TRUE(WaitFor([&] { return LatestValue(*fItems, "1", "R1") == "ON"; }));
  ASSERT_TRUE(WaitFor([&] { return !Controller(1)->Live(); }));
  EXPECT_GE(device.Counters().polls, polls + 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items_data"), stored);
  EXPECT_EQ(Run("SELECT f_update_data FROM t_controllers")[0][0], "1");
  EXPECT_EQ(Controller(1)->GetPropValue("last_connection"), lastConnection);
}

TEST_F(DeviceLayerTest, AnUnreadableDocumentIsReportedWithoutCountingAnAttempt) {
  TSimDevice& device = AddDevice(TSimModel("Sorvan"));
  RegisterPolled(1, device);
  // Long enough that the age of the last contact alone does not make it late meanwhile.
  Run("UPDATE t_controllers SET f_refresh_interval = 5 WHERE id = 1");
  Start();
  ASSERT_TRUE(WaitFor([&] { return Controller(1)->GetStatus() == 0; }, 20s));
  device.SetFault(TSimFault::Html);
  ASSERT_TRUE(WaitFor([&] { return fLog.SystemHas("Controller Device 1: Can't extract data! Invalid XML!"); }, 20s));
  EXPECT_TRUE(fLog.SystemHas("Controller Device 1: Error while creating data extractor!"));
  EXPECT_EQ(Controller(1)->ConnectAttempts(), 0);
}

// A device that answers far more than any status document is a failed poll: nothing of it is kept.
TEST_F(DeviceLayerTest, AnAnswerBeyondTheLimitIsAFailedPoll) {
  TSimDevice& device = AddDevice(TSimModel("Sorvan"));
  RegisterPolled(1, device);
  Start();
  ASSERT_TRUE(WaitFor([&] { return Controller(1)->GetStatus() == 0; }, 20s));
  device.SetFault(TSimFault::Huge);
  ASSERT_TRUE(WaitFor(
      [&] {
        return fLog.SystemHas("Controller Device 1: Error while parsing status xml! The answer is larger than " +
                              std::to_string(DeviceReplyLimit) + " bytes");
      },
      20s));
  EXPECT_GE(Controller(1)->ConnectAttempts(), 1);
}

TEST_F(DeviceLayerTest, DebugSettingsKeepUnreadableDocumentsAndTraceEveryPoll) {
  testsupport::TempDir data;
  testsupport::ScopedEnv dataFolder("KORVANE_DATA", data.Str());
  auto& settings = *TVaskKestroServiceRegistry::Settings;
  settings.SetDbgCollectBadStatusXMLs(true);
  settings.SetDbgLogControllerConnections(true);
  TSimDevice& device = AddDevice(TSimModel("Sorvan"));
  RegisterPolled(1, device);
  Run("UPDATE t_controllers SET f_refresh_interval = 5 WHERE id = 1");
  Start();
  // The last line of a poll, once one has succeeded.
  ASSERT_TRUE(WaitFor(
      [&] {
        return fLog.SystemHas("[debug] PROCESSING SUCCEEDED: -1- Device 1") &&
               fLog.SystemHas("[debug] STOP PROCESSING: -1- Device 1");
      },
      20s));
  for (const char* step : {"START PROCESSING", "TRYING TO CONNECT", "CONNECTED"})
    EXPECT_TRUE(fLog.SystemHas(std::string("[debug] ") + step + ": -1- Device 1")) << step;

  device.SetFault(TSimFault::Html);
  ASSERT_TRUE(WaitFor([&] { return fLog.SystemHas("Can't extract data! Invalid XML! file name: _bad_"); }, 20s));
  // The document is kept under the name the line gives: "_bad_" and 32 hexadecimal digits.
  std::string line;
  {
    std::lock_guard guard(fLog.lock);
    for (const auto& row : fLog.system)
      if (const std::string text = row["text"]; text.find("file name: _bad_") != std::string::npos) line = text;
  }
  const std::string name = line.substr(line.find("_bad_"));
  EXPECT_TRUE(std::regex_match(name, std::regex("_bad_[0-9a-f]{32}"))) << name;
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.Path()))
    if (entry.path().filename() == name) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << name;
  std::ifstream file(kept[0], std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(contents.find("<html"), std::string::npos) << contents.substr(0, 200);
}

TEST_F(DeviceLayerTest, EveryModelIsPolledSideBySide) {
  std::vector<TSimDevice*> devices;
  for (TSimModel model : AllSimModels) {
    devices.push_back(&AddDevice(model));
    RegisterPolled(static_cast<int>(devices.size()), *devices.back());
  }
  Start();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const int id = static_cast<int>(i + 1);
    const std::string model(SimModelName(devices[i]->Model()));
    ASSERT_TRUE(WaitFor([&] { return Controller(id)->GetStatus() == 0 && Controller(id)->ItemCount() > 0; }, 30s))
        << model;
    EXPECT_EQ(Controller(id)->Name().rfind(model, 0), 0u) << Controller(id)->Name();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items WHERE f_controller_id = " + std::to_string(id)),
              Controller(id)->ItemCount())
        << model;
  }
}

TEST_F(DeviceLayerTest, DeleteStopsThePollingAndRemovesTheController) {
  TSimDevice& deleted = AddDevice(TSimModel("Tavrel"));
  TSimDevice& kept = AddDevice(TSimModel("Sorvan"));
  RegisterPolled(1, deleted);
  RegisterPolled(2, kept);
  Start();
  ASSERT_TRUE(WaitFor([&] { return deleted.Counters().polls > 0; }, 20s));

  EXPECT_EQ(Request(*fControllers, rrtDELETE, "/controller")->ResponseCode(), 400);
  EXPECT_EQ(Request(*fControllers, rrtDELETE, "/controller/id=99")->ResponseCode(), 404);
  ASSERT_EQ(Request(*fControllers, rrtDELETE, "/controller/id=1")->ResponseCode(), 200);
  EXPECT_EQ(Controller(1), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controllers WHERE id = 1"), 0);
  fItems->CollectionBeginRead();
  for (int i = 0; i < fItems->Count(); ++i) EXPECT_NE(fItems->Items(i)->GetPropValue("controller_id"), "1");
  fItems->CollectionEndRead();

  const auto polls = deleted.Counters().polls;
  const auto keptPolls = kept.Counters().polls;
  ASSERT_TRUE(WaitFor([&] { return kept.Counters().polls >= keptPolls + 2; }, 20s));
  EXPECT_EQ(deleted.Counters().polls, polls);
}

TEST_F(DeviceLayerTest, RelayCommandReachesPolledDeviceAtOnceAndIsVerified) {
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Start();
  // Commands are translated with the model name the commands collection learns from the controller's update.
  ASSERT_TRUE(WaitFor([&] { return fCommands->ControllerModelName(1) == "Tavrel"; }, 20s));

  const std::string cmd = NewCommand("1", "r2=1");
  // Sent and verified on the thread that created it.
  EXPECT_EQ(device.Relay(2), TSimRelay::On);
  EXPECT_EQ(CommandStatus(cmd), "2");
  EXPECT_EQ(Controller(1)->CommandsList().size(), 0u);
}

TEST_F(DeviceLayerTest, CommandsThatNeverTakeEffectFailAfterTheConfiguredAttempts) {
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Start();
  // Commands are translated with the model name the commands collection learns from the controller's update.
  ASSERT_TRUE(WaitFor([&] { return fCommands->ControllerModelName(1) == "Tavrel"; }, 20s));
  device.SetFault(TSimFault::Html);

  const std::string cmd = NewCommand("1", "r1=1");
  EXPECT_EQ(CommandStatus(cmd), "5");
  ASSERT_TRUE(WaitFor([&] { return CommandStatus(cmd) == "3"; }, 20s));
  EXPECT_EQ(Run("SELECT f_attempts FROM t_controller_commands WHERE id = " + cmd)[0][0], "3");
}

// While the database is known to be away, a command's statuses are not tried (no thread waits for them): they wait
// in memory, in order, and are stored once it answers, so that the row ends as the command did meanwhile.
TEST_F(DeviceLayerTest, CommandStatusesWaitWhileTheDatabaseIsAwayAndAreStoredOnceItAnswers) {
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Start();
  ASSERT_TRUE(WaitFor([&] { return fCommands->ControllerModelName(1) == "Tavrel"; }, 20s));
  device.SetFault(TSimFault::Html);
  // No reading on its way any more: a batch stored while the database is told away would tell it back.
  const std::uint64_t polls = device.Counters().polls;
  ASSERT_TRUE(WaitFor([&] { return device.Counters().polls >= polls + 2; }, 20s));
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();

  std::string cmd;
  {
    // Away for as long as this block runs, however slowly it runs (one telling lasts a few seconds only).
    TVaskKestroServiceRegistry::Database->TellUnavailable();
    std::jthread away([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        TVaskKestroServiceRegistry::Database->TellUnavailable();
        std::this_thread::sleep_for(50ms);
      }
    });
    cmd = NewCommand("1", "r1=1");
    // Its command request failed at once (status 5); the row still says what its creation wrote.
    const auto held = Request(*fCommands, rrtGET, "/command/id=" + cmd);
    EXPECT_EQ(nlohmann::ordered_json::parse(held->ResponseContent()).at(0).value("status", ""), "5");
    EXPECT_EQ(CommandStatus(cmd), "0");
    EXPECT_TRUE(fLog.SystemHas("command statuses are stored once it is back"));
  }

  // The polls meanwhile fail it twice more; the last status reaches the row.
  ASSERT_TRUE(WaitFor([&] { return CommandStatus(cmd) == "3"; }, 20s));
  EXPECT_EQ(Run("SELECT f_attempts FROM t_controller_commands WHERE id = " + cmd)[0][0], "3");
}

TEST_F(DeviceLayerTest, TheNewestOfTwoCommandsForOneRelayWinsAlsoAfterARestart) {
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Run("UPDATE t_controllers SET f_name = 'Tavrel' WHERE id = 1");  // known from an earlier run
  // Loaded newest first: the older one must not win for coming first.
  Run("INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status) VALUES (20, 1, 'r3=1', 0)");
  Run("INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status) VALUES (21, 1, 'r3=0', 0)");
  device.ApplyCommand("ron=4");
  Start();
  ASSERT_TRUE(WaitFor([&] { return CommandStatus("21") == "2"; }, 20s));
  EXPECT_EQ(CommandStatus("20"), "7");
  EXPECT_EQ(device.Relay(3), TSimRelay::Off);
}

TEST_F(DeviceLayerTest, PushingDeviceIsListedThenAnsweredWithItsCommandsOnceRegistered) {
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Start();
  auto push = [&] {
    std::istringstream body(device.StatusDocument());
    return fControllers->ProcessControllerStatusInput(body);
  };

  EXPECT_EQ(push(), nullptr);
  EXPECT_EQ(push(), nullptr);
  const auto rows = Run("SELECT id, f_server, f_state, f_display_name, f_uid FROM t_controllers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[0][2], "1");
  EXPECT_EQ(rows[0][3], "");
  EXPECT_EQ(rows[0][4], device.Uid());
  const std::string id = rows[0][0];

  // Registering is an update, after which the device is asked for its period once.
  const auto update =
      Request(*fControllers, rrtPUT, "/controller",
              nlohmann::ordered_json{{"id", id}, {"state", "0"}, {"display_name", "Boiler"}, {"refresh_interval", "90"}}
                  .dump());
  ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
  auto reply = push();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ResponseCode(), 200);
  EXPECT_EQ(reply->ResponseContent(), "set pper=90");
  device.ApplyCommand("pper=90");

  const std::string cmd = NewCommand(id, "r1=1");
  EXPECT_EQ(CommandStatus(cmd), "1");
  reply = push();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ResponseContent(), "set ron=1");
  device.ApplyCommand("ron=1");
  reply = push();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ResponseContent(), "set FIN");
  EXPECT_EQ(CommandStatus(cmd), "2");

  // Two commands for one relay between two pushes: the newer replaces the older at once, and is verified
  // against the next document before it would be sent (the relay is off already).
  const std::string on = NewCommand(id, "r2=1");
  const std::string off = NewCommand(id, "r2=0");
  EXPECT_EQ(CommandStatus(on), "7");
  EXPECT_EQ(CommandStatus(off), "1");
  reply = push();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->ResponseContent(), "set FIN");
  EXPECT_EQ(CommandStatus(off), "2");

  std::istringstream garbage("<Monitor><broken>");
  EXPECT_EQ(fControllers->ProcessControllerStatusInput(garbage)->ResponseCode(), 400);
  std::istringstream anonymous("<?xml version=\"1.0\"?><Other/>");
  EXPECT_EQ(fControllers->ProcessControllerStatusInput(anonymous)->ResponseCode(), 400);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controllers"), 1);
}

// Devices push again when an answer is late: copies of one document arriving together still list the device once.
TEST_F(DeviceLayerTest, SimultaneousPushesOfAnUnlistedDeviceListItOnce) {
  Start();
  constexpr int Rounds = 10;
  constexpr int Pushes = 4;
  for (int round = 0; round < Rounds; ++round) {
    TSimDevice& device = AddDevice(TSimModel("Ulmera"));
    const std::string document = device.StatusDocument();
    std::latch start(Pushes);
    std::atomic<int> answered = 0;
    std::vector<std::thread> pushes;
    for (int i = 0; i < Pushes; ++i)
      pushes.emplace_back([&] {
        std::istringstream body(document);
        start.arrive_and_wait();
        if (fControllers->ProcessControllerStatusInput(body) != nullptr) ++answered;
      });
    for (auto& push : pushes) push.join();
    EXPECT_EQ(answered, 0) << "an unregistered device gets the server's default reply";
    ASSERT_EQ(Count("SELECT COUNT(*) FROM t_controllers WHERE f_uid = '" + device.Uid() + "'"), 1) << "round " << round;
  }
  EXPECT_EQ(fControllers->Count(), Rounds);
}

// A push answered with its status code; -1 for the server's default reply.
int PushCode(TVaskKestroControllersCollection& controllers, const std::string& document) {
  std::istringstream body(document);
  const auto reply = controllers.ProcessControllerStatusInput(body);
  return reply ? reply->ResponseCode() : -1;
}

// The device is told to send again later (503) rather than holding one of the service's connections while the
// database is behind; once the readings are stored it is answered as before.
TEST_F(DeviceLayerTest, APushIsRefusedWhileTheReadingsQueueStaysFull) {
  UseHeldReadingsWriter(300ms);
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state) VALUES (3, 'Boiler', '" + device.Uid() +
      "', 0, 0)");
  Start();
  auto& writer = *TVaskKestroDeviceSlots::ReadingsWriter;
  ASSERT_EQ(PushCode(*fControllers, device.StatusDocument()), 200);
  writer.Flush();
  const int perDocument = Count("SELECT COUNT(*) FROM t_items_data");
  ASSERT_GT(perDocument, 0);
  ASSERT_EQ(PushCode(*fControllers, device.StatusDocument()), 200);  // the queue is full now

  auto refused = std::async(std::launch::async, [&] { return PushCode(*fControllers, device.StatusDocument()); });
  const bool answered = refused.wait_for(5s) == std::future_status::ready;
  const int code = AnswerOf(refused);
  EXPECT_TRUE(answered) << "the push waited for room in the readings queue without end";
  EXPECT_EQ(code, 503);

  writer.Flush();
  EXPECT_EQ(PushCode(*fControllers, device.StatusDocument()), 200);
  writer.Flush();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items_data"), (answered ? 3 : 4) * perDocument);
}

// The items of a controller that have no latest value yet.
int ItemsWithoutLatestValue(TVaskKestroBaseCollection& items, const std::string& controllerID) {
  const auto lock = items.CollectionReadLock();
  int n = 0;
  for (int i = 0; i < items.Count(); ++i)
    if (items.Items(i)->GetPropValue("controller_id") == controllerID &&
        items.Items(i)->GetPropValue("latest_ts").empty())
      ++n;
  return n;
}

// The first status check of a controller finds no contact yet and calls it offline, which empties its items'
// latest values. A pushed document that is being processed meanwhile must keep its values, and the controller
// must not be called offline after it has been reached.
TEST_F(DeviceLayerTest, TheStatusCheckWaitsForTheDocumentInProcessing) {
  UseHeldReadingsWriter(10s);
  auto& writer = *TVaskKestroDeviceSlots::ReadingsWriter;
  // Full: the push waits for room once its latest values are set.
  ASSERT_TRUE(writer.Enqueue({TVaskKestroReadingsWriter::TRow(writer.Statement().props.size())}));
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  const std::string document = device.StatusDocument();
  const std::size_t records =
      TVaskKestroControllerDataExtractor(*TVaskKestroServiceRegistry::ModelPropsDirectory, document, "",
                                         TVaskKestroControllerDataExtractor::dtestXML)
          .Items()
          .size();
  ASSERT_GT(records, 0u);
  // Not registered yet: its worker has not checked the status.
  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state) VALUES (4, 'Boiler', '" + device.Uid() +
      "', 0, 1)");
  Start();
  const auto controller = Controller(4);

  std::future<int> push;
  {
    const auto paused = controller->DataCollector().Pause();
    controller->SetPropValue("state", "0");
    push = std::async(std::launch::async, [&] { return PushCode(*fControllers, document); });
    ASSERT_TRUE(WaitFor([&] {
      return controller->ItemCount() == static_cast<int>(records) && ItemsWithoutLatestValue(*fItems, "4") == 0;
    })) << "the push has not set the latest values";
  }
  // The worker's first cycle checks the status now, while the document waits for the readings queue.
  WaitFor([&] { return controller->GetStatus() == 2; }, 1s);
  EXPECT_EQ(AnswerOf(push), 200);
  ASSERT_TRUE(WaitFor([&] { return controller->GetStatus() == 0; }));
  EXPECT_EQ(ItemsWithoutLatestValue(*fItems, "4"), 0);
  EXPECT_EQ(fLog.Count("Controller offline", "4"), 0);
  EXPECT_EQ(fLog.Count("Controller online", "4"), 1);
}

// The service never asks a device for a period of zero itself; a user's period goes as the model writes it.
TEST_F(DeviceLayerTest, PeriodsUnderAMinuteAreAskedOfAWexalOnlyByAUser) {
  TSimDevice& device = AddDevice(TSimModel("Wexal"));
  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state) VALUES (3, 'Tank', '" + device.Uid() +
      "', 0, 0)");
  Start();
  auto push = [&] {
    std::istringstream body(device.StatusDocument());
    const auto reply = fControllers->ProcessControllerStatusInput(body);
    return reply == nullptr ? std::string("<none>") : reply->ResponseContent();
  };
  const auto setInterval = [&](const char* seconds) {
    const auto update = Request(*fControllers, rrtPUT, "/controller",
                                nlohmann::ordered_json{{"id", "3"}, {"refresh_interval", seconds}}.dump());
    ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
  };

  // Without an interval of its own the controller wants a period of a second: zero minutes.
  EXPECT_EQ(push(), "set FIN");
  setInterval("120");
  EXPECT_EQ(push(), "set pp=2");
  device.ApplyCommand("pp=2");
  EXPECT_EQ(push(), "set FIN");
  setInterval("30");
  EXPECT_EQ(push(), "set FIN");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controller_commands"), 1);

  const std::string user = NewCommand("3", "pp=30");
  EXPECT_EQ(CommandStatus(user), "1");
  EXPECT_EQ(push(), "set pp=0");
}

// One Ulmera log line with a channel value and aFields fields, of today: a 24-channel firmware writes 79.
std::string UlmeraLogLine(int aFields) {
  std::string line = "1;" + FormatDateTime("dd.mm.yyyy,hh:nn:ss", Now()) + ";time;21.5";
  for (int field = 4; field < aFields; ++field) line += field + 1 == aFields ? ";0" : ";";
  return line + "\r\n";
}

TEST_F(DeviceLayerTest, UploadedDataLogsAreQueuedUnderTheirControllersID) {
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_uid, f_server, f_state) VALUES (5, 'Logger', "
      "'Ulmera', '" +
      device.Uid() + "', 0, 0)");
  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state) VALUES (6, 'New', 'AA:BB', 0, 1)");
  Start();
  std::string target = device.Uid();
  std::erase(target, ':');
  const std::string log = UlmeraLogLine(79) + "EOF";

  struct Case {
    std::string target, body;
    int code;
    std::string refusal;  // what the answer and the log say of a log that cannot be imported
  };
  const std::vector<Case> cases = {
      {target, log, 200, ""},
      {LowerCaseAscii(target), log.substr(0, log.size() - 3) + "eof", 200, ""},  // same second: both kept
      {device.Uid(), log, 404, ""},                                              // still with colons
      {"AABB", log, 404, ""},                                                    // not registered
      {"0000", log, 404, ""},
      {target, "EO", 400, ""},
      {target, log + "\r\n", 400, ""},
      // Lines of a firmware with 16 channels instead of 24.
      {target, UlmeraLogLine(55) + "EOF", 400,
       "no line of it has the fields and the time of a data line of a Ulmera log"},
      {target, "type;units\r\n1;2\r\nEOF", 400,
       "no line of it has the fields and the time of a data line of a Ulmera log"},
  };
  for (const auto& c : cases) {
    std::istringstream body(c.body);
    const auto answer = fControllers->ProcessControllerStatusInput(body, c.target);
    EXPECT_EQ(answer->ResponseCode(), c.code) << c.target;
    EXPECT_EQ(answer->ResponseContent(), c.refusal) << c.target;
    if (!c.refusal.empty()) {
      EXPECT_TRUE(fLog.SystemHas("Controller [5] Logger - Data log refused, kept as bad/5_"));
      EXPECT_TRUE(fLog.SystemHas(c.refusal + "!"));
    }
  }
  // The refused logs are kept in "bad" at once; both accepted uploads are queued under controller 5, and its
  // worker then takes them (it has no items yet, so they end in "bad" too).
  ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty() && QueueFiles("bad").size() == 4; }))
      << QueueFiles().size() << " queued, " << QueueFiles("bad").size() << " bad";
  for (const auto& name : QueueFiles("bad")) EXPECT_TRUE(name.starts_with("5_") && name.ends_with(".csv")) << name;
  EXPECT_TRUE(fLog.SystemHas("Process Queued Data: No active items"));
}

TEST_F(DeviceLayerTest, LoadedControllersHoldTheirOwnItemsAndOpenCommands) {
  // Ids 1, 2 and 12: an id matches whole. Unregistered, so that no worker changes anything.
  for (const char* id : {"1", "2", "12"})
    Run(std::string("INSERT INTO t_controllers (id, f_display_name, f_name, f_state) VALUES (") + id +
        ", 'Device', 'Tavrel', 1)");
  AddItems({"100, 1, 'a'", "101, 12, 'b'", "102, 1, 'c'", "103, 2, 'd'"});
  // Statuses: 0 new and 5 retry are open, 1 sent and 2 done are not.
  for (const char* command :
       {"10, 1, 'r1=1', 0", "11, 1, 'r2=1', 1", "12, 12, 'r1=0', 5", "13, 2, 'r1=1', 2", "14, 12, 'r2=0', 0"})
    Run(std::string("INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status) VALUES (") + command +
        ")");
  Start();

  const auto relations = [&](int id) {
    std::map<std::string, std::int32_t> items;
    Controller(id)->GetItemsMapUID2ToID(items, false);
    std::vector<std::string> commands;
    std::lock_guard lock(Controller(id)->CMDsCS());
    for (const auto* cmd : Controller(id)->CommandsList()) commands.push_back(cmd->GetPropValue("id"));
    std::sort(commands.begin(), commands.end());
    return std::make_pair(items, commands);
  };
  using Items = std::map<std::string, std::int32_t>;
  using Commands = std::vector<std::string>;
  const std::map<int, std::pair<Items, Commands>> expected = {
      {1, {Items{{"a", 100}, {"c", 102}}, Commands{"10"}}},
      {2, {Items{{"d", 103}}, Commands{}}},
      {12, {Items{{"b", 101}}, Commands{"12", "14"}}},
  };
  for (const auto& [id, relation] : expected) {
    EXPECT_EQ(relations(id), relation) << "controller " << id << " as loaded";
    // Loading one controller on its own walks the collections: the same result.
    Controller(id)->LoadRelations();
    EXPECT_EQ(relations(id), relation) << "controller " << id << " loaded alone";
  }
}

// A registered push-mode controller of the device.
std::string RegisterPushing(int id, const TSimDevice& device) {
  auto query = TVaskKestroServiceRegistry::Database->CreateQuery();
  query->SetSQL(
      "INSERT INTO t_controllers (id, f_display_name, f_server, f_uid, f_refresh_interval, f_update_data, f_state) "
      "VALUES (:id, :name, 0, :uid, 60, 1, 0)");
  query->SetParam("id", std::to_string(id));
  query->SetParam("name", "Device " + std::to_string(id));
  query->SetParam("uid", device.Uid());
  query->Execute();
  return std::to_string(id);
}

// The ids of the items that a controller lists, and of those in the items collection that name it.
std::set<std::int32_t> ListedItems(TVaskKestroController& controller) {
  std::map<std::string, std::int32_t> items;
  controller.GetItemsMapUID2ToID(items, false);
  std::set<std::int32_t> ids;
  for (const auto& [uid2, id] : items) ids.insert(id);
  return ids;
}

std::set<std::int32_t> ItemsNaming(TVaskKestroBaseCollection& items, const std::string& controllerID) {
  const auto lock = items.CollectionReadLock();
  std::set<std::int32_t> ids;
  for (int i = 0; i < items.Count(); ++i)
    if (items.Items(i)->GetPropValue("controller_id") == controllerID) ids.insert(ItemID(*items.Items(i)));
  return ids;
}

// Users delete items and move them between controllers while the devices push documents that create them
// again and readers serve both resources. Nothing may wait for ever; afterwards every controller lists
// exactly the items that name it.
TEST_F(DeviceLayerTest, DeletingAndMovingItemsWhileDevicesCreateThemNeverHangs) {
  TSimDevice& first = AddDevice(TSimModel("Ulmera"));
  TSimDevice& second = AddDevice(TSimModel("Tavrel"));
  RegisterPushing(1, first);
  RegisterPushing(2, second);
  Start();

  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::atomic<int> deletions{0}, moves{0}, pushes{0};
  const auto loop = [&](auto body) {
    return std::jthread([&, body] {
      while (!stop) body();
      ++finished;
    });
  };
  const auto push = [&](TSimDevice& device) {
    std::istringstream document(device.StatusDocument());
    fControllers->ProcessControllerStatusInput(document);
    ++pushes;
  };
  std::vector<std::jthread> threads;
  threads.push_back(loop([&] { push(first); }));
  threads.push_back(loop([&] { push(second); }));
  threads.push_back(loop([&] {
    for (const std::string owner : {"1", "2"})
      for (const auto id : ItemsNaming(*fItems, owner))
        if (Request(*fItems, rrtDELETE, "/item/id=" + std::to_string(id))->ResponseCode() == 200) ++deletions;
  }));
  threads.push_back(loop([&] {
    for (const auto& [from, to] : {std::pair{"1", "2"}, std::pair{"2", "1"}})
      for (const auto id : ItemsNaming(*fItems, from)) {
        const auto body = nlohmann::ordered_json{{"id", std::to_string(id)}, {"controller_id", to}};
        if (Request(*fItems, rrtPUT, "/item", body.dump())->ResponseCode() == 200) ++moves;
      }
  }));
  threads.push_back(loop([&] {
    Request(*fControllers, rrtGET, "/controller");
    Request(*fItems, rrtGET, "/item");
  }));

  std::this_thread::sleep_for(4s);
  stop = true;
  if (!WaitFor([&] { return finished == static_cast<int>(threads.size()); }, 30s)) {
    // The threads wait on each other's locks: they can be neither joined nor left behind.
    ADD_FAILURE() << "deadlock: " << finished << " of " << threads.size() << " threads ended";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  threads.clear();
  EXPECT_GT(deletions, 0);
  EXPECT_GT(moves, 0);
  EXPECT_GT(pushes, 0);
  for (const int id : {1, 2})
    EXPECT_EQ(ListedItems(*Controller(id)), ItemsNaming(*fItems, std::to_string(id))) << "controller " << id;
  EXPECT_EQ(Request(*fControllers, rrtGET, "/controller")->ResponseCode(), 200);
}

// A controller deleted while its device pushes: its row meets the pushes' updates and its items the readings
// being stored. The deletion succeeds every time, and no reading is left whose item is gone.
TEST_F(DeviceLayerTest, DeletingAControllerWhileItsDevicePushesSucceedsAndLeavesNoReadingBehind) {
  TVaskKestroReadingsWriter::TOptions options;
  options.interval = 5ms;  // batches open most of the time, as under many devices
  TVaskKestroDeviceSlots::ReadingsWriter.reset(
      std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, options));
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Start();
  // Two connections of the device, each pushing every 20 ms.
  std::vector<std::jthread> pushes;
  for (int i = 0; i < 2; ++i)
    pushes.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        PushCode(*fControllers, device.StatusDocument());
        std::this_thread::sleep_for(20ms);
      }
    });

  constexpr int Rounds = 12;
  for (int round = 0; round < Rounds; ++round) {
    // The pushes list the device anew after each deletion; registered, it stores readings.
    std::string id;
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto rows = Run("SELECT id FROM t_controllers WHERE f_uid = '" + device.Uid() + "'");
          if (!rows.empty()) id = rows[0][0];
          return !rows.empty() && Controller(std::stoi(id)) != nullptr;
        },
        20s))
        << "round " << round;
    const auto update =
        Request(*fControllers, rrtPUT, "/controller", nlohmann::ordered_json{{"id", id}, {"state", "0"}}.dump());
    ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
    ASSERT_TRUE(WaitFor(
        [&] {
          return Count(
                     "SELECT COUNT(*) FROM t_items_data d JOIN t_items i ON i.id = d.f_item_id "
                     "WHERE i.f_controller_id = " +
                     id) > 0;
        },
        20s))
        << "round " << round;
    const auto deletion = Request(*fControllers, rrtDELETE, "/controller/id=" + id);
    ASSERT_EQ(deletion->ResponseCode(), 200) << "round " << round << ": " << deletion->ResponseContent();
  }
  pushes.clear();
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items_data d WHERE NOT EXISTS "
                  "(SELECT 1 FROM t_items i WHERE i.id = d.f_item_id)"),
            0);
}

// An item moved to another controller leaves the first one's list and joins the second's, taking on its
// name and location; deleted afterwards, it is in no list, and the controllers are served as before.
TEST_F(DeviceLayerTest, AMovedItemChangesListsAndLeavesThemWhenDeleted) {
  AddBoilerAndPump();
  AddItems({"100, 1, 'a'", "101, 1, 'b'", "102, 2, 'c'"});
  Start();

  const auto moved = Request(*fItems, rrtPUT, "/item", R"({"id":"100","controller_id":"2"})");
  ASSERT_EQ(moved->ResponseCode(), 200) << moved->ResponseContent();
  EXPECT_EQ(ListedItems(*Controller(1)), (std::set<std::int32_t>{101}));
  EXPECT_EQ(ListedItems(*Controller(2)), (std::set<std::int32_t>{100, 102}));
  const auto item = nlohmann::ordered_json::parse(Request(*fItems, rrtGET, "/item/id=100")->ResponseContent()).at(0);
  EXPECT_EQ(item.at("controller_name"), "Pump");
  EXPECT_EQ(item.at("location"), "Yard");

  ASSERT_EQ(Request(*fItems, rrtDELETE, "/item/id=100")->ResponseCode(), 200);
  EXPECT_EQ(ListedItems(*Controller(1)), (std::set<std::int32_t>{101}));
  EXPECT_EQ(ListedItems(*Controller(2)), (std::set<std::int32_t>{102}));
  const auto get = Request(*fControllers, rrtGET, "/controller");
  ASSERT_EQ(get->ResponseCode(), 200);
  for (const auto& controller : nlohmann::ordered_json::parse(get->ResponseContent()))
    EXPECT_EQ(controller.at("items").size(), 1u) << controller.dump();
}

// Everything a refused update could have touched: the table, the items in memory, the answers served from
// memory and from the cache (which also reads the filter index), the controllers' lists and key indexes.
struct ItemsState {
  std::vector<std::vector<std::string>> table;
  std::string memory;
  std::vector<std::string> served;
  std::set<std::int32_t> first, second;
  bool indexed = false;
  bool operator==(const ItemsState&) const = default;
};

// Refused updates of an item: a member without a text value, a body without any stored member, values the
// table will not take. Each leaves everything as it was, and the item then moves and is deleted as usual.
TEST_F(DeviceLayerTest, ARefusedItemUpdateChangesNothing) {
  TVaskKestroServiceRegistry::Settings->SetCacheActive(true);
  AddBoilerAndPump();
  AddItems({"100, 1, 'a'", "101, 1, 'b'", "102, 2, 'c'"});
  Start();

  const auto state = [&] {
    ItemsState s;
    s.table = Run("SELECT id, f_controller_id, f_uid2, f_description FROM t_items ORDER BY id");
    s.memory = fItems->Serialize(0);
    for (const bool cached : {false, true}) {
      TVaskKestroServiceRegistry::Settings->SetCacheActive(cached);
      for (const char* path : {"/item", "/item/controller_id=1", "/item/controller_id=2", "/item/uid2=a"})
        s.served.push_back(Request(*fItems, rrtGET, path)->ResponseContent());
      s.served.push_back(Request(*fControllers, rrtGET, "/controller")->ResponseContent());
    }
    s.first = ListedItems(*Controller(1));
    s.second = ListedItems(*Controller(2));
    s.indexed = Controller(1)->ItemsIndexedForTest() && Controller(2)->ItemsIndexedForTest();
    return s;
  };
  const ItemsState before = state();
  struct Refused {
    std::string body;
    int code;
    std::string message;  // part of the answer
  };
  const std::vector<Refused> refused = {
      {R"({"id":"100","controller_id":"2","location":null})", 400, "null has no text value"},
      {R"({"id":"100","uid2":"z","description":["x"]})", 400, "array has no text value"},
      {R"({"id":"100","controller_id":"2","":"x"})", 400, "empty key"},
      {R"({"id":"100","controller_name":"X","latest_value":"5"})", 400, "Nothing to update"},
      {R"({"id":"100","note":"x"})", 400, "Nothing to update"},
      {R"({"id":"100","controller_id":"x","uid2":"z"})", 400, ""},
      {R"({"id":"100","controller_id":"77"})", 400, ""},
      {R"({"id":"100","uid2":"b","description":"dup"})", 409, ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.body);
    const auto response = Request(*fItems, rrtPUT, "/item", c.body);
    EXPECT_EQ(response->ResponseCode(), c.code);
    EXPECT_NE(response->ResponseContent().find(c.message), std::string::npos) << response->ResponseContent();
    EXPECT_EQ(state(), before);
  }

  // An integer column holds "02" as 2: so do memory, the filters, the index and the lists.
  const auto moved = Request(*fItems, rrtPUT, "/item", R"({"id":"100","controller_id":"02"})");
  ASSERT_EQ(moved->ResponseCode(), 200) << moved->ResponseContent();
  EXPECT_EQ(nlohmann::ordered_json::parse(moved->ResponseContent()).at("controller_id"), "2");
  EXPECT_EQ(Run("SELECT f_controller_id FROM t_items WHERE id = 100")[0][0], "2");
  EXPECT_EQ(ListedItems(*Controller(1)), (std::set<std::int32_t>{101}));
  EXPECT_EQ(ListedItems(*Controller(2)), (std::set<std::int32_t>{100, 102}));
  std::vector<std::string> ids;
  for (const auto& item :
       nlohmann::ordered_json::parse(Request(*fItems, rrtGET, "/item/controller_id=2")->ResponseContent()))
    ids.push_back(item.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"100", "102"}));
  ASSERT_EQ(Request(*fItems, rrtDELETE, "/item/id=100")->ResponseCode(), 200);
  EXPECT_EQ(ListedItems(*Controller(2)), (std::set<std::int32_t>{102}));
  EXPECT_EQ(Request(*fControllers, rrtGET, "/controller/id=2")->ResponseCode(), 200);
}

// A deleted item leaves the list that holds it, whatever its "controller_id" says by then: another controller,
// one that does not exist.
TEST_F(DeviceLayerTest, ADeletedItemLeavesTheListThatHoldsItWhateverItsFieldsSay) {
  for (const char* controller : {"1, 'Boiler'", "2, 'Pump'"})
    Run(std::string("INSERT INTO t_controllers (id, f_display_name, f_name, f_state) VALUES (") + controller +
        ", 'Tavrel', 1)");
  AddItems({"100, 1, 'a'", "101, 1, 'b'", "102, 2, 'c'"});
  Start();
  for (const auto& [id, names] : {std::pair{"100", "2"}, std::pair{"101", "77"}}) {
    SCOPED_TRACE(id);
    fItems->Find("id", id)->SetPropValue("controller_id", names);
    ASSERT_EQ(Request(*fItems, rrtDELETE, std::string("/item/id=") + id)->ResponseCode(), 200);
  }
  // Counted, not read: a list that kept a deleted item would hold freed memory.
  EXPECT_EQ(Controller(1)->ItemCount(), 0);
  EXPECT_EQ(Controller(2)->ItemCount(), 1);
  EXPECT_TRUE(Controller(1)->ItemsIndexedForTest());
  EXPECT_EQ(Request(*fControllers, rrtGET, "/controller/id=1")->ResponseCode(), 200);
}

// The id of the item a controller finds by "uid2"; "-" for none.
std::string FoundByKey(TVaskKestroController& controller, const std::string& uid2) {
  const auto lock = controller.ItemsLock();
  TVaskKestroModel* item = controller.GET("uid2", uid2);
  return item != nullptr ? item->GetPropValue("id") : "-";
}

// A controller finds its items by "uid2" through an index that follows every change of its list: a moved item in
// its new controller only, a changed key, a deleted item, and a refused update that changes no key.
TEST_F(DeviceLayerTest, ItemsAreFoundByTheirKeyAfterEveryChangeOfTheList) {
  // Unregistered, so that no worker changes anything.
  for (const char* controller : {"1, 'Boiler'", "2, 'Pump'"})
    Run(std::string("INSERT INTO t_controllers (id, f_display_name, f_state) VALUES (") + controller + ", 1)");
  AddItems({"100, 1, 'a'", "101, 1, 'b'", "102, 1, 'd'", "103, 2, 'c'"});
  Start();
  auto first = Controller(1), second = Controller(2);
  const auto indexed = [&] { return first->ItemsIndexedForTest() && second->ItemsIndexedForTest(); };
  struct Step {
    std::string name, method, path, body;
    std::vector<std::tuple<TVaskKestroController*, std::string, std::string>> found;  // controller, key, id
  };
  const std::vector<Step> steps = {
      {"loaded",
       "",
       "",
       "",
       {{first.get(), "a", "100"}, {first.get(), "b", "101"}, {second.get(), "c", "103"}, {second.get(), "a", "-"}}},
      {"moved",
       "PUT",
       "/item",
       R"({"id":"100","controller_id":"2"})",
       {{first.get(), "a", "-"}, {second.get(), "a", "100"}}},
      {"key changed",
       "PUT",
       "/item",
       R"({"id":"101","uid2":"z"})",
       {{first.get(), "z", "101"}, {first.get(), "b", "-"}}},
      {"deleted", "DELETE", "/item/id=102", "", {{first.get(), "d", "-"}, {first.get(), "z", "101"}}},
      {"refused update",
       "PUT",
       "/item",
       R"({"id":"103","uid2":"q","note":null})",
       {{second.get(), "q", "-"}, {second.get(), "c", "103"}, {second.get(), "a", "100"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.method == "PUT") Request(*fItems, rrtPUT, step.path, step.body);
    if (step.method == "DELETE") {
      EXPECT_EQ(Request(*fItems, rrtDELETE, step.path)->ResponseCode(), 200);
    }
    for (const auto& [controller, key, id] : step.found) EXPECT_EQ(FoundByKey(*controller, key), id) << key;
    EXPECT_TRUE(indexed());
  }
}

// While devices push documents that create items, users move, rename and delete them and workers look them up,
// each controller's index stays the one its list gives.
TEST_F(DeviceLayerTest, TheKeyIndexFollowsItemsChangedWhileDevicesCreateThem) {
  TSimDevice& first = AddDevice(TSimModel("Ulmera"));
  TSimDevice& second = AddDevice(TSimModel("Tavrel"));
  RegisterPushing(1, first);
  RegisterPushing(2, second);
  Start();

  std::atomic<int> changes{0}, found{0};
  const auto repeat = [](int times, auto body) {
    return std::async(std::launch::async, [times, body] {
      for (int i = 0; i < times; ++i) body();
    });
  };
  const auto push = [&](TSimDevice& device) {
    std::istringstream document(device.StatusDocument());
    fControllers->ProcessControllerStatusInput(document);
  };
  push(first);
  push(second);
  std::vector<std::future<void>> tasks;
  tasks.push_back(repeat(25, [&] { push(first); }));
  tasks.push_back(repeat(25, [&] { push(second); }));
  tasks.push_back(repeat(6, [&] {
    for (const auto& [from, to] : {std::pair{"1", "2"}, std::pair{"2", "1"}})
      for (const auto id : ItemsNaming(*fItems, from)) {
        const std::string text = std::to_string(id);
        const auto body = id % 3 == 0   ? nlohmann::ordered_json{{"id", text}, {"controller_id", to}}
                          : id % 3 == 1 ? nlohmann::ordered_json{{"id", text}, {"uid2", "renamed" + text}}
                                        : nlohmann::ordered_json();
        const auto response = body.empty() ? Request(*fItems, rrtDELETE, "/item/id=" + text)
                                           : Request(*fItems, rrtPUT, "/item", body.dump());
        if (response->ResponseCode() == 200) ++changes;
      }
  }));
  tasks.push_back(repeat(500, [&] {
    for (const int id : {1, 2})
      for (const char* key : {"CH1", "AL2", "Sensor0_1", "R4"})
        if (FoundByKey(*Controller(id), key) != "-") ++found;
  }));
  for (auto& task : tasks)
    if (task.wait_for(120s) != std::future_status::ready) {
      // Threads that wait on each other's locks can be neither joined nor left behind.
      ADD_FAILURE() << "deadlock";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  EXPECT_GT(changes, 0);
  EXPECT_GT(found, 0);
  for (const int id : {1, 2}) EXPECT_TRUE(Controller(id)->ItemsIndexedForTest()) << "controller " << id;
}

// With the response cache on, an item's answer follows everything that changes what it shows: a document's
// readings, the controller going offline, the controller's new name; so does the controller's answer, which
// lists its items.
TEST_F(DeviceLayerTest, CachedItemAnswersFollowReadingsStatusAndControllerChanges) {
  TVaskKestroServiceRegistry::Settings->SetCacheActive(true);
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  const std::string id = RegisterPushing(1, device);
  Start();
  // After the worker's first status check, which finds no contact yet; the next is a minute away.
  ASSERT_TRUE(WaitFor([&] { return Controller(1)->GetStatus() == 2; }));
  const auto push = [&] {
    std::istringstream document(device.StatusDocument());
    ASSERT_NE(fControllers->ProcessControllerStatusInput(document), nullptr);
  };
  push();

  std::string relay;
  {
    const auto lock = fItems->CollectionReadLock();
    for (int i = 0; i < fItems->Count(); ++i)
      if (fItems->Items(i)->GetPropValue("uid2") == "R1") relay = fItems->Items(i)->GetPropValue("id");
  }
  ASSERT_FALSE(relay.empty());
  const auto served = [&] {
    const auto response = Request(*fItems, rrtGET, "/item/id=" + relay);
    EXPECT_TRUE(response->Cached());
    return nlohmann::ordered_json::parse(response->ResponseContent()).at(0);
  };
  const auto servedInController = [&] {
    const auto response = Request(*fControllers, rrtGET, "/controller/id=" + id);
    const auto controller = nlohmann::ordered_json::parse(response->ResponseContent()).at(0);
    for (const auto& item : controller.at("items"))
      if (item.at("id") == relay) return item;
    ADD_FAILURE() << "item " << relay << " not listed";
    return nlohmann::ordered_json::object();
  };
  const auto current = [&] { return LatestValue(*fItems, id, "R1"); };

  const std::string off = served().at("latest_value");
  EXPECT_EQ(servedInController().at("latest_value"), off);
  ASSERT_TRUE(device.ApplyCommand("ron=1"));
  push();
  ASSERT_NE(current(), off);
  EXPECT_EQ(served().at("latest_value"), current());
  EXPECT_EQ(servedInController().at("latest_value"), current());

  Controller(1)->SetConnectAttempts(3);
  ASSERT_EQ(current(), "");
  EXPECT_EQ(served().at("latest_value"), "");
  EXPECT_EQ(servedInController().at("latest_value"), "");

  const auto renamed = Request(*fControllers, rrtPUT, "/controller", R"({"id":"1","display_name":"Boiler"})");
  ASSERT_EQ(renamed->ResponseCode(), 200) << renamed->ResponseContent();
  EXPECT_EQ(served().at("controller_name"), "Boiler");
  EXPECT_EQ(servedInController().at("controller_name"), "Boiler");
}

// With the response cache on, the controller's answer follows its run-time fields: status online, late and
// offline, the last contact, live polling.
TEST_F(DeviceLayerTest, CachedControllerAnswersFollowStatusContactAndLivePolling) {
  TVaskKestroServiceRegistry::Settings->SetCacheActive(true);
  // Unregistered, so that no worker changes anything.
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_state) VALUES (1, 'Boiler', 'Tavrel', 1)");
  Start();
  auto controller = Controller(1);
  const auto served = [&](const std::string& name) {
    const auto response = Request(*fControllers, rrtGET, "/controller/id=1");
    EXPECT_TRUE(response->Cached());
    return nlohmann::ordered_json::parse(response->ResponseContent()).at(0).value(name, std::string("-"));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string field, shown;
  };
  const std::vector<Step> steps = {
      {"online", [&] { controller->SetConnectAttempts(0); }, "status", "0"},
      {"late", [&] { controller->SetConnectAttempts(1); }, "status", "1"},
      {"offline", [&] { controller->SetConnectAttempts(3); }, "status", "2"},
      {"contact",
       [&] {
         controller->SetLastConnection(EncodeDateTime({2024, 1, 2, 13, 5, 9, 0}));
       },
       "last_connection", "02.01.2024 13:05:09"},
      {"live", [&] { controller->SetLive(true); }, "live", "True"},
      {"live ended", [&] { controller->SetLive(false); }, "live", "False"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    (void)served(step.field);  // cached before the change
    step.change();
    EXPECT_EQ(served(step.field), step.shown);
  }
}

// A command's status is stored without the controller's command lock: while its row is locked by another
// transaction (a database that does not answer), the controller's answer, which lists its commands, is served.
TEST_F(DeviceLayerTest, TheControllersAnswerDoesNotWaitForACommandBeingStored) {
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_state) VALUES (1, 'Boiler', 'Tavrel', 1)");
  Run("INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status) VALUES (10, 1, 'r1=1', 0)");
  Start();
  auto blocker = testsupport::Attach(*db);
  auto lock = std::make_unique<TFbTransaction>(*blocker);
  TFbQuery hold(blocker);
  hold.SetSQL("UPDATE t_controller_commands SET f_cmd = f_cmd WHERE id = 10");
  hold.Execute();

  // The new command lists command 10 again, whose store waits for the row.
  auto put = std::async(std::launch::async, [&] {
    return Request(*fCommands, rrtPUT, "/command", R"({"controller_id":"1","cmd":"r2=1"})")->ResponseCode();
  });
  const auto storing = [&] {
    return Count(
               "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$SQL_TEXT STARTING WITH "
               "'UPDATE t_controller_commands'") > 0;
  };
  ASSERT_TRUE(WaitFor(storing, 20s));
  // Answered while the store still waits: not after the statement's deadline ended it.
  EXPECT_EQ(Request(*fControllers, rrtGET, "/controller")->ResponseCode(), 200);
  EXPECT_TRUE(storing()) << "the controller's answer waited for the command's row";
  lock.reset();  // rolls back: the store goes on
  EXPECT_EQ(put.get(), 201);
}

TEST_F(DeviceLayerTest, ASleepingWorkerWakesForAnUploadedDataLogAndForLivePolling) {
  // Refreshes an hour apart and no periodic wake-up: only being woken brings the worker back.
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  ASSERT_NO_FATAL_FAILURE(StartPolledHourly(device, 1h));
  std::string target = Controller(1)->Uid();
  ASSERT_FALSE(target.empty());
  std::erase(target, ':');

  std::istringstream log(UlmeraLogLine(79) + "EOF");
  ASSERT_EQ(fControllers->ProcessControllerStatusInput(log, target)->ResponseCode(), 200);
  EXPECT_TRUE(WaitFor([&] { return QueueFiles().empty(); })) << QueueFiles().size() << " queued";
  EXPECT_TRUE(QueueFiles("bad").empty());

  const auto polls = device.Counters().polls;
  Controller(1)->SetLive(true);
  EXPECT_TRUE(WaitFor([&] { return device.Counters().polls >= polls + 2; }));
}

TEST_F(DeviceLayerTest, ADataLogPutIntoTheQueueByHandIsTakenWithinASecond) {
  // The service's own longest sleep and a refresh an hour away: nothing but the look at the folder brings
  // the log in.
  ASSERT_NO_FATAL_FAILURE(StartPolledHourly(AddDevice(TSimModel("Tavrel")), 1000ms));

  for (const char* name : {"1_240101120000.csv", "1_240101120100.csv"}) {
    SCOPED_TRACE(name);
    // Past the second in which the folder's time is not trusted, so the worker has settled on "nothing here".
    std::this_thread::sleep_for(1500ms);
    testsupport::WriteFile(fQueue.Path() / "queue" / name, "type;units\r\n1;2\r\nEOF");
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1500ms);
  }
  EXPECT_EQ(QueueFiles("bad").size(), 2u);  // they hold no reading
}

TEST_F(DeviceLayerTest, ConnectionTestAnswersWhetherTheAddressServesXML) {
  TSimDevice& device = AddDevice(TSimModel("Sorvan"));
  Start();
  const std::string host = device.Address() + ":" + std::to_string(device.Port());
  struct Case {
    std::string test, path;  // the child's spelling, the device's path
    TSimFault fault;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"test", "/status.xml", TSimFault::None, 200, ""},
      {"Test", "/status.xml", TSimFault::None, 200, ""},
      {"TEST", "/status.xml", TSimFault::None, 200, ""},
      {"test", "/status.xml", TSimFault::Html, 504, "Invalid XML data!"},
      {"TeSt", "/status.xml", TSimFault::Html, 504, "Invalid XML data!"},
      {"test", "/other.xml", TSimFault::None, 504, "HTTP/1.1 404 Not Found"},
      {"TEST", "/status.xml", TSimFault::Http500, 504, "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test + c.path + " " + std::string(SimFaultName(c.fault)));
    device.SetFault(c.fault);
    const auto reply = Request(*fControllers, rrtGET, "/controller/" + c.test + "/" + host + c.path);
    EXPECT_EQ(reply->ResponseCode(), c.code);
    EXPECT_EQ(reply->ResponseContent(), c.text);
  }
  // Not the test: the list of controllers, of which there is none.
  EXPECT_EQ(Request(*fControllers, rrtGET, "/controller/tests/" + host)->ResponseCode(), 204);
  // Not a way to read the service's own files.
  const auto local = fQueue.Path() / "http.xml";
  testsupport::WriteFile(local, "<?xml version=\"1.0\"?><Monitor/>");
  const auto [ok, why] = TVaskKestroController::TestConnect("file://" + local.string());
  EXPECT_FALSE(ok);
  EXPECT_NE(why, "");
}

// ---- Status documents as devices really send them ----

// One change of a model's sample document (a fixture beside the samples, or edits of the sample) and what a push
// of it must store: every reading of the sample but the lost ones, the values given, and the controller's
// fields. The controller starts with its own values in the fields a document may lack.
struct TDocumentMutation {
  const char* name;
  const char* model;
  const char* fixture;                                     // instead of the model's sample; may be empty
  std::vector<std::pair<std::string, std::string>> edits;  // first match of the pattern replaced
  std::set<std::string> lost;                              // uid2 of sample readings not stored
  std::map<std::string, std::string> values;               // uid2 -> "value|unit" stored
  std::map<std::string, std::string> fields;               // t_controllers column -> value afterwards
  const char* logged = "";                                 // a text of a system-log line
};

void PrintTo(const TDocumentMutation& m, std::ostream* os) { *os << m.model << " " << m.name; }

class DocumentMutations : public DeviceLayerTest, public testing::WithParamInterface<TDocumentMutation> {};

const char* const kRemove = "";

const std::vector<TDocumentMutation> kDocumentMutations = {
    {"declared windows-1252", "Wexal", "Wexal-windows-1252.xml", {}, {}, {{"Sensor0_0", "21.1|°C"}}, {}},
    {"comment, instruction and count before S1",
     "Wexal",
     "",
     {{"<S>", "<S><!-- sensors --><?probe 1?><count>8</count>"}},
     {},
     {{"Sensor0_0", "21.1|°C"}},
     {}},
    {"markup inside a value",
     "Wexal",
     "",
     {{"<value>21.1</value>", "<value>21.1<!-- raw --></value>"}},
     {"Sensor0_0"},
     {{"Sensor0_1", "21.2|%RH"}},
     {{"f_fw_version", "2.0.7"}, {"f_mnf_info", "Morvent"}}},
    {"undeclared Latin-1", "Yastel", "Yastel-latin1.xml", {}, {}, {}, {}},
    {"without S1", "Yastel", "", {{R"(<S1>[\s\S]*?</S1>)", kRemove}}, {"Sensor0_0", "Sensor0_1"}, {}, {}},
    {"without S3", "Tavrel", "", {{R"(<S3>[\s\S]*?</S3>)", kRemove}}, {"Sensor2_0", "Sensor2_1"}, {}, {}},
    {"without its relay block", "Tavrel", "", {{R"(<R>[\s\S]*?</R>)", kRemove}}, {"R1", "R2", "R3", "R4"}, {}, {}},
    {"markup in a description and fields it lacks",
     "Tavrel",
     "",
     {{"<description> Office </description>", "<description>Office <b>A</b></description>"},
      {R"(<FwVer>[^<]*</FwVer>)", kRemove},
      {R"(<MnfInfo>[^<]*</MnfInfo>)", kRemove},
      {R"(<Key>[^<]*</Key>)", kRemove}},
     {"Sensor0_0", "Sensor0_1"},
     {},
     {{"f_fw_version", "fw-old"}, {"f_mnf_info", "mnf-old"}, {"f_client_key", "key-old"}, {"f_host", "plant-tavrel"}},
     "could not be read! S1/item1 <item1>"},
    {"a unit longer than its column",
     "Tavrel",
     "",
     {{"<unit>%RH</unit>", "<unit>" + std::string(70, 'u') + "</unit>"}},
     {},
     {{"Sensor0_1", "21.2|" + std::string(64, 'u')}},
     {},
     "Sensor0_1/unit uuuuuuuuuu"},
    {"CH5 missing", "Ulmera", "", {{R"(<CH5>[\s\S]*?</CH5>)", kRemove}}, {"CH5"}, {}, {}},
    {"CH5 repeated", "Ulmera", "", {{R"((<CH5>[\s\S]*?</CH5>))", "$1$1"}}, {}, {}, {}},
    {"without its relay block", "Ulmera", "", {{R"(<R>[\s\S]*?</R>)", kRemove}}, {"R1", "R2", "R3", "R4"}, {}, {}},
    {"a channel type beyond an integer",
     "Ulmera",
     "",
     {{R"(<CH3>\s*<type>4</type>)", "<CH3><type>99999999999</type>"}},
     {"CH3"},
     {},
     {},
     "CH3 <CH3><type>99999999999</type>"},
    {"CH5 missing", "Vintor", "", {{R"(<CH5>[\s\S]*?</CH5>)", kRemove}}, {"CH5"}, {}, {}},
    {"a description longer than its column",
     "Sorvan",
     "",
     {{"<description>Room 1</description>", "<description>" + std::string(300, 'd') + "</description>"}},
     {},
     {},
     {},
     "Sensor0_0/description S11: dddddddddd"},
    {"comment before S1", "Rasmet", "", {{"<S>", "<S><!-- first -->"}}, {}, {}, {}},
    {"markup inside a value", "Quillon", "", {{"<value>", "<value><![CDATA[]]>"}}, {"Sensor0_0"}, {}, {}},
    {"blanks and lower case in states",
     "Orvik",
     "",
     {{"<DigitalInput1>OPEN</DigitalInput1>", "<DigitalInput1> open </DigitalInput1>"}},
     {},
     {{"DI1", "OPEN|"}},
     {}},
    {"only Device and ID", "Peltra", "", {{R"(<Hostname>[\s\S]*</Monitor>)", "</Monitor>"}}, {"*"}, {}, {}},
};

std::string ApplyEdits(std::string aText, const std::vector<std::pair<std::string, std::string>>& aEdits) {
  for (const auto& [pattern, replacement] : aEdits) {
    const std::string before = aText;
    aText = std::regex_replace(aText, std::regex(pattern), replacement, std::regex_constants::format_first_only);
    EXPECT_NE(aText, before) << "the sample holds no " << pattern;
  }
  return aText;
}

TEST_P(DocumentMutations, StoreWhatTheDocumentHoldsAndNothingElse) {
  const TDocumentMutation& m = GetParam();
  const std::string folder = KORVANE_DEVICES_FIXTURES;
  const std::string sample = testsupport::ReadFile(folder + "/" + m.model + ".xml");
  const std::string document =
      *m.fixture ? testsupport::ReadFile(folder + "/" + m.fixture) : ApplyEdits(sample, m.edits);

  // What the sample itself gives: its device's uid and the readings a push of it stores.
  TVaskKestroControllerDataExtractor reference(*TVaskKestroServiceRegistry::ModelPropsDirectory, sample, "",
                                               TVaskKestroControllerDataExtractor::dtestXML);
  const std::string uid = reference.ControllerInfo().at("uid");
  std::set<std::string> expected;
  for (const auto& record : reference.Items())
    if (!record->Value().empty() && record->Value().rfind("---", 0) != 0 && !m.lost.contains(record->UID2()) &&
        !m.lost.contains("*"))
      expected.insert(record->UID2());

  Run("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state, f_update_data, f_refresh_interval, "
      "f_host, f_fw_version, f_mnf_info, f_client_key) VALUES (7, 'Mutated', '" +
      uid + "', 0, 0, 1, 60, 'host-old', 'fw-old', 'mnf-old', 'key-old')");
  Start();
  ASSERT_EQ(PushCode(*fControllers, document), 200);
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();

  std::map<std::string, std::string> stored;
  for (const auto& row : Run("SELECT i.f_uid2, d.f_value, d.f_unit FROM t_items_data d JOIN t_items i ON "
                             "i.id = d.f_item_id WHERE i.f_controller_id = 7"))
    stored[row[0]] = row[1] + "|" + row[2];
  std::set<std::string> keys;
  for (const auto& [key, value] : stored) keys.insert(key);
  EXPECT_EQ(keys, expected);
  for (const auto& [key, value] : m.values) EXPECT_EQ(stored[key], value) << key;
  // Every text arrived as UTF-8: the degree sign of a single-byte document is one character.
  for (const auto& [key, value] : stored) EXPECT_TRUE(IsValidUtf8(value)) << key;
  for (const auto& [column, value] : m.fields)
    EXPECT_EQ(Run("SELECT " + column + " FROM t_controllers WHERE id = 7")[0][0], value) << column;
  if (*m.logged) {
    // Said once while the device keeps sending it so.
    ASSERT_EQ(PushCode(*fControllers, document), 200);
    EXPECT_EQ(fLog.SystemCount(m.logged), 1) << m.logged;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, DocumentMutations, testing::ValuesIn(kDocumentMutations),
                         [](const testing::TestParamInfo<TDocumentMutation>& info) {
                           std::string name = std::string(info.param.model) + "_" + info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// An unlisted device is listed with what its document gives, whatever one field of it holds: a period the table
// cannot hold gives the default interval (with a log line), an over-long host name is cut.
TEST_F(DeviceLayerTest, AnUnlistedDeviceIsListedWithWhatCanBeRead) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string host, interval, logged;
  };
  const std::string longHost(300, 'h');
  const std::vector<Case> cases = {
      {"period no number",
       {{"<PushPeriod> 300 </PushPeriod>", "<PushPeriod>abc</PushPeriod>"}},
       "plant-tavrel",
       "",
       "its period \\\"abc\\\" is no number of seconds"},
      {"period beyond an integer",
       {{"<PushPeriod> 300 </PushPeriod>", "<PushPeriod>9999999999</PushPeriod>"}},
       "plant-tavrel",
       "",
       "its period \\\"9999999999\\\" is no number of seconds"},
      {"long host name",
       {{"<HostName> plant-tavrel </HostName>", "<HostName>" + longHost + "</HostName>"}},
       std::string(255, 'h'),
       "300",
       "host hhhhhhhhhh"},
  };
  Start();
  const std::string sample = testsupport::ReadFile(std::string(KORVANE_DEVICES_FIXTURES) + "/Tavrel.xml");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each its own device.
    const std::string uid = "00:04:A3:77:00:0" + std::to_string(++n);
    std::vector<std::pair<std::string, std::string>> edits = c.edits;
    edits.emplace_back("00:04:A3:10:00:06", uid);
    EXPECT_EQ(PushCode(*fControllers, ApplyEdits(sample, edits)), -1);
    const auto rows =
        Run("SELECT f_host, f_refresh_interval, f_state, f_server FROM t_controllers WHERE f_uid = '" + uid + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.host);
    if (!c.interval.empty()) {
      EXPECT_EQ(rows[0][1], c.interval);
    }
    EXPECT_EQ(rows[0][2], "1");
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_TRUE(fLog.SystemHas(c.logged)) << c.logged;  // as the row's JSON text holds it
  }
}

// A device that reports no period can never confirm one: it is never asked for one, however often its record
// changes. One that reports a period other than its controller's is asked once.
TEST_F(DeviceLayerTest, APeriodIsAskedOnlyOfADeviceThatReportsADifferentOne) {
  TSimDevice& orvik = AddDevice(TSimModel("Orvik"));
  TSimDevice& ulmera = AddDevice(TSimModel("Ulmera"));
  // Listed as a pushing device lists itself: with its model's name.
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_uid, f_server, f_state, f_update_data) VALUES (3, "
      "'Lab', 'Orvik', '" +
      orvik.Uid() + "', 0, 0, 1)");
  Run("INSERT INTO t_controllers (id, f_display_name, f_name, f_uid, f_server, f_state, f_refresh_interval) VALUES "
      "(4, 'Line', 'Ulmera', '" +
      ulmera.Uid() + "', 0, 0, 90)");
  Start();
  const auto reply = [&](TSimDevice& device) {
    std::istringstream body(device.StatusDocument());
    const auto answer = fControllers->ProcessControllerStatusInput(body);
    return answer == nullptr ? std::string("<none>") : answer->ResponseContent();
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reply(orvik), "set FIN") << "push " << i;
    const auto update =
        Request(*fControllers, rrtPUT, "/controller",
                nlohmann::ordered_json{{"id", "3"}, {"display_name", "Lab " + std::to_string(i)}}.dump());
    ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controller_commands WHERE f_controller_id = 3"), 0);

  EXPECT_EQ(reply(ulmera), "set pper=90");
  ulmera.ApplyCommand("pper=90");
  EXPECT_EQ(reply(ulmera), "set FIN");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controller_commands WHERE f_controller_id = 4"), 1);
}

}  // namespace
