/*
 * Checks the items collection in memory and in the database side by side: loading, filtered reads,
 * updates, creation and deletion. Most tests send a request and then compare the answer, the
 * collection's own items and the rows of t_items. Tests that need the owning controllers add a
 * small controller collection, put both into the registry and call SetBindings. They must undo
 * this before the collections go out of scope, since the registry holds plain pointers. Two tests
 * deal with locking: what an update or a waiting deletion may hold while others go on.
 */
#include "resources/Collections.Items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseAccess.h"
#include "ResourceTestSupport.h"
#include "firebird/Firebird.h"
#include "framework/Classes.ModelLayout.h"
#include "resources/Models.Item.h"

namespace {

using Strings = std::vector<std::string>;

// The controllers as far as the items need them: a collection that serves "controller" and deletes rows.
constexpr TVaskKestroModelField TestControllerFields[] = {{"id", "id", TVaskKestroFieldFlag::Key},
                                                          {"display_name", "f_display_name"}};

// A controller reduced to its name and its item lock. The lock calls are overridden so that a test
// can look at an item at the very moment an operation lets go of its controller.
class TestController : public TVaskKestroModel {
 public:
  static constexpr TVaskKestroModelLayout Layout{"controller", "t_controllers", TestControllerFields};
  using TVaskKestroModel::TVaskKestroModel;
  // Called as a controller's item lock is released, while the operation on items that took it goes on.
  inline static std::function<void()> OnUnlockItems;
  void LockItems() override { fItemsLock.lock(); }
  void UnlockItems() override {
    // Called while the mutex is still held, so the callback sees the state as the operation leaves
    // it, before another thread can get in.
    if (OnUnlockItems) OnUnlockItems();
    fItemsLock.unlock();
  }

 private:
  // Recursive, so a thread that already holds it may take it again.
  std::recursive_mutex fItemsLock;  // what a controller's pushes take
};

class TestControllers : public TVaskKestroBaseCollection {
 public:
  TestControllers() : TVaskKestroBaseCollection("controller", TVaskKestroModelClass::Of<TestController>()) {}

 protected:
  // Loading is by id, so the controllers have a fixed order in memory.
  void LoadItems() override {
    auto q = Database().CreateQuery();
    q->SetSQL("SELECT * FROM t_controllers ORDER BY id");
    q->Open();
    LoadItemsFromQuery(*q);
  }
};

// Two controllers whose items alternate in pairs: 1, 2 and 4, 5 belong to controller 1, 3 and 6 to 2.
// Item 1 has two stored readings; the later one is its latest.
class ItemsCollectionTest : public ResourceTest {
 protected:
  void SetUp() override {
    // The base prepares the database that the seed is then written to.
    ResourceTest::SetUp();
    Exec(kItemsSeed);
  }

  std::unique_ptr<TVaskKestroItemsCollection> Items() {
    return TVaskKestroBaseCollection::New<TVaskKestroItemsCollection>();
  }
  // Reads the ids from the collection itself and not through a request, in collection order. The
  // read bracket keeps the items in place between Count and the last access. Comparing the result
  // with a query on t_items shows whether memory and table agree.
  static Strings MemoryIds(TVaskKestroItemsCollection& items) {
    Strings ids;
    items.CollectionBeginRead();
    for (int i = 0; i < items.Count(); ++i) ids.push_back(items.Items(i)->GetPropValue("id"));
    items.CollectionEndRead();
    return ids;
  }
  static std::string ItemCount() { return Column("SELECT COUNT(*) FROM t_items")[0]; }
};

TEST_F(ItemsCollectionTest, LoadsEveryItemWithItsControllerAndLatestReading) {
  auto items = Items();
  // The stored time of the latest reading is 01.03.2024 22:30:00 UTC; with 120 minutes added it
  // becomes 00:30 of the next day in the answer below.
  auto response = Send(*items, rrtGET, "/item", {}, {"X-User-Timezone: 120"});
  ASSERT_EQ(response->ResponseCode(), 200);
  const auto json = nlohmann::ordered_json::parse(response->ResponseContent());
  ASSERT_EQ(json.size(), 6u);
  EXPECT_EQ(Member(response->ResponseContent(), "id"), (Strings{"1", "2", "3", "4", "5", "6"}));

  // The members must come in this order too, which is why the JSON is parsed into an ordered type.
  EXPECT_EQ(Keys(json[0]), ItemPropNames());
  const nlohmann::ordered_json first = {{"id", "1"},
                                        {"controller_id", "1"},
                                        {"type", "1"},
                                        {"description", "Temperature"},
                                        {"uid", ""},
                                        {"uid2", "T1"},
                                        {"sen_type", ""},
                                        {"active", "1"},
                                        {"controller_name", "North"},
                                        {"refresh_interval", "30"},
                                        {"dimension", "C"},
                                        {"latest_value", "21.5"},
                                        {"latest_ts", "02.03.2024 00:30:00"},
                                        {"last_seen", "02.03.2024 00:30:00"},
                                        {"location", "Hall A"},
                                        {"multiplier", "1"},
                                        {"offset", ""},
                                        {"pulse_width", ""},
                                        {"min", ""},
                                        {"max", ""},
                                        {"hysteresis", ""},
                                        {"alarm", ""},
                                        {"alarm_state", ""},
                                        {"control", ""}};
  EXPECT_EQ(json[0], first);
  // Without readings: no time, and a relay without a unit is discrete.
  EXPECT_EQ(json[1].at("latest_ts"), "");
  // Item 2 is a relay and has no unit, so "discrete" takes the unit's place. Item 4 has none
  // either but is no relay, so its dimension stays empty.
  EXPECT_EQ(json[1].at("dimension"), "discrete");
  EXPECT_EQ(json[2].at("dimension"), "discrete");
  EXPECT_EQ(json[3].at("dimension"), "");
  EXPECT_EQ(json[2].at("controller_name"), "South");
}

TEST_F(ItemsCollectionTest, AnEmptyTableLoadsNothing) {
  Exec({"DELETE FROM t_items"});
  auto items = Items();
  EXPECT_EQ(items->Count(), 0);
  // An empty collection is no error: the answer is 204, without content.
  EXPECT_EQ(Send(*items, rrtGET, "/item")->ResponseCode(), 204);
}

// A filter request with its expected code; ids is compared only when that code is 200.
struct GetCase {
  std::string path;
  int code;
  Strings ids;
};
std::ostream& operator<<(std::ostream& os, const GetCase& c) { return os << c.path; }

TEST_F(ItemsCollectionTest, GetFiltersAndWindowsTheItems) {
  auto items = Items();
  // The window counts positions in the whole collection, before the filter, and limit is the
  // position where it ends. With offset=1&limit=4 it covers positions 1 to 3, which are items 2, 3
  // and 4, and controller 1 owns 2 and 4 of them. A filter that names an id and finds nothing
  // gives 404; other filters without a match give 204.
  const std::vector<GetCase> cases = {
      {"/item/controller_id=2", 200, {"3", "6"}},
      {"/item/controller_id=1,type<>4", 200, {"1", "4", "5"}},
      {"/item/uid2=T1", 200, {"1", "6"}},
      {"/item/limit=2", 200, {"1", "2"}},
      {"/item/controller_id=1&offset=1&limit=4", 200, {"2", "4"}},
      {"/item/id=5", 200, {"5"}},
      {"/item/id=50", 404, {}},
      {"/item/controller_id=9", 204, {}},
      // Numbers compare as numbers, also when the filter names them otherwise.
      {"/item/id=0x5", 200, {"5"}},
      {"/item/controller_id=02", 200, {"3", "6"}},
      {"/item/type=4,controller_id=1", 200, {"2"}},
      {"/item/controller_id=2&limit=5", 200, {"3"}},
      {"/item/controller_id=-1", 204, {}},
      {"/item/id=5,controller_id=2", 404, {}},
  };
  for (const auto& c : cases) {
    auto response = Send(*items, rrtGET, c.path);
    EXPECT_EQ(response->ResponseCode(), c.code) << c;
    if (c.code == 200) {
      EXPECT_EQ(Member(response->ResponseContent(), "id"), c.ids) << c;
    }
  }
}

// The filters of one controller's items or of one item are answered from an index, which must follow every
// change of the items: it answers as testing every item would (a range is never answered from it).
TEST_F(ItemsCollectionTest, TheFilteredGetsFollowMovesDeletionsAndNewItems) {
  auto items = Items();
  // Any code but 200 becomes an empty list. This is needed because an unknown id gives 404 while
  // the range it is compared with gives 204.
  const auto ids = [&](const std::string& filter) {
    auto response = Send(*items, rrtGET, "/item/" + filter);
    return response->ResponseCode() == 200 ? Member(response->ResponseContent(), "id") : Strings{};
  };
  // Asks for the same items twice, once by equality and once by a range around the value:
  // controller_id=2 against controller_id>1,controller_id<3. Only the first can come from the
  // index, so a stale index shows as a difference. Controller 3 and the highest ids match nothing
  // at first and cover the empty answers.
  const auto check = [&](const std::string& step) {
    for (const char* controller : {"1", "2", "3"}) {
      const std::string c = controller;
      EXPECT_EQ(ids("controller_id=" + c), ids("controller_id>" + std::to_string(std::stoi(c) - 1) + ",controller_id<" +
                                               std::to_string(std::stoi(c) + 1)))
          << step << ": controller " << c;
    }
    for (int id = 1; id <= 8; ++id)
      EXPECT_EQ(ids("id=" + std::to_string(id)), ids("id>" + std::to_string(id - 1) + ",id<" + std::to_string(id + 1)))
          << step << ": item " << id;
  };
  check("loaded");
  // The comparison in check would also pass if both answers were wrong alike, so fixed ids are
  // tested besides.
  EXPECT_EQ(ids("controller_id=2"), (Strings{"3", "6"}));

  // Item 3 changes its controller. It must leave the index entry of controller 2 and appear under
  // controller 1 at its place between 2 and 4, not at the end.
  ASSERT_EQ(Send(*items, rrtPUT, "/item", R"({"id":"3","controller_id":"1"})")->ResponseCode(), 200);
  check("moved");
  EXPECT_EQ(ids("controller_id=1"), (Strings{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(ids("controller_id=2"), (Strings{"6"}));

  ASSERT_EQ(Send(*items, rrtDELETE, "/item/id=1")->ResponseCode(), 200);
  check("deleted");
  EXPECT_EQ(ids("id=1"), Strings{});

  // The last argument forces the creation, which a plain put is denied. The new id is chosen by
  // the database, so only the number of items is compared afterwards: item 6 and the new one.
  ASSERT_EQ(Send(*items, rrtPUT, "/item", R"({"controller_id":"2","type":"1","uid2":"T8"})", {}, true)->ResponseCode(),
            201);
  check("created");
  EXPECT_EQ(ids("controller_id=2").size(), 2u);
}

struct PutCase {
  std::string path, body;
  int code;
};
// Prints the body as well, because many of the cases share one path.
std::ostream& operator<<(std::ostream& os, const PutCase& c) { return os << c.path << " " << c.body; }

TEST_F(ItemsCollectionTest, PutUpdatesAnItemButNeverCreatesOneFromOutside) {
  auto items = Items();
  TListenerRecorder created;
  items->AttachOnNewItemListener(created.Event());
  // A body that would create an item gets 405, whether it has no id or an unknown one such as 77.
  // A body that is empty, malformed or no object, one that has only an id, and a path with
  // parameters get 400.
  const std::vector<PutCase> rejected = {
      {"/item", R"({"id":"2"})", 400},  // nothing to change
      {"/item", R"({"id":2})", 400},
      {"/item", R"({"controller_id":"1","type":"1","uid2":"T9"})", 405},
      {"/item", R"({"id":"77","controller_id":"1","type":"1","uid2":"T9"})", 405},
      {"/item/limit=5", R"({"id":"2","description":"x"})", 400},
      {"/item/id=2", R"({"id":"2","description":"x"})", 400},
      {"/item", "", 400},
      {"/item", "{}", 400},
      {"/item", "[1]", 400},
      {"/item", "{\"id\":", 400},
  };
  for (const auto& c : rejected) {
    auto response = Send(*items, rrtPUT, c.path, c.body);
    EXPECT_EQ(response->ResponseCode(), c.code) << c;
    EXPECT_EQ(response->ResponseContent(), "") << c;
  }
  // No refused request left a trace: neither table nor memory grew, nobody was notified, and item
  // 2 kept its description.
  EXPECT_EQ(ItemCount(), "6");
  EXPECT_EQ(items->Count(), 6);
  EXPECT_TRUE(created.ids.empty());
  EXPECT_EQ(Column("SELECT f_description FROM t_items WHERE id = 2")[0], "Relay");

  // The id may be a JSON number here; it finds the item just as the string "2" would.
  auto response = Send(*items, rrtPUT, "/item", R"({"id":2,"description":"Pump"})");
  ASSERT_EQ(response->ResponseCode(), 200);
  EXPECT_EQ(nlohmann::json::parse(response->ResponseContent()).at("description"), "Pump");
  EXPECT_EQ(Column("SELECT f_description FROM t_items WHERE id = 2")[0], "Pump");
  // Read back through a request as well, since the item in memory must change together with its
  // row.
  EXPECT_EQ(Member(Send(*items, rrtGET, "/item/id=2")->ResponseContent(), "description"), Strings{"Pump"});
}

// A body's members without a column go to the item too, but not while its controller's lock holds the
// controller's pushes up: the work they take grows with the body.
TEST_F(ItemsCollectionTest, AnUpdateGivesTheItemMembersWithoutAColumnAfterReleasingTheControllersLock) {
  // The update takes the lock of the item's controller, so that controller has to exist as an
  // object here.
  auto controllers = TVaskKestroBaseCollection::New<TestControllers>();
  auto items = Items();
  // The registry is filled before SetBindings and cleared again at the end, as it does not own the
  // two collections.
  TVaskKestroServiceRegistry::Collections = {items.get(), controllers.get()};
  items->SetBindings();
  nlohmann::ordered_json body = {{"id", "1"}, {"description", "Boiler"}};
  constexpr int Extra = 2000;
  for (int i = 0; i < Extra; ++i) body["extra" + std::to_string(i)] = std::to_string(i);
  // Gets one entry for each release of the lock, so its size also shows how often the lock was let
  // go.
  std::vector<std::string> underLock;  // what the item held as the lock was released
  // Runs inside the update. It reads a member that has a column and the last of the 2000 extra
  // ones.
  TestController::OnUnlockItems = [&] {
    const auto item = items->Find("id", "1");
    underLock.push_back(item->GetPropValue("description") + "/" + item->GetPropValue("extra1999"));
  };
  const auto response = Send(*items, rrtPUT, "/item", body.dump());
  // Reset before the assertion: a failing ASSERT leaves the test, and the static callback would
  // keep references to local variables.
  TestController::OnUnlockItems = nullptr;
  ASSERT_EQ(response->ResponseCode(), 200);
  // At the release the description was already new and the extra member still empty. The answer
  // below contains it, so it was added after the release and before the reply.
  EXPECT_EQ(underLock, Strings{"Boiler/"});
  const auto json = nlohmann::json::parse(response->ResponseContent());
  EXPECT_EQ(json.at("extra0"), "0");
  EXPECT_EQ(json.at("extra1999"), "1999");
  EXPECT_EQ(Column("SELECT f_description FROM t_items WHERE id = 1")[0], "Boiler");
  items->UnsetBindings();
  TVaskKestroServiceRegistry::Collections.clear();
}

TEST_F(ItemsCollectionTest, TheDeviceLayerUpdatesOneMemberThroughTheUpdate) {
  auto items = Items();
  // Calls the update directly, without a path or the checks of a request, and with only the id and
  // the one member to change.
  auto response = items->ProcessUPDATERequest({{"id", "4"}, {"sen_type", "PT100"}});
  EXPECT_EQ(response->ResponseCode(), 200);
  EXPECT_EQ(Column("SELECT f_sen_type FROM t_items WHERE id = 4")[0], "PT100");
  // Members absent from the body keep their stored values; an update is not a replacement.
  EXPECT_EQ(Column("SELECT f_description FROM t_items WHERE id = 4")[0], "Voltage");
}

TEST_F(ItemsCollectionTest, AForcedPutCreatesTheItemAndAnnouncesIt) {
  auto items = Items();
  TListenerRecorder created;
  items->AttachOnNewItemListener(created.Event());
  // The same kind of body gets 405 without the force flag at the end of the call.
  auto response =
      Send(*items, rrtPUT, "/item",
           R"({"controller_id":"2","type":"4","uid2":"R7","description":"Relay 7","sen_type":""})", {}, true);
  ASSERT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
  const auto json = nlohmann::json::parse(response->ResponseContent());
  const std::string id = json.at("id");
  EXPECT_FALSE(json.contains("_timezone"));
  // Exactly one announcement, with the id that the database assigned.
  EXPECT_EQ(created.ids, Strings{id});
  EXPECT_EQ(Column("SELECT f_uid2 || '/' || f_description FROM t_items WHERE id = " + id)[0], "R7/Relay 7");
  EXPECT_EQ(Member(Send(*items, rrtGET, "/item/uid2=R7")->ResponseContent(), "id"), Strings{id});

  // The required members, and the key of an item within its controller.
  EXPECT_EQ(Send(*items, rrtPUT, "/item", R"({"controller_id":"2","uid2":"R8"})", {}, true)->ResponseCode(), 400);
  // Controller and uid2 together must be unique. The uid2 alone need not be: the seed has T1
  // twice, as item 1 of controller 1 and item 6 of controller 2.
  EXPECT_EQ(Send(*items, rrtPUT, "/item", R"({"controller_id":"2","type":"4","uid2":"R7"})", {}, true)->ResponseCode(),
            409);
  // Six seeded items and the one created; the refused attempts neither stayed in memory nor were
  // announced.
  EXPECT_EQ(items->Count(), 7);
  EXPECT_EQ(created.ids.size(), 1u);
}

TEST_F(ItemsCollectionTest, DeleteRemovesTheMatchingItemWithItsListeners) {
  auto items = Items();
  TListenerRecorder deleted;
  items->AttachBeforeDeleteItemListener(deleted.Event());
  // A deletion without any filter is refused, so a bare path can never empty the table.
  EXPECT_EQ(Send(*items, rrtDELETE, "/item")->ResponseCode(), 400);
  EXPECT_EQ(Send(*items, rrtDELETE, "/item/id=50")->ResponseCode(), 404);
  EXPECT_EQ(ItemCount(), "6");

  // The filter matches items 3 and 6, but one request deletes one item.
  EXPECT_EQ(Send(*items, rrtDELETE, "/item/controller_id=2")->ResponseCode(), 200);  // the first of them
  EXPECT_EQ(deleted.ids, Strings{"3"});
  EXPECT_EQ(MemoryIds(*items), (Strings{"1", "2", "4", "5", "6"}));
  EXPECT_EQ(Column("SELECT id FROM t_items ORDER BY id"), (Strings{"1", "2", "4", "5", "6"}));
}

// A deletion behind another client's open transaction (an import that stores readings and has not committed)
// waits for it without the locks that readers and the controllers' pushes take, then deletes the item once that
// transaction committed; when it did not within the deletion's wait, the answer is 409 and nothing changed.
TEST_F(ItemsCollectionTest, ADeletionWaitingForAnotherTransactionStallsNoOneAndEndsIn409OrDeletes) {
  struct Case {
    const char* name;
    bool clientCommits;  // while the deletion waits
    int code;
  };
  const Case cases[] = {{"the client commits meanwhile", true, 200}, {"the client keeps its rows", false, 409}};
  // The wait is a static setting shared by all item collections, so it is kept here and put back
  // at the end.
  const auto wait = TVaskKestroItemsCollection::DeletionLockWait;
  // Short enough to let the 409 case end soon, yet well above the 300 ms after which the test
  // looks at the waiting deletion.
  TVaskKestroItemsCollection::DeletionLockWait = std::chrono::seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, because the first one really deletes item 1.
    Exec(kItemsSeed);
    auto controllers = TVaskKestroBaseCollection::New<TestControllers>();
    auto items = Items();
    TVaskKestroServiceRegistry::Collections = {items.get(), controllers.get()};
    items->SetBindings();
    // A connection of its own, since the deletion has to meet a transaction other than the one it
    // runs in.
    auto client = testsupport::Attach(*db);
    client->StartTransaction(TFbIsolation::Snapshot);
    TFbQuery reading(client);
    // The open row belongs to item 2, yet the deletion of item 1 has to wait for this transaction
    // too.
    reading.SetSQL("INSERT INTO t_items_data (f_item_id, f_value) VALUES (2, '1')");
    reading.Execute();

    // On its own thread, as Send returns only once the wait is over. The async policy matters: a
    // deferred call would not start before get().
    auto deletion = std::async(std::launch::async, [&] { return Send(*items, rrtDELETE, "/item/id=1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its wait
    // Another controller's reader and the item's own controller's push go on meanwhile.
    EXPECT_EQ(Send(*items, rrtGET, "/item/controller_id=2")->ResponseCode(), 200);
    const auto owner = controllers->Find("id", "1");
    // Would block here if the deletion held the controller's item lock while it waits.
    owner->LockItems();
    owner->UnlockItems();
    // Asks without waiting. A timeout shows that the deletion was still pending while the read and
    // the lock above went through.
    EXPECT_EQ(deletion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    if (c.clientCommits) client->Commit();
    // Returns soon after a commit; in the other case it blocks until the deletion gives up.
    const auto response = deletion.get();
    // Must come after get(): ended earlier, the client's transaction would no longer be in the way
    // and the second case would not reach its 409.
    client->Rollback();
    EXPECT_EQ(response->ResponseCode(), c.code);
    const Strings remaining = c.code == 200 ? Strings{"2", "3", "4", "5", "6"} : Strings{"1", "2", "3", "4", "5", "6"};
    EXPECT_EQ(MemoryIds(*items), remaining);
    EXPECT_EQ(Column("SELECT id FROM t_items ORDER BY id"), remaining);
    // The two readings of item 1 go with it, or both remain: a refused deletion must not have
    // removed part of the data.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM t_items_data WHERE f_item_id = 1")[0], c.code == 200 ? "0" : "2");
    if (c.code == 409) {
      EXPECT_NE(response->ResponseContent().find("Another transaction holds the rows of item 1"), std::string::npos)
          << response->ResponseContent();
    }
    // The collections are destroyed at the end of each round, so the bindings and the registry's
    // pointers have to go first.
    items->UnsetBindings();
    TVaskKestroServiceRegistry::Collections.clear();
  }
  TVaskKestroItemsCollection::DeletionLockWait = wait;
}

TEST_F(ItemsCollectionTest, ADeletedControllerTakesItsItemsOutOfMemory) {
  auto controllers = TVaskKestroBaseCollection::New<TestControllers>();
  auto items = Items();
  TVaskKestroServiceRegistry::Collections = {items.get(), controllers.get()};
  items->SetBindings();
  TListenerRecorder deleted;
  items->AttachBeforeDeleteItemListener(deleted.Event());

  // Only the controllers get a request; the items learn of the deletion through their bindings.
  ASSERT_EQ(Send(*controllers, rrtDELETE, "/controller/id=1")->ResponseCode(), 200);
  // The items' listeners hear of each item that leaves, in collection order, just as if it had
  // been deleted singly.
  EXPECT_EQ(deleted.ids, (Strings{"1", "2", "4", "5"}));
  EXPECT_EQ(MemoryIds(*items), (Strings{"3", "6"}));

  // Unbound, the items no longer follow the controllers.
  items->UnsetBindings();
  // Controller 2 is gone now, but items 3 and 6 stay in memory, since nothing tells the collection
  // about it any more.
  ASSERT_EQ(Send(*controllers, rrtDELETE, "/controller/id=2")->ResponseCode(), 200);
  EXPECT_EQ(MemoryIds(*items), (Strings{"3", "6"}));
  TVaskKestroServiceRegistry::Collections.clear();
}

}  // namespace
