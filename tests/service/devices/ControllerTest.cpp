// The controller model on its own: typed reads of its texts, the connection status and its action-log rows,
// and its JSON form. No collection and no database: its worker stays idle (no settings).
#include "devices/Models.Controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Models.Item.h"
#include "resources/Models.ItemData.h"

namespace {

// Holds one controller with id 7 and no other property set by the fixture. Rows for the action log
// are caught in memory as "operation@controller id", so a test can compare the whole sequence of
// log entries.
class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the controller is created, so that no row of its can be missed. A missing field
    // becomes an empty text instead of an exception.
    TVaskKestroShortcut::SetLogRowInserts({}, [this](const nlohmann::ordered_json& row) {
      std::lock_guard guard(fLock);
      fActions.push_back(row.value("operation", "") + "@" + row.value("controller_id", ""));
    });
    fController = TVaskKestroModel::New<TVaskKestroController>(fDirectory);
    fController->SetPropValue("id", "7");
  }
  void TearDown() override {
    // The controller goes first, while the log function is still in place. That function captures
    // this fixture, so it must be taken out before the fixture is destroyed.
    fController.reset();
    TVaskKestroShortcut::SetLogRowInserts({}, {});
  }

  // Returns a copy made under the lock, as rows may be added from another thread.
  std::vector<std::string> Actions() {
    std::lock_guard guard(fLock);
    return fActions;
  }

  // Declared before the controller that is created with it, so it is destroyed after it.
  TVaskKestroModelPropsDirectory fDirectory;
  std::unique_ptr<TVaskKestroController> fController;
  std::mutex fLock;
  std::vector<std::string> fActions;
};

TEST_F(ControllerTest, ReadsItsTextsWithTheirDefaults) {
  struct Case {
    std::string property, text;
    std::function<std::string(const TVaskKestroController&)> read;
    std::string expected;
  };
  // The text is in seconds and the result in milliseconds: "60" gives 60000. Zero, negative and
  // unreadable texts end at the lower limit of 1000, so the interval never becomes zero in these
  // cases.
  const auto interval = [](const TVaskKestroController& c) { return std::to_string(c.RefreshInterval()); };
  // Only "0" means registered; empty or unreadable text counts as not registered.
  const auto registered = [](const TVaskKestroController& c) { return std::string(c.Registered() ? "yes" : "no"); };
  const auto address = [](const TVaskKestroController& c) { return c.Address(); };
  const auto server = [](const TVaskKestroController& c) { return std::string(c.ServerMode() ? "poll" : "push"); };
  // The default is the other way round from the state's: an empty text means yes.
  const auto update = [](const TVaskKestroController& c) { return std::string(c.UpdateData() ? "yes" : "no"); };
  const std::vector<Case> cases = {
      {"refresh_interval", "60", interval, "60000"},
      {"refresh_interval", "0", interval, "1000"},
      {"refresh_interval", "-5", interval, "1000"},
      {"refresh_interval", "abc", interval, "1000"},
      {"state", "0", registered, "yes"},
      {"state", "1", registered, "no"},
      {"state", "", registered, "no"},
      {"state", "x", registered, "no"},
      {"port", "8080", address, "http://10.0.0.5:8080/status.xml"},
      {"port", "", address, "http://10.0.0.5:80/status.xml"},
      {"port", "http", address, "http://10.0.0.5:80/status.xml"},
      {"server", "1", server, "poll"},
      {"server", "True", server, "poll"},
      {"server", "0", server, "push"},
      {"server", "maybe", server, "push"},
      {"update_data", "", update, "yes"},
      {"update_data", "0", update, "no"},
  };
  // Set once for all the port cases. The cases share one controller, and each sets the property it
  // reads, so their order does not matter.
  fController->SetPropValue("address", "10.0.0.5");
  for (const auto& c : cases) {
    fController->SetPropValue(c.property, c.text);
    EXPECT_EQ(c.read(*fController), c.expected) << c.property << "=\"" << c.text << "\"";
  }
}

TEST_F(ControllerTest, StatusFollowsTheAgeOfTheLastContactAndLogsOnlineAndOfflineOnce) {
  fController->SetPropValue("refresh_interval", "60");
  EXPECT_EQ(fController->GetStatus(), -1);  // not yet evaluated

  struct Step {
    int secondsAgo;
    int status;
  };
  // With a 60 s interval, 100 s is still online (0), 150 s is the state between (1), and from 180
  // s, three intervals, it is offline (2). The step from 180 to 400 checks that staying offline
  // adds no second log row, and the last one that a fresh contact leads straight back to 0.
  const std::vector<Step> steps = {{100, 0}, {150, 1}, {180, 2}, {400, 2}, {10, 0}};
  for (const auto& step : steps) {
    // TDateTime counts in days, hence the division by the 86400 seconds of a day.
    fController->SetLastConnection(NowUTC() - step.secondsAgo / 86400.0);
    fController->CheckForStatusUpdate();
    EXPECT_EQ(fController->GetStatus(), step.status) << step.secondsAgo << " s ago";
  }
  // Three rows for five steps: status 1 is not logged, nor is a repeated offline.
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"Controller online@7", "Controller offline@7", "Controller online@7"}));
}

TEST_F(ControllerTest, FailedPollsCountUpToOfflineAndNoFurther) {
  // Zero attempts means online and logs it, which is the first row expected below.
  fController->SetConnectAttempts(0);
  EXPECT_EQ(fController->IncConnectionAttempts(), 1);
  EXPECT_EQ(fController->GetStatus(), 1);
  EXPECT_EQ(fController->IncConnectionAttempts(), 2);
  EXPECT_EQ(fController->IncConnectionAttempts(), 3);
  EXPECT_EQ(fController->GetStatus(), 2);
  // The count stops at 3, where the controller is offline, so a device that stays away neither
  // raises it further nor logs again.
  EXPECT_EQ(fController->IncConnectionAttempts(), 3);  // 4 is ignored
  // Setting the value it already has must not add another offline row.
  fController->SetConnectAttempts(3);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"Controller online@7", "Controller offline@7"}));
}

TEST_F(ControllerTest, SerializesWithoutEmptySubListsAndWithoutAContactAsDash) {
  auto json = nlohmann::ordered_json::parse(fController->Serialize(0));
  EXPECT_FALSE(json.contains("items"));
  EXPECT_FALSE(json.contains("commands"));
  EXPECT_EQ(json.at("last_connection"), "-");
  // The order of the keys is part of the answer, which is why it is parsed into the ordered JSON
  // type; the plain one would sort them.
  EXPECT_EQ(json.begin().key(), "id");

  TDateTime last = 0;
  ASSERT_TRUE(TryParseDBTimestamp("05.03.2024 14:02:09", last));
  fController->SetLastConnection(last);
  EXPECT_EQ(fController->GetPropValue("last_connection"), "05.03.2024 14:02:09");
  // The offset is in minutes and applies to the answer only: 14:02:09 plus 120 gives 16:02:09,
  // while the property read above holds the unshifted time.
  json = nlohmann::ordered_json::parse(fController->Serialize(120));
  EXPECT_EQ(json.at("last_connection"), "05.03.2024 16:02:09");
}

TEST_F(ControllerTest, TheWrittenTextIsTheTreesTextWithItsItems) {
  // The tree the answer was built from before: the properties, the items' texts parsed, the contact in place.
  const auto treeText = [](const TVaskKestroController& controller, const std::vector<TVaskKestroItem*>& items,
                           int offset, const std::string& lastConnection) {
    nlohmann::ordered_json json = controller.ToJSON();
    if (!items.empty()) {
      auto array = nlohmann::ordered_json::array();
      for (const TVaskKestroItem* item : items) array.push_back(nlohmann::ordered_json::parse(item->Serialize(offset)));
      json["items"] = std::move(array);
    }
    // Assigning to a key that is already there keeps its position in an ordered object, so the
    // contact stays among the properties, ahead of the items.
    json["last_connection"] = lastConnection;
    return json.dump();
  };
  // Quotes, a backslash, a tab and letters outside ASCII: the text compared is the finished JSON,
  // so each must be escaped exactly as the library does it.
  fController->SetPropValue("display_name", "Cabinet \"Nord\" \\ Зал\t1");
  // The length is given because the text holds a null byte; without it the string would end after
  // "a".
  fController->SetPropValue("sys_location", std::string("a\0b", 3));
  EXPECT_EQ(fController->Serialize(0), treeText(*fController, {}, 0, "-"));

  // This vector owns the items; the controller is only handed references to them, and the second
  // vector holds plain pointers.
  std::vector<std::unique_ptr<TVaskKestroItem>> owned;
  std::vector<TVaskKestroItem*> items;
  for (const char* uid2 : {"R1", "T2"}) {
    owned.push_back(TVaskKestroModel::New<TVaskKestroItem>(fDirectory));
    items.push_back(owned.back().get());
    items.back()->SetPropValue("controller_id", "7");
    items.back()->SetPropValue("uid2", uid2);
    items.back()->SetPropValue("description", std::string("°C \"x\"\n") + uid2);
    fController->HandleNewItem(*items.back());
  }
  TVaskKestroItemDataRecord reading;
  for (const auto& [field, text] : {std::pair{TVaskKestroItemDataRecord::fdValue, "21.5"},
                                    {TVaskKestroItemDataRecord::fdTS, "01.03.2024 22:30:00"},
                                    {TVaskKestroItemDataRecord::fdUnit, "C"},
                                    {TVaskKestroItemDataRecord::fdMultiplier, "1"},
                                    {TVaskKestroItemDataRecord::fdOffset, "0"}})
    reading.Set(field, text);
  // Only T2 gets a reading, so the comparison covers an item with a latest value and one without.
  items[1]->LatestValue(reading);
  TDateTime last = 0;
  ASSERT_TRUE(TryParseDBTimestamp("05.03.2024 14:02:09", last));
  fController->SetLastConnection(last);
  EXPECT_EQ(fController->Serialize(120), treeText(*fController, items, 120, "05.03.2024 16:02:09"));
  // A negative offset shifts back: 14:02:09 minus 60 minutes is 13:02:09.
  EXPECT_EQ(fController->Serialize(-60), treeText(*fController, items, -60, "05.03.2024 13:02:09"));
  // Called while the items still exist: they are destroyed at the end of this test, before
  // TearDown destroys the controller.
  fController->Retire();
}

TEST_F(ControllerTest, LiveIsKeptAsTextWithItsStart) {
  EXPECT_FALSE(fController->Live());
  fController->SetLive(true);
  EXPECT_EQ(fController->GetPropValue("live"), "True");
  EXPECT_GT(fController->LiveSince(), 0);
  fController->SetLive(false);
  EXPECT_EQ(fController->GetPropValue("live"), "False");
  EXPECT_EQ(fController->LiveSince(), 0);

  // The worker ends live polling once it has run its time, and only then.
  fController->SetLive(true);
  // An hour has not passed since the start, so the call returns false and leaves live polling on.
  // A limit of zero has always passed, so the second call ends it and returns true.
  EXPECT_FALSE(fController->EndLiveAfter(std::chrono::hours(1)));
  EXPECT_TRUE(fController->Live());
  EXPECT_TRUE(fController->EndLiveAfter(std::chrono::milliseconds(0)));
  EXPECT_FALSE(fController->Live());
}

// Any document brings the controller online; only one whose readings were stored (not a live poll's) is its last
// contact.
TEST_F(ControllerTest, AContactIsTheLastOnlyWhenItsReadingsWereStored) {
  // Starts from offline, so the change to online by the first contact shows in the log.
  fController->SetConnectAttempts(3);
  fController->ContactMade(false);
  EXPECT_EQ(fController->GetStatus(), 0);
  // Zero stands for no contact so far; the contact without stored readings changed the status but
  // left this alone.
  EXPECT_EQ(fController->LastConnection(), 0);
  fController->ContactMade(true);
  // The tolerance is five seconds, expressed in days.
  EXPECT_NEAR(fController->LastConnection(), NowUTC(), 5 / 86400.0);
  // The second contact finds the controller online already and adds no row.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"Controller offline@7", "Controller online@7"}));
}

}  // namespace
