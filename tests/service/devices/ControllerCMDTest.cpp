/*
 * Checks the controller command object from its registered layout to its loading from a database
 * row. Most tests build a command from a JSON text with the Command helper and then look at its
 * typed getters, its serialised form or the effect of Validate. Validate reaches the outside
 * through a host set for the whole class, which the tests replace with a fake that supplies model
 * names and records what is stored; the host has to be set before the call and is cleared after
 * each test. The last suite runs the loading query on a test database instead.
 */
#include "devices/Models.ControllerCMD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseFixture.h"
#include "devices/Classes.ControllerCMDAdapter.h"
#include "firebird/Firebird.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "vask/DateTimeUtils.h"

namespace {

using testsupport::TestDatabase;

// Controllers by id, and every store of a command as the JSON it had at that moment.
class FakeHost : public IVaskKestroControllerCMDHost {
 public:
  std::map<std::int32_t, std::string> names;
  // Texts rather than pointers, so a record still shows the command as it was stored even if the
  // object changes afterwards.
  std::vector<std::string> stored;

  // An unknown id gives the same empty text as a controller listed without a name, so Validate
  // meets both cases in the same way.
  std::string ControllerModelName(std::int32_t aControllerID) const override {
    const auto it = names.find(aControllerID);
    return it == names.end() ? std::string() : it->second;
  }
  void StoreCommand(const TVaskKestroControllerCMD& aCMD) override { stored.push_back(aCMD.ToJSON().dump()); }
  // The ordered JSON type keeps its keys in insertion order, so both overloads record texts that
  // can be compared character by character.
  void StoreCommand(const nlohmann::ordered_json& aValues) override { stored.push_back(aValues.dump()); }
};

class ControllerCMDTest : public testing::Test {
 protected:
  // The host is static while the fake is a local of one test body. Clearing it here keeps a later
  // test from reaching an object that no longer exists, and gives the test without a host the
  // state it needs.
  void TearDown() override { TVaskKestroControllerCMD::SetHost(nullptr); }

  // Properties missing from the JSON read as empty text. Callers paste their values straight into
  // the JSON, so a value with a quote or a backslash would have to be escaped first.
  std::unique_ptr<TVaskKestroControllerCMD> Command(const std::string& json) {
    auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(fDir);
    cmd->Deserialize(json);
    return cmd;
  }

  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ControllerCMDTest, RegistersItsLayoutOnce) {
  // The test doesn't fill the directory itself; the "command" unit read further down is there
  // because a command was created with it.
  const auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(fDir);
  // The list form writes just the named properties, and one that was never set appears as an empty
  // string instead of being dropped.
  EXPECT_EQ(cmd->Serialize(std::vector<std::string>{"id"}), R"({"id":""})");
  EXPECT_EQ(cmd->ToJSON().dump(),
            R"({"id":"","controller_id":"","cmd":"","type":"","status":"","translated_cmd":"","description":"",)"
            R"("attempts":"","registered_ts":"","done_ts":"","controller_name":""})");
  const TVaskKestroModelPropsDirectoryUnit unit = fDir.GetDataUnit("command");
  EXPECT_EQ(unit.TableName, "t_controller_commands");
  EXPECT_EQ(unit.PrimaryKey, "id");
  EXPECT_EQ(unit.RequiredProps, (std::vector<std::string>{"controller_id", "cmd"}));
  // The controller's name comes from a join and must never be written to the command's table.
  EXPECT_TRUE(fDir.ReadonlyProp("command", "controller_name"));
  // The counterpart of the check above: it would fail if the read-only mark covered the whole unit
  // and not just the joined name.
  EXPECT_FALSE(fDir.ReadonlyProp("command", "status"));
}

// The relay number is the text between the leading "r" and "=", kept only if it is a number above
// zero. It is worked out apart from the type, so "r0=1" is still a switch-on command although its
// relay is empty.
TEST_F(ControllerCMDTest, TypedPropertiesReadDefaultsForTextThatIsNoNumber) {
  struct Case {
    std::string cmd;
    std::int32_t type;
    std::string relay;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"r1=1", kctSwitchON, "1", "ON"},
                                         {"r4=0", kctSwitchOFF, "4", "OFF"},
                                         {"r12=0", kctSwitchOFF, "12", "OFF"},
                                         {"rpl2=500", kctPulse, "", "in pulse"},  // "pl2" is no number
                                         {"pp=120", kctPeriod, "", "120"},
                                         {"pp=pp=5", kctPeriod, "", "pp=5"},  // only the first "pp=" goes
                                         {"FIN", kctFIN, "", "in fin"},
                                         {"r0=1", kctSwitchON, "", "ON"},
                                         {"r-2=1", kctSwitchON, "", "ON"},
                                         {"x", kctUnknown, "", ""},
                                         {"", kctUnknown, "", ""}}) {
    SCOPED_TRACE(c.cmd);
    const auto cmd = Command(R"({"cmd":")" + c.cmd + R"("})");
    EXPECT_EQ(cmd->CMDType(), c.type);
    EXPECT_EQ(cmd->RelayNumber(), c.relay);
    EXPECT_EQ(cmd->ExpectedValue(), c.expected);
  }

  const auto numbers = Command(R"({"id":"12","controller_id":"3","attempts":"4","status":"5"})");
  EXPECT_EQ(numbers->ID(), 12);
  EXPECT_EQ(numbers->ControllerID(), 3);
  EXPECT_EQ(numbers->Attempts(), 4);
  EXPECT_EQ(numbers->GetStatus(), 5);
  // Unreadable numbers become 0, but an unreadable status becomes -1, because 0 is a status that
  // commands really carry, as the validation cases show.
  const auto words = Command(R"({"id":"x","controller_id":"","attempts":"many","status":"new"})");
  EXPECT_EQ(words->ID(), 0);
  EXPECT_EQ(words->ControllerID(), 0);
  EXPECT_EQ(words->Attempts(), 0);
  EXPECT_EQ(words->GetStatus(), -1);
  EXPECT_EQ(Command("{}")->GetStatus(), -1);
}

// The counter is stored as text: it is read, raised and written back. Empty text and "x" both read
// as 0 and so become 1, while "4" becomes 5.
TEST_F(ControllerCMDTest, AttemptsCountUpFromWhatTheyRead) {
  for (const auto& [stored, next] : std::vector<std::pair<std::string, int>>{{"", 1}, {"x", 1}, {"4", 5}}) {
    SCOPED_TRACE(stored);
    const auto cmd = Command(R"({"attempts":")" + stored + R"("})");
    EXPECT_EQ(cmd->IncAttempts(), next);
    EXPECT_EQ(cmd->GetPropValue("attempts"), std::to_string(next));
  }
  const auto cmd = Command("{}");
  // A negative status is written as it stands, without a range check.
  cmd->SetStatus(-1);
  EXPECT_EQ(cmd->GetPropValue("status"), "-1");
  // Pins the number behind the constant, since the number is what ends up in the property's text.
  cmd->SetStatus(TVaskKestroControllerCMD::StatusReplaced);
  EXPECT_EQ(cmd->GetPropValue("status"), "7");
}

struct SerializeCase {
  std::string status;
  std::string registered;
  std::string done;
  // Minutes added to the stored time, negative for zones behind it: with -60, half past midnight
  // on 1 January 2024 becomes 23:30 on 31 December 2023.
  int offset;
  std::string registeredOut;
  std::string doneOut;
};

// Status "2" is the one treated as done here. "x" reads as -1 and so hides the done stamp just as
// "0" and "1" do, while the registration stamp is shifted whatever the status.
TEST_F(ControllerCMDTest, SerializeShiftsTimeStampsAndHidesThoseOfUnfinishedCommands) {
  for (const SerializeCase& c : std::vector<SerializeCase>{
           // done: both stamps move into the client's zone, across days and years
           {"2", "01.03.2024 10:00:00", "01.03.2024 10:05:30", 120, "01.03.2024 12:00:00", "01.03.2024 12:05:30"},
           {"2", "01.01.2024 00:30:00", "31.12.2023 23:59:59", -60, "31.12.2023 23:30:00", "31.12.2023 22:59:59"},
           {"2", "28.02.2024 23:00:00", "28.02.2024 23:00:00", 90, "29.02.2024 00:30:00", "29.02.2024 00:30:00"},
           // not done: "done_ts" is "-" whatever it holds
           {"1", "01.03.2024 10:00:00", "01.03.2024 10:05:30", 120, "01.03.2024 12:00:00", "-"},
           {"0", "01.03.2024 10:00:00", "", 0, "01.03.2024 10:00:00", "-"},
           {"x", "01.03.2024 10:00:00", "01.03.2024 10:05:30", 0, "01.03.2024 10:00:00", "-"},
           // stamps of another form pass unchanged
           {"2", "-", "2024-03-01 10:00", 60, "-", "2024-03-01 10:00"},
           {"2", "", "32.01.2024 10:00:00", 60, "", "32.01.2024 10:00:00"},
       }) {
    SCOPED_TRACE(c.status + " " + c.registered + " " + c.done + " " + std::to_string(c.offset));
    const auto cmd = Command(R"({"id":"7","controller_id":"2","cmd":"r1=1","status":")" + c.status +
                             R"(","registered_ts":")" + c.registered + R"(","done_ts":")" + c.done + R"("})");
    const std::string json = cmd->Serialize(c.offset);
    // Comparing the full text also fixes the order of the keys and shows that the other properties
    // pass through unchanged.
    EXPECT_EQ(json, R"({"id":"7","controller_id":"2","cmd":"r1=1","type":"","status":")" + c.status +
                        R"(","translated_cmd":"","description":"","attempts":"","registered_ts":")" + c.registeredOut +
                        R"(","done_ts":")" + c.doneOut + R"(","controller_name":""})");
    // The model itself keeps the stored times.
    EXPECT_EQ(cmd->GetPropValue("done_ts"), c.done);
  }
}

// Validate gets the model name from the host by controller id, translates, stamps "done_ts" and
// stores. For controller 1, a Tavrel, "r3=1" becomes "ron=4" and the status stays as it was.
// Controller 2 is a Quillon, which takes only the period, so "r1=1" sets status 6. The result is
// true in both cases, so a caller has to read the status to learn of a refusal.
TEST_F(ControllerCMDTest, ValidateTranslatesStampsAndStoresThroughTheHost) {
  FakeHost host;
  host.names = {{1, "Tavrel 4R"}, {2, "Quillon"}, {3, ""}};
  TVaskKestroControllerCMD::SetHost(&host);

  struct Case {
    std::string json;
    std::string statusAfter;
    std::string translated;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"controller_id":"1","cmd":"r3=1","status":"0"})", "0", "ron=4", "Relay 3"},
           {R"({"controller_id":"1","cmd":"r3=0","status":"5"})", "5", "rof=4", "Relay 3"},
           // the model cannot take it: kept and stored, but marked, with the earlier translation untouched
           {R"({"controller_id":"2","cmd":"r1=1","status":"0","translated_cmd":"old"})", "6", "old", ""},
           {R"({"controller_id":"3","cmd":"pp=300","status":"1"})", "6", "", ""},  // no model reported yet
           {R"({"controller_id":"9","cmd":"pp=300","status":"0"})", "6", "", ""},  // no such controller
       }) {
    SCOPED_TRACE(c.json);
    // Emptied for each row, so the size check below counts the stores of this call alone.
    host.stored.clear();
    const auto cmd = Command(c.json);
    const TDateTime before = NowUTC();
    EXPECT_TRUE(cmd->Validate());
    EXPECT_EQ(cmd->GetPropValue("status"), c.statusAfter);
    EXPECT_EQ(cmd->TranslatedCMD(), c.translated);
    EXPECT_EQ(cmd->Description(), c.description);
    // TDateTime counts days, hence the factor 86400 below. The stamp's text has whole seconds and
    // can read slightly earlier than the clock value taken before, which is why the absolute
    // difference is used.
    TDateTime done = 0;
    ASSERT_TRUE(TryParseDBTimestamp(cmd->GetPropValue("done_ts"), done));
    // Stamped in UTC: within a second (the text's precision) of the clock read before the call.
    EXPECT_LT(std::fabs(done - before) * 86400, 2.0);
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(host.stored.size(), 1u);
    // Equal texts mean that status, translation and stamp were all set before the store; a change
    // made after it would be missing from the record.
    EXPECT_EQ(host.stored[0], cmd->ToJSON().dump());
  }

  // With the model text given, the host is not asked for it.
  host.stored.clear();
  // Controller 2 is a Quillon in the host's list and would refuse "FIN". Success therefore shows
  // that the given "Vintor" was used. The status was 1 beforehand and is kept.
  const auto cmd = Command(R"({"controller_id":"2","cmd":"FIN","status":"1"})");
  EXPECT_TRUE(cmd->Validate("Vintor"));
  EXPECT_EQ(cmd->TranslatedCMD(), "FIN");
  EXPECT_EQ(cmd->GetStatus(), TVaskKestroControllerCMD::StatusSent);
  EXPECT_EQ(host.stored.size(), 1u);
}

// With no host there is no model name, so the translation fails as it does for an unknown
// controller, and Validate still returns true.
TEST_F(ControllerCMDTest, ValidateWithoutHostMarksTheCommandAndStoresNothing) {
  const auto cmd = Command(R"({"controller_id":"1","cmd":"r1=1","status":"0"})");
  EXPECT_TRUE(cmd->Validate());
  EXPECT_EQ(cmd->GetStatus(), TVaskKestroControllerCMD::StatusInvalid);
}

// The loading query of the commands collection over the real schema: every property finds its column, the
// table supplies status, attempts and the registration time, and the join the controller's name.
class ControllerCMDRowTest : public testsupport::TestDatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    // Must come first: it provides the database whose path the next line uses.
    TestDatabaseSuite::SetUpTestSuite();
    TFbConnection setup({db->Path(), TestDatabase::User, "", ""});
    setup.Connect();
    // The loading query joins on the controller's id, so without this row neither command would be
    // returned.
    setup.ExecSQL("INSERT INTO t_controllers (id, f_display_name, f_name) VALUES (4, 'Boiler room', 'Sorvan')");
    // Leaves out status, attempts and both times, so that the table's own defaults are what the
    // test reads back.
    setup.ExecSQL(
        "INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_type) VALUES (21, 4, 'r2=1', 'web')");
    // Sets both times and status 2, so the stamps appear in the serialised text instead of "-".
    setup.ExecSQL(
        "INSERT INTO t_controller_commands (id, f_controller_id, f_cmd, f_status, f_translated_cmd, f_description, "
        "f_attempts, f_registered_ts, f_done_ts) VALUES (22, 4, 'pp=60', 2, 'pp=60', '', 1, "
        "'2024-03-01 10:00:00', '2024-03-01 10:01:02')");
  }
  TVaskKestroModelPropsDirectory fDir;
};

TEST_F(ControllerCMDRowTest, LoadingQueryFillsEveryProperty) {
  auto connection = std::make_shared<TFbConnection>(TFbConnectionParams{db->Path(), TestDatabase::User, "", ""});
  connection->Connect();
  TFbQuery query(connection);
  // The alias gives the joined name the "f_" prefix that the table's own columns carry, so it is
  // found like any other property. The descending order puts command 22 before 21, and the indexes
  // below rely on that.
  query.SetSQL(
      "SELECT   c.f_display_name AS f_controller_name,   cc.* FROM   t_controller_commands cc,   t_controllers c "
      "WHERE   c.id = cc.f_controller_id ORDER BY  id DESC");
  query.Open();

  std::vector<std::unique_ptr<TVaskKestroControllerCMD>> loaded;
  for (; !query.Eof(); query.Next()) {
    // Each row needs its own object, because Deserialize fills it from the row the query currently
    // stands on.
    loaded.push_back(TVaskKestroModel::New<TVaskKestroControllerCMD>(fDir));
    loaded.back()->Deserialize(&query);
  }
  ASSERT_EQ(loaded.size(), 2u);

  // The offset of 60 minutes moves 10:00:00 to 11:00:00, and the times inserted year first come
  // out day first.
  EXPECT_EQ(loaded[0]->Serialize(60),
            R"({"id":"22","controller_id":"4","cmd":"pp=60","type":"","status":"2","translated_cmd":"pp=60",)"
            R"("description":"","attempts":"1","registered_ts":"01.03.2024 11:00:00","done_ts":"01.03.2024 11:01:02",)"
            R"("controller_name":"Boiler room"})");

  const TVaskKestroControllerCMD& fresh = *loaded[1];
  EXPECT_EQ(fresh.ID(), 21);
  EXPECT_EQ(fresh.CMD(), "r2=1");
  EXPECT_EQ(fresh.GetPropValue("type"), "web");
  EXPECT_EQ(fresh.GetStatus(), TVaskKestroControllerCMD::StatusNew);
  EXPECT_EQ(fresh.Attempts(), 0);
  EXPECT_EQ(fresh.GetPropValue("done_ts"), "");
  // The default is the moment of the insert, which the test can't know exactly, so it checks only
  // that the text parses.
  TDateTime registered = 0;
  EXPECT_TRUE(TryParseDBTimestamp(fresh.GetPropValue("registered_ts"), registered));
  EXPECT_EQ(fresh.ControllerName(), "Boiler room");
}

}  // namespace
