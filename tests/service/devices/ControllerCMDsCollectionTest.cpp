/*
 * Runs the command collection against the suite's database and checks three views of it together:
 * the answer to a request, the list in memory and the stored row. Start() creates the collections,
 * puts them into the service registry and binds the commands to the controllers, so rows that a
 * test adds by hand and wants loaded go in before it. A new command is translated with the model
 * text of its controller, stored, and put at index 0, which is why the tests read Command(0) right
 * after creating one. Commands that can't be translated take the same path and end with status 6.
 */
#include "devices/Collections.ControllerCMDs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../framework/CollectionTestSupport.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/Classes.Settings.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// As much of a controller as commands use: its id, display name and model text.
constexpr TVaskKestroModelField TestControllerFields[] = {
    {"id", "id", TVaskKestroFieldFlag::Key},
    {"display_name", "f_display_name", TVaskKestroFieldFlag::Required},
    {"name", "f_name"}};

// The model text may be missing, as only the display name is required; a test relies on this for a
// controller that has not reported its model.
class TestController : public TVaskKestroModel {
 public:
  static constexpr TVaskKestroModelLayout Layout{"controller", "t_controllers", TestControllerFields};
  using TVaskKestroModel::TVaskKestroModel;
};

class TestControllers : public TVaskKestroBaseCollection {
 public:
  TestControllers() : TVaskKestroBaseCollection("controller", TVaskKestroModelClass::Of<TestController>()) {}
  using TVaskKestroBaseCollection::ProcessNEWRequest;
  using TVaskKestroBaseCollection::ProcessUPDATERequest;

  // Gives -1 for an unknown id. The tests hand the result straight to DeleteItem, so they ask only
  // for ids that are in the list.
  int IndexOf(const std::string& id) const {
    for (int i = 0; i < Count(); ++i)
      if (Items(i)->GetPropValue("id") == id) return i;
    return -1;
  }

 protected:
  void LoadItems() override {
    auto query = Database().CreateQuery();
    query->SetSQL("SELECT * FROM t_controllers ORDER BY id");
    query->Open();
    LoadItemsFromQuery(*query);
  }
};

// Counts the notifications of one collection event.
struct Counter {
  int calls = 0;
  std::vector<std::string> ids;
  // Takes the id as text during the call, so the test can still compare it when the model has
  // changed or gone.
  void Heard(TVaskKestroModel& model) {
    ++calls;
    ids.push_back(model.GetPropValue("id"));
  }
  // The event is bound to this very object, so the counter must stay alive and in place while the
  // collection can still notify it.
  TNotifyEvent Event() { return TNotifyEvent::Of<&Counter::Heard>(*this); }
};

// The container's settings, database and directory over the suite's database, which each test empties and
// fills with three controllers and three commands.
class ControllerCMDsCollectionTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    // The commands differ on purpose in how much is filled in: 10 has a translation, 11 has both
    // times, and 12 has only its controller and text, so the rest of 12 shows the defaults (status
    // 0, empty texts, 0 attempts).
    Exec({"DELETE FROM t_controllers",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (1, 'Boiler room', 'Sorvan 4R')",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (2, 'Pump house', 'Peltra')",
          "INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (3, 'Gate', 'Vintor')",
          "INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status, f_translated_cmd, f_description) "
          "VALUES (10, 1, 'r1=1', 1, 'r1=1', 'Relay 1')",
          "INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status, f_done_ts, f_registered_ts) "
          "VALUES (11, 2, 'r2=0', 2, '2024-03-01 10:01:02', '2024-03-01 10:00:00')",
          "INSERT INTO t_controller_commands (id, f_controller_id, f_cmd) VALUES (12, 1, 'pp=60')"});
  }

  void TearDown() override {
    // Unbinding comes first, while both collections still exist. The registry holds plain
    // pointers, so it is emptied before the objects go. The check for null covers a test that has
    // already reset the commands itself.
    if (fCommands) fCommands->UnsetBindings();
    TVaskKestroServiceRegistry::Collections.clear();
    fCommands.reset();
    fControllers.reset();
    CollectionTest::TearDown();
  }

  // Both collections, bound as the container binds them; without the controllers when asked.
  void Start(bool withControllers = true) {
    if (withControllers) {
      fControllers = TVaskKestroBaseCollection::New<TestControllers>();
      TVaskKestroServiceRegistry::Collections.push_back(fControllers.get());
    }
    fCommands = TVaskKestroBaseCollection::New<TVaskKestroControllerCMDsCollection>();
    TVaskKestroServiceRegistry::Collections.push_back(fCommands.get());
    // Comes after both registrations, so that the controllers can be found; with Start(false)
    // there are none to bind to.
    fCommands->SetBindings();
  }

  // Goes through the router's own parsing, so path, body and headers take effect as in a request
  // to the service. Tests that need only the creation call ProcessNEWRequest directly.
  PVaskKestroSharedResponse Request(TVaskKestroRouterRequestType type, const std::string& path,
                                    const std::string& body = "", const std::vector<std::string>& headers = {}) {
    const auto request =
        TVaskKestroRouterRequest::Deserialize(path, type, body, {"command", "controller"}, false, headers);
    EXPECT_NE(request, nullptr) << path;
    return fCommands->ProcessRouterRequest(*request);
  }

  // Runs a statement; the rows of a SELECT.
  static Rows Run(const std::string& sql) {
    // A plain starts-with test: the text must begin with SELECT in capitals. Anything else is
    // executed as a statement and gives no rows.
    if (sql.rfind("SELECT", 0) == 0) return testsupport::Rows(*db, sql);
    Exec({sql});
    return {};
  }

  // id, status, translated command, description of the commands in memory, in list order.
  Rows Listed() const {
    Rows rows;
    // The read section spans the whole loop, so count and items belong to one state of the list.
    fCommands->CollectionBeginRead();
    for (int i = 0; i < fCommands->Count(); ++i) {
      const auto* cmd = dynamic_cast<const TVaskKestroControllerCMD*>(fCommands->Items(i));
      rows.push_back({cmd->GetPropValue("id"), cmd->GetPropValue("status"), cmd->TranslatedCMD(), cmd->Description()});
    }
    fCommands->CollectionEndRead();
    return rows;
  }

  // Casting to a reference throws if the item has another type. The index is resolved at the call:
  // after another command is created, Command(0) is that newer one, while a reference taken
  // earlier still means the old one.
  TVaskKestroControllerCMD& Command(int index) const {
    return dynamic_cast<TVaskKestroControllerCMD&>(*fCommands->Items(index));
  }

  // Declared before the commands, so even without TearDown the controllers would be destroyed
  // after them.
  std::unique_ptr<TestControllers> fControllers;
  std::unique_ptr<TVaskKestroControllerCMDsCollection> fCommands;
};

TEST_F(ControllerCMDsCollectionTest, LoadsEveryCommandNewestFirstWithItsControllersName) {
  Start();
  // Newest first means descending ids here: 12, 11, 10.
  EXPECT_EQ(Listed(), (Rows{{"12", "0", "", ""}, {"11", "2", "", ""}, {"10", "1", "r1=1", "Relay 1"}}));
  EXPECT_EQ(Command(0).ControllerName(), "Boiler room");
  EXPECT_EQ(Command(1).ControllerName(), "Pump house");
  EXPECT_EQ(Command(0).Attempts(), 0);
}

TEST_F(ControllerCMDsCollectionTest, PutCreatesTranslatesAndStoresNewCommandsAtTheHead) {
  Start();
  Counter created;
  fCommands->AttachOnNewItemListener(created.Event());

  struct Case {
    std::string body;
    std::string status;
    std::string translated;
    std::string description;
  };
  // Acceptance depends on the controller's model: r8=0 passes for controller 2 (Peltra), while
  // r5=1 fails for controller 1 (Sorvan 4R). The controller id may come as text or as a number.
  for (const Case& c : std::vector<Case>{{R"({"controller_id":"1","cmd":"r3=1"})", "0", "r3=1", "Relay 3"},
                                         {R"({"controller_id":2,"cmd":"r8=0","type":"web"})", "0", "r8=0", "Relay 8"},
                                         {R"({"controller_id":"3","cmd":"FIN"})", "0", "FIN", ""},
                                         // kept, but marked as not valid for the model and never translated
                                         {R"({"controller_id":"2","cmd":"pp=300"})", "6", "", ""},
                                         {R"({"controller_id":"1","cmd":"r5=1"})", "6", "", ""}}) {
    SCOPED_TRACE(c.body);
    const int before = fCommands->Count();
    const auto response = Request(rrtPUT, "/command", c.body);
    // 201 is expected for the rejected texts too: the command is kept, and only its status 6 tells
    // that it won't do for the model.
    ASSERT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
    ASSERT_EQ(fCommands->Count(), before + 1);
    const TVaskKestroControllerCMD& cmd = Command(0);
    // The listener already sees the final id, so the announcement comes after the id has been
    // assigned.
    EXPECT_EQ(created.ids.back(), cmd.GetPropValue("id"));
    EXPECT_EQ((std::vector<std::string>{cmd.GetPropValue("status"), cmd.TranslatedCMD(), cmd.Description()}),
              (std::vector<std::string>{c.status, c.translated, c.description}));
    const auto body = nlohmann::json::parse(response->ResponseContent());
    EXPECT_EQ(body["status"], c.status);
    EXPECT_EQ(body["translated_cmd"], c.translated);
    // The answer shows a dash for a command that is not done, although the model and the row do
    // hold a time, as checked below.
    EXPECT_EQ(body["done_ts"], "-");

    // The row holds what memory holds, the validation time included.
    const Rows row =
        Run("SELECT f_status, f_translated_cmd, f_description, f_done_ts, f_registered_ts "
            "FROM t_controller_commands WHERE id = " +
            cmd.GetPropValue("id"));
    // Must stop the test on failure, since the next lines index row[0].
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], c.status);
    EXPECT_EQ(row[0][1], c.translated);
    EXPECT_EQ(row[0][2], c.description);
    EXPECT_EQ(row[0][3], cmd.GetPropValue("done_ts"));
    EXPECT_NE(row[0][3], "");
    EXPECT_NE(row[0][4], "");
  }
  // One notice for each case, the two with status 6 included.
  EXPECT_EQ(created.calls, 5);
}

TEST_F(ControllerCMDsCollectionTest, TranslationFollowsTheControllersModelTexts) {
  Run("INSERT INTO t_controllers (id, f_display_name) VALUES (4, 'Not yet seen')");
  Start();
  auto create = [&](const std::string& controller, const std::string& cmd) {
    const auto response = fCommands->ProcessNEWRequest({{"controller_id", controller}, {"cmd", cmd}});
    EXPECT_EQ(response->ResponseCode(), 201) << response->ResponseContent();
    // Reads index 0 straight after the request, which works because new commands join at the head.
    return std::vector<std::string>{Command(0).GetPropValue("status"), Command(0).TranslatedCMD()};
  };

  // A controller whose device has not reported its model yet.
  EXPECT_EQ(create("4", "r1=1"), (std::vector<std::string>{"6", ""}));
  // The translation uses the model text as it is when the command is created: the same r1=1 that
  // just ended with status 6 now passes.
  ASSERT_EQ(fControllers->ProcessUPDATERequest({{"id", "4"}, {"name", "Sorvan"}})->ResponseCode(), 200);
  EXPECT_EQ(create("4", "r1=1"), (std::vector<std::string>{"0", "r1=1"}));
  // Once the device has reported its model, its commands translate for it.
  ASSERT_EQ(fControllers->ProcessUPDATERequest({{"id", "1"}, {"name", "Rasmet"}})->ResponseCode(), 200);
  // The text itself can change in translation: r1=1 becomes ron=1 for this model, where the
  // earlier one kept it as it was.
  EXPECT_EQ(create("1", "r1=1"), (std::vector<std::string>{"0", "ron=1"}));
  // A controller created while the service runs.
  const auto added = fControllers->ProcessNEWRequest({{"display_name", "Annex"}, {"name", "Tavrel"}});
  ASSERT_EQ(added->ResponseCode(), 201);
  // The id is assigned on creation, so it is taken from the answer and not assumed.
  const std::string annex = nlohmann::json::parse(added->ResponseContent())["id"];
  EXPECT_EQ(create(annex, "r3=0"), (std::vector<std::string>{"0", "rof=4"}));
}

TEST_F(ControllerCMDsCollectionTest, ValidationStoresEveryStatusChangeAndAnnouncesIt) {
  Start();
  Counter updated;
  fCommands->AttachAfterUpdateItemListener(updated.Event());
  TVaskKestroControllerCMD& cmd = Command(0);  // 12, pp=60 for the Sorvan controller
  // Status, attempts and validation together give a single notice for 12, as the check of
  // updated.ids shows; an extra notice from any of the three calls would fail it.
  cmd.SetStatus(TVaskKestroControllerCMD::StatusSent);
  cmd.IncAttempts();
  EXPECT_TRUE(cmd.Validate());

  const Rows row =
      Run("SELECT f_status, f_translated_cmd, f_attempts, f_done_ts FROM t_controller_commands "
          "WHERE id = 12");
  // Command 12 was loaded without a translation; by now the row holds pp=60, status 1 and one
  // attempt.
  EXPECT_EQ(row, (Rows{{"1", "pp=60", "1", cmd.GetPropValue("done_ts")}}));
  EXPECT_EQ(updated.ids, (std::vector<std::string>{"12"}));
  // The controller's name is the join's and never goes to the table.
  EXPECT_EQ(cmd.ControllerName(), "Boiler room");
}

TEST_F(ControllerCMDsCollectionTest, GetShiftsTheTimesOfDoneCommandsOnly) {
  Start();
  // The header gives minutes: 10:01:02 plus 90 minutes is 11:31:02, and the date changes to
  // day.month.year on the way out.
  const auto response = Request(rrtGET, "/command", "", {"X-User-Timezone: 90"});
  ASSERT_EQ(response->ResponseCode(), 200);
  const auto list = nlohmann::json::parse(response->ResponseContent());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["id"], "11");
  EXPECT_EQ(list[1]["done_ts"], "01.03.2024 11:31:02");
  EXPECT_EQ(list[1]["registered_ts"], "01.03.2024 11:30:00");
  EXPECT_EQ(list[2]["done_ts"], "-");
}

TEST_F(ControllerCMDsCollectionTest, DeleteIsRefused) {
  Start();
  // Refused with an id and without one; the counts below make sure that neither the list nor the
  // table lost anything.
  for (const std::string path : {"/command/id=10", "/command"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Request(rrtDELETE, path)->ResponseCode(), 405);
  }
  EXPECT_EQ(fCommands->Count(), 3);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM t_controller_commands"), (Rows{{"3"}}));
}

TEST_F(ControllerCMDsCollectionTest, DeletingAControllerDropsItsCommandsWithoutNotice) {
  Start();
  Counter deleted;
  fCommands->AttachBeforeDeleteItemListener(deleted.Event());
  fControllers->DeleteItem(fControllers->IndexOf("1"));
  // Commands 12 and 10 belong to controller 1 and go together; 11 belongs to controller 2 and
  // stays.
  EXPECT_EQ(Listed(), (Rows{{"11", "2", "", ""}}));
  EXPECT_EQ(deleted.calls, 0);
  // A command whose row was made before the deletion and that joins the list after it leaves again.
  ASSERT_EQ(fCommands->ProcessNEWRequest({{"controller_id", "1"}, {"cmd", "r1=1"}})->ResponseCode(), 201);
  EXPECT_EQ(Listed(), (Rows{{"11", "2", "", ""}}));

  // Unbound, the collection no longer follows the controllers.
  fCommands->UnsetBindings();
  fControllers->DeleteItem(fControllers->IndexOf("2"));
  EXPECT_EQ(fCommands->Count(), 1);
}

TEST_F(ControllerCMDsCollectionTest, WithoutControllersCollectionCommandsAreKeptAsNotValid) {
  Start(false);
  const auto response = fCommands->ProcessNEWRequest({{"controller_id", "1"}, {"cmd", "r1=1"}});
  ASSERT_EQ(response->ResponseCode(), 201);
  // With no controllers to look in there is no model text, and the outcome is the same status 6 as
  // for a text the model rejects.
  EXPECT_EQ(Command(0).GetStatus(), TVaskKestroControllerCMD::StatusInvalid);
  EXPECT_EQ(Run("SELECT f_status FROM t_controller_commands WHERE id = " + Command(0).GetPropValue("id")),
            (Rows{{"6"}}));
}

TEST_F(ControllerCMDsCollectionTest, TheLatestCollectionIsTheHostUntilItGoes) {
  Start(false);
  // Neither registered nor bound: creating it is enough to make it the host.
  auto second = TVaskKestroBaseCollection::New<TVaskKestroControllerCMDsCollection>();
  EXPECT_EQ(TVaskKestroControllerCMD::Host(), second.get());
  // The older one going must not unregister its successor.
  fCommands.reset();
  EXPECT_EQ(TVaskKestroControllerCMD::Host(), second.get());
  second.reset();
  // Once the current host goes there is none; the role does not fall back to an earlier
  // collection.
  EXPECT_EQ(TVaskKestroControllerCMD::Host(), nullptr);
}

}  // namespace
