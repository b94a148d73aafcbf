// The controllers collection and the controllers' item lists: devices listed by their pushes, uploaded data logs,
// loading, deletion, items moved, refused and found by their key while devices create them, cached controller
// answers and the connection test.
#include <future>

#include <gtest/gtest.h>

#include "DeviceLayerFixture.h"

namespace {

class ControllersCollectionTest : public DeviceLayerFixture {
 protected:
  // The id of the controller that the device's pushes listed, once it is in memory too; empty when none is
  // within 20 s.
  std::string ListedByPushes(const TSimDevice& device) {
    std::string id;
    const bool listed = WaitFor(
        [&] {
          const auto rows = Run("SELECT id FROM t_controllers WHERE f_uid = '" + device.Uid() + "'");
          if (!rows.empty()) id = rows[0][0];
          return !rows.empty() && Controller(std::stoi(id)) != nullptr;
        },
        20s);
    return listed ? id : "";
  }

  // The device pushing from that many connections, each pausing so long between its pushes, until the threads go.
  std::vector<std::jthread> PushFrom(TSimDevice& device, int connections, std::chrono::milliseconds pause) {
    std::vector<std::jthread> pushes;
    for (int i = 0; i < connections; ++i)
      pushes.emplace_back([this, &device, pause](std::stop_token stop) {
        while (!stop.stop_requested()) {
          PushCode(*fControllers, device.StatusDocument());
          std::this_thread::sleep_for(pause);
        }
      });
    return pushes;
  }
};

// Devices push again when an answer is late: copies of one document arriving together still list the device once.
TEST_F(ControllersCollectionTest, SimultaneousPushesOfAnUnlistedDeviceListItOnce) {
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

TEST_F(ControllersCollectionTest, UploadedDataLogsAreQueuedUnderTheirControllersID) {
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

TEST_F(ControllersCollectionTest, LoadedControllersHoldTheirOwnItemsAndOpenCommands) {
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
    if (items.Items(i)->GetPropValue("controller_id") == controllerID)
      ids.insert(static_cast<const TVaskKestroItem&>(*items.Items(i)).ID());
  return ids;
}

// Users delete items and move them between controllers while the devices push documents that create them
// again and readers serve both resources. Nothing may wait for ever; afterwards every controller lists
// exactly the items that name it.
TEST_F(ControllersCollectionTest, DeletingAndMovingItemsWhileDevicesCreateThemNeverHangs) {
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
  // The deletions and moves end their pass at the stop: a deletion waits for its turn behind the readings that the
  // pushes queue, and a pass over every item may take far longer than the wait for a hang below.
  threads.push_back(loop([&] {
    for (const std::string owner : {"1", "2"})
      for (const auto id : ItemsNaming(*fItems, owner)) {
        if (stop) return;
        if (Request(*fItems, rrtDELETE, "/item/id=" + std::to_string(id))->ResponseCode() == 200) ++deletions;
      }
  }));
  threads.push_back(loop([&] {
    for (const auto& [from, to] : {std::pair{"1", "2"}, std::pair{"2", "1"}})
      for (const auto id : ItemsNaming(*fItems, from)) {
        if (stop) return;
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
TEST_F(ControllersCollectionTest, DeletingAControllerWhileItsDevicePushesSucceedsAndLeavesNoReadingBehind) {
  TVaskKestroReadingsWriter::TOptions options;
  options.interval = 5ms;  // batches open most of the time, as under many devices
  TVaskKestroDeviceSlots::ReadingsWriter.reset(
      std::make_unique<TVaskKestroReadingsWriter>(*TVaskKestroServiceRegistry::Database, options));
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Start();
  // Two connections of the device, each pushing every 20 ms.
  auto pushes = PushFrom(device, 2, 20ms);

  constexpr int Rounds = 12;
  for (int round = 0; round < Rounds; ++round) {
    // The pushes list the device anew after each deletion; registered, it stores readings.
    const std::string id = ListedByPushes(device);
    ASSERT_FALSE(id.empty()) << "round " << round;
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

// A controller deleted while its device pushes from three connections, each push asking for the period the
// controller wants (its device reports another) when no such command is open: nothing of the controller stays in
// memory, the deletion is answered at once, and the pushes that met it cost a line, not one per item or reading.
TEST_F(ControllersCollectionTest, ADeletedControllerLeavesNothingInMemoryAndItsLatePushesALine) {
  TSimDevice& device = AddDevice(TSimModel("Ulmera"));
  Start();
  auto pushes = PushFrom(device, 3, 2ms);
  const auto commandsOf = [&](const std::string& id) {
    const auto lock = fCommands->CollectionReadLock();
    int n = 0;
    for (int i = 0; i < fCommands->Count(); ++i) n += fCommands->Items(i)->GetPropValue("controller_id") == id;
    return n;
  };

  std::vector<std::string> deleted;
  for (int round = 0; round < 8; ++round) {
    const std::string id = ListedByPushes(device);
    ASSERT_FALSE(id.empty()) << "round " << round;
    const auto update = Request(*fControllers, rrtPUT, "/controller",
                                nlohmann::ordered_json{{"id", id}, {"state", "0"}, {"refresh_interval", "2"}}.dump());
    ASSERT_EQ(update->ResponseCode(), 200) << update->ResponseContent();
    ASSERT_TRUE(WaitFor([&] { return commandsOf(id) > 0; }, 20s)) << "round " << round;
    const auto start = std::chrono::steady_clock::now();
    const auto deletion = Request(*fControllers, rrtDELETE, "/controller/id=" + id);
    ASSERT_EQ(deletion->ResponseCode(), 200) << "round " << round << ": " << deletion->ResponseContent();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "round " << round;
    deleted.push_back(id);
  }
  pushes.clear();
  TVaskKestroDeviceSlots::ReadingsWriter->Flush();
  for (const auto& id : deleted) {
    EXPECT_EQ(commandsOf(id), 0) << "controller " << id;
    EXPECT_EQ(Request(*fItems, rrtGET, "/item/controller_id=" + id)->ResponseCode(), 204) << "controller " << id;
  }
  EXPECT_EQ(fLog.SystemCount("Could not add a new item!"), 0);
  // The readings queued before a deletion are refused once their items are gone: a line per batch.
  EXPECT_LE(fLog.SystemCount("ReadingsWriter: a reading of item") +
                fLog.SystemCount("readings of deleted items were dropped"),
            2 * static_cast<int>(deleted.size()));
  EXPECT_LE(fLog.SystemCount("a pushed document arrived while the controller was leaving"),
            static_cast<int>(deleted.size()));
}

// An item moved to another controller leaves the first one's list and joins the second's, taking on its
// name and location; deleted afterwards, it is in no list, and the controllers are served as before.
TEST_F(ControllersCollectionTest, AMovedItemChangesListsAndLeavesThemWhenDeleted) {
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
TEST_F(ControllersCollectionTest, ARefusedItemUpdateChangesNothing) {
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
TEST_F(ControllersCollectionTest, ADeletedItemLeavesTheListThatHoldsItWhateverItsFieldsSay) {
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
TEST_F(ControllersCollectionTest, ItemsAreFoundByTheirKeyAfterEveryChangeOfTheList) {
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
TEST_F(ControllersCollectionTest, TheKeyIndexFollowsItemsChangedWhileDevicesCreateThem) {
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

// With the response cache on, the controller's answer follows its run-time fields: status online, late and
// offline, the last contact, live polling.
TEST_F(ControllersCollectionTest, CachedControllerAnswersFollowStatusContactAndLivePolling) {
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

TEST_F(ControllersCollectionTest, ConnectionTestAnswersWhetherTheAddressServesXML) {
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

// What another client's open transaction holds of a controller (its row, an item's row, or the turn of storing
// readings that an import takes) keeps the controller: DELETE answers 409 saying so once its lock wait passes and
// deletes nothing, and meanwhile it holds nothing of the controller, so that its pushes go on.
TEST_F(ControllersCollectionTest, ADeletionBehindAnotherClientsOpenTransactionAnswers409AndHoldsNoPush) {
  AddBoilerAndPump();
  AddItems({"100, 1, 'a'", "101, 1, 'b'"});
  Start();
  struct TCase {
    const char* name;
    const char* sql;
  };
  for (const TCase& c : {TCase{"its row changed", "UPDATE t_controllers SET f_display_name = 'x' WHERE id = 1"},
                         TCase{"an item's row changed", "UPDATE t_items SET f_uid2 = 'y' WHERE id = 100"},
                         TCase{"readings being imported",
                               "INSERT INTO t_items_data (f_item_id, f_value, f_ts) VALUES (101, '1', "
                               "TIMESTAMP '2026-01-15 10:00:00')"}}) {
    SCOPED_TRACE(c.name);
    auto other = TVaskKestroServiceRegistry::Database->CreateQuery();
    other->Connection().StartTransaction();
    other->SetSQL(c.sql);
    other->Execute();

    auto deletion = std::async(std::launch::async, [&] {
      try {
        const auto response = Request(*fControllers, rrtDELETE, "/controller/id=1");
        return std::to_string(response->ResponseCode()) + " " + response->ResponseContent();
      } catch (const std::exception& e) {
        return std::string("raised ") + e.what();
      }
    });
    std::this_thread::sleep_for(1s);  // the deletion waits for the other transaction
    bool pushesHeld = true;
    {
      auto paused = Controller(1)->DataCollector().Pause(true);
      pushesHeld = deletion.wait_for(0s) == std::future_status::ready;
    }
    const std::string answer = deletion.get();
    other->Connection().Rollback();
    EXPECT_FALSE(pushesHeld) << "the controller's pushes waited for the deletion";
    EXPECT_EQ(answer.substr(0, 4), "409 ") << answer;
    EXPECT_NE(answer.find("Another transaction holds"), std::string::npos) << answer;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t_controllers WHERE id = 1"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 1"), 2);
    EXPECT_NE(Controller(1), nullptr);
  }
  // Let go, the deletion goes through.
  EXPECT_EQ(Request(*fControllers, rrtDELETE, "/controller/id=1")->ResponseCode(), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_items WHERE f_controller_id = 1"), 0);
}

// A change behind another client's row lock answers 409 with that reason once its lock wait passes, not as a
// database that did not answer (503), and changes nothing.
TEST_F(ControllersCollectionTest, AChangeBehindAnotherClientsRowLockAnswers409) {
  AddBoilerAndPump();
  AddItems({"100, 1, 'a'"});
  Start();
  struct TCase {
    const char* name;
    TVaskKestroBaseCollection* collection;
    const char* path;
    const char* body;
    const char* lock;
    const char* unchanged;  // counts 1 while nothing changed
  };
  for (const TCase& c :
       {TCase{"an item", fItems.get(), "/item", R"({"id":"100","controller_id":"2"})",
              "UPDATE t_items SET f_uid2 = 'y' WHERE id = 100",
              "SELECT COUNT(*) FROM t_items WHERE id = 100 AND f_controller_id = 1"},
        TCase{"a controller", fControllers.get(), "/controller", R"({"id":"1","refresh_interval":"7"})",
              "UPDATE t_controllers SET f_display_name = 'x' WHERE id = 1",
              "SELECT COUNT(*) FROM t_controllers WHERE id = 1 AND f_refresh_interval IS DISTINCT FROM 7"}}) {
    SCOPED_TRACE(c.name);
    auto other = TVaskKestroServiceRegistry::Database->CreateQuery();
    other->Connection().StartTransaction();
    other->SetSQL(c.lock);
    other->Execute();
    std::string answer;
    try {
      const auto response = Request(*c.collection, rrtPUT, c.path, c.body);
      answer = std::to_string(response->ResponseCode()) + " " + response->ResponseContent();
    } catch (const std::exception& e) {
      answer = std::string("raised ") + e.what();
    }
    other->Connection().Rollback();
    EXPECT_EQ(answer.substr(0, 4), "409 ") << answer;
    EXPECT_NE(answer.find("Another transaction holds"), std::string::npos) << answer;
    EXPECT_EQ(Count(c.unchanged), 1);
  }
}

}  // namespace
