/*
 * Puts a test on top of a real database and simulated devices by filling the process-wide service
 * slots in SetUp and emptying them in TearDown. A test first adds devices and writes controller
 * and item rows, then calls Start, which loads those rows into the three collections. From then on
 * it acts through Request or a pushed document, while controller workers poll on their own
 * threads. Results are read back from the collections, straight from the tables with Run, or from
 * the log rows gathered in fLog. Because the workers run alongside the test, their effects have to
 * be waited for.
 */
#pragma once
// The device layer end to end: simulated devices, the real database, the controllers, commands and items
// collections. One fresh database per suite.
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

using testsupport::TestDatabase;
using testsupport::WaitFor;
using namespace std::chrono_literals;

// Worker threads append rows through the hooks set in SetUp while the test reads them, so both
// vectors are touched only under the lock.
struct LogRows {
  std::mutex lock;
  std::vector<nlohmann::ordered_json> action, system;

  // Both fields must match exactly; a row lacking one of them compares as the empty string.
  int Count(const std::string& operation, const std::string& controllerID) {
    std::lock_guard guard(lock);
    int n = 0;
    for (const auto& row : action)
      if (row.value("operation", "") == operation && row.value("controller_id", "") == controllerID) ++n;
    return n;
  }
  // Takes no lock itself: SystemCount locks, and a std::mutex must not be locked twice by one
  // thread.
  bool SystemHas(const std::string& text) { return SystemCount(text) > 0; }
  // Counts rows, not occurrences, and searches each row's JSON text. Quotes are escaped there, so
  // a logged "abc" is found only as \"abc\" with its backslashes.
  int SystemCount(const std::string& text) {
    std::lock_guard guard(lock);
    int n = 0;
    for (const auto& row : system)
      if (row.dump().find(text) != std::string::npos) ++n;
    return n;
  }
};

class DeviceLayerFixture : public testsupport::TestDatabaseSuite {
 protected:
  void SetUp() override {
    TVaskKestroServiceRegistry::Settings.reset(TestSettings(*db));
    auto& settings = *TVaskKestroServiceRegistry::Settings;
    // The same folder that QueueFiles lists; it lies in fQueue, so each test starts with an empty
    // queue.
    settings.SetDataCollectorBatchPath((fQueue.Path() / "queue").string() + "/");
    settings.SetControllerCMDModelMaxAttempts(3);
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroServiceRegistry::Database.reset(std::make_unique<TVaskKestroDatabase>());
    // As in the service, readings are stored by the writer only.
    TVaskKestroDeviceSlots::ReadingsWriter.reset(
        std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database));
    TVaskKestroServiceRegistry::ServiceReady = true;
    // Both hooks capture this fixture, so TearDown has to replace them before fLog is destroyed.
    TVaskKestroShortcut::SetLogRowInserts(
        [this](const nlohmann::ordered_json& row) {
          std::lock_guard guard(fLog.lock);
          fLog.system.push_back(row);
        },
        [this](const nlohmann::ordered_json& row) {
          std::lock_guard guard(fLog.lock);
          fLog.action.push_back(row);
        });
    // The last value is the longest sleep of a worker. The timing is static and StartPolledHourly
    // changes it, so it is set again for each test.
    TVaskKestroController::SetWorkerTiming({5ms, 20ms, 50ms, 2000ms, 20ms});
    // The tests of a suite share the database. Rows that refer to others go first: readings name
    // items, and items and commands name controllers.
    for (const char* table : {"t_controller_commands", "t_items_data", "t_items", "t_controllers"})
      Run(std::string("DELETE FROM ") + table);
  }

  // The order matters. Bindings are undone while all collections still exist, and the registry's
  // raw pointers go before their owners. Destroying the controllers ends their workers, which use
  // the writer, the other collections and the devices, so those follow. The writer was built on
  // the database and goes before it.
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
    // For example "100, 1, 'a'" becomes item 100 of controller 1 with the key a. The insert
    // bypasses the items collection, so it belongs before Start.
    for (const char* item : items)
      Run(std::string("INSERT INTO t_items (id, f_controller_id, f_uid2) VALUES (") + item + ")");
  }

  // The three collections in the container's order, bound as the container binds them.
  void Start() {
    auto& collections = TVaskKestroServiceRegistry::Collections;
    // The fixture owns the collections; the registry only borrows the pointers. SetBindings is
    // called once all three are in the list.
    fItems = TVaskKestroBaseCollection::New<TVaskKestroItemsCollection>();
    collections.push_back(fItems.get());
    fCommands = TVaskKestroBaseCollection::New<TVaskKestroControllerCMDsCollection>();
    collections.push_back(fCommands.get());
    fControllers = TVaskKestroBaseCollection::New<TVaskKestroControllersCollection>();
    collections.push_back(fControllers.get());
    for (auto* collection : TVaskKestroServiceRegistry::Collections) collection->SetBindings();
  }

  // The farm is created with the first device and owns them all; the reference is valid until
  // TearDown destroys the farm.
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
    // f_server 1 marks a polled controller, f_state 0 a registered one. The values are joined into
    // the SQL text, so the user name and password must hold no single quote. Log lines show the
    // name, such as "Device 1".
    Run("INSERT INTO t_controllers (id, f_display_name, f_server, f_address, f_port, f_refresh_interval, "
        "f_update_data, f_state, f_auth_username, f_auth_password) VALUES (" +
        std::to_string(id) + ", 'Device " + std::to_string(id) + "', 1, '" + device.Address() + "', " +
        std::to_string(device.Port()) + ", 1, 1, 0, '" + user + "', '" + password + "')");
    return std::to_string(id);
  }

  // Null for an id that is not there, for instance after a deletion. Needs Start to have run.
  std::shared_ptr<TVaskKestroController> Controller(int id) const { return fControllers->FindByID(id); }

  // Controller 1 polls the device once an hour, its worker sleeping longestSleep at most; returns after the
  // first poll.
  void StartPolledHourly(const TSimDevice& device, std::chrono::milliseconds longestSleep) {
    TVaskKestroController::SetWorkerTiming({5ms, 20ms, 50ms, 2000ms, longestSleep});
    RegisterPolled(1, device);
    // RegisterPolled wrote one second; the hour must be in the row before Start loads it.
    Run("UPDATE t_controllers SET f_refresh_interval = 3600 WHERE id = 1");
    Start();
    // The last contact is set after the poll has written the controller's record, so that record
    // is settled here. A failed assertion leaves only this helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(WaitFor([&] { return !Controller(1)->GetPropValue("last_connection").empty(); }, 20s));
  }

  PVaskKestroSharedResponse Request(TVaskKestroBaseCollection& collection, TVaskKestroRouterRequestType type,
                                    const std::string& path, const std::string& body = "") {
    // The path is parsed and handed directly to the collection, with no HTTP server between. It
    // must therefore name the resource of the collection passed in.
    const auto request =
        TVaskKestroRouterRequest::Deserialize(path, type, body, {"item", "command", "controller", "test"}, false);
    EXPECT_NE(request, nullptr) << path;
    return collection.ProcessRouterRequest(*request);
  }

  // The "status" of command rows, by id.
  static std::string CommandStatus(const std::string& id) {
    // Reads the table, not the collection: while the database is away the row can still say 0 when
    // the command in memory is at 5. Empty if there is no such row.
    const auto rows = Run("SELECT f_status FROM t_controller_commands WHERE id = " + id);
    return rows.empty() ? "" : rows[0][0];
  }

  std::string NewCommand(const std::string& controllerID, const std::string& cmd) {
    // Without an id the PUT creates a command, hence 201 where an update answers 200.
    const auto response = Request(*fCommands, rrtPUT, "/command",
                                  nlohmann::ordered_json{{"controller_id", controllerID}, {"cmd", cmd}}.dump());
    EXPECT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
    return nlohmann::ordered_json::parse(response->ResponseContent()).value("id", "");
  }

  static std::vector<std::vector<std::string>> Run(const std::string& sql) {
    auto query = TVaskKestroServiceRegistry::Database->CreateQuery();
    query->SetSQL(sql);
    std::vector<std::vector<std::string>> rows;
    // Only text that begins exactly with "SELECT" returns rows; a leading blank or lower case
    // would send it to Execute and give an empty result.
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

  // Meant for SELECT COUNT(*), which yields one row even when nothing matches; a query without
  // rows has no [0][0] to read.
  static int Count(const std::string& sql) { return std::stoi(Run(sql)[0][0]); }

  // The names of the files in a folder of the data-log queue ("" for the queue itself).
  std::vector<std::string> QueueFiles(const std::string& folder = "") const {
    std::vector<std::string> names;
    // With the error code a folder that does not exist yet, such as "bad" before the first
    // refusal, gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fQueue.Path() / "queue" / folder, ec))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }

  testsupport::TempDir fQueue;
  LogRows fLog;
  std::unique_ptr<TSimDeviceFarm> fFarm;
  std::unique_ptr<TVaskKestroItemsCollection> fItems;
  std::unique_ptr<TVaskKestroControllerCMDsCollection> fCommands;
  std::unique_ptr<TVaskKestroControllersCollection> fControllers;
};

// The latest value of one of the controller's items.
inline std::string LatestValue(TVaskKestroBaseCollection& items, const std::string& controllerID,
                               const std::string& uid2) {
  items.CollectionBeginRead();
  // Tells a missing item from one whose latest value is empty, as it is once its controller is
  // offline.
  std::string value = "<no item>";
  for (int i = 0; i < items.Count(); ++i)
    if (items.Items(i)->GetPropValue("controller_id") == controllerID && items.Items(i)->GetPropValue("uid2") == uid2)
      value = items.Items(i)->GetPropValue("latest_value");
  items.CollectionEndRead();
  return value;
}

// A readings writer whose queue holds one document and is written only when flushed.
inline void UseHeldReadingsWriter(std::chrono::milliseconds enqueueTimeout) {
  // Call it before Start, since it replaces the writer that SetUp made. With room for one document
  // and an hour between writes, the first document fills the queue and the next waits up to
  // enqueueTimeout for a Flush.
  TVaskKestroReadingsWriter::TOptions options;
  options.capacity = 1;
  options.interval = 1h;
  options.enqueueTimeout = enqueueTimeout;
  TVaskKestroDeviceSlots::ReadingsWriter.reset(
      std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, options));
}

// Flushes the writer until the push has been answered: a push that waits for room gets it this way.
inline int AnswerOf(std::future<int>& push) {
  while (push.wait_for(10ms) != std::future_status::ready) TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  // The push must come from std::launch::async: a deferred future never reports ready, and the
  // loop would not end.
  return push.get();
}

// A push answered with its status code; -1 for the server's default reply.
inline int PushCode(TVaskKestroControllersCollection& controllers, const std::string& document) {
  std::istringstream body(document);
  const auto reply = controllers.ProcessControllerStatusInput(body);
  return reply ? reply->ResponseCode() : -1;
}

// A registered push-mode controller of the device.
inline std::string RegisterPushing(int id, const TSimDevice& device) {
  // The device is recognised by its uid, so no address or port is stored; f_server 0 marks a
  // pushing controller.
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

// One Ulmera log line with a channel value and aFields fields, of today: a 24-channel firmware writes 79.
inline std::string UlmeraLogLine(int aFields) {
  std::string line = "1;" + FormatDateTime("dd.mm.yyyy,hh:nn:ss", Now()) + ";time;21.5";
  // The line already has four fields. For 79 the loop adds 75 more, 74 empty ones and a final 0; a
  // count of four or less adds none.
  for (int field = 4; field < aFields; ++field) line += field + 1 == aFields ? ";0" : ";";
  return line + "\r\n";
}
