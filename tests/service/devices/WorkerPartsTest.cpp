// The worker's parts on a fake controller, without collections, database or devices: the command queue's
// de-duplication, verification, retries and the push reply, and what a status document writes into the
// controller's record.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ExtractorTestSupport.h"
#include "SimDocument.h"
#include "devices/Classes.CommandQueue.h"
#include "devices/Classes.Poller.h"
#include "devices/Classes.StatusApplier.h"
#include "devices/Classes.WorkerController.h"
#include "devices/Models.ControllerCMD.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "vask/Classes.Settings.h"

namespace {

constexpr auto kWorker = TVaskKestroCallingThread::Worker;
constexpr auto kConnection = TVaskKestroCallingThread::Connection;

// A controller as its worker's parts see it; what they write to it is kept for the test to read.
class FakeController final : public IVaskKestroWorkerController {
 public:
  std::map<std::string, std::string> props = {{"id", "1"}, {"name", "Tavrel"}, {"display_name", "Boiler"}};
  bool serverMode = false;
  bool registered = true;
  bool updateData = true;
  std::int32_t attempts = -1;
  TDateTime lastConnection = 0;
  std::vector<TVaskKestroControllerCMD*> commands;
  std::vector<nlohmann::ordered_json> records;  // every UpdateRecord
  int periodChecks = 0;                         // every CheckRefreshInterval
  std::string reportedPeriod;

  std::int32_t ID() const override { return std::stoi(props.at("id")); }
  std::string Name() const override { return GetPropValue("name"); }
  std::string DisplayName() const override { return GetPropValue("display_name"); }
  std::int32_t TimeZone() const override { return 0; }
  bool TimeZoneOwn() const override { return false; }
  void GetItemsMapUID2ToID(std::map<std::string, std::int32_t>& aMap, bool) override { aMap.clear(); }
  void SetItemsDimension(const std::map<std::string, std::string>&) override {}

  bool Bound() const override { return true; }
  bool Registered() const override { return registered; }
  bool ServerMode() const override { return serverMode; }
  std::int32_t RefreshInterval() const override { return 60000; }
  bool Live() const override { return false; }
  bool EndLiveAfter(std::chrono::milliseconds) override { return true; }
  void CheckForStatusUpdate() override {}

  std::string Address() const override { return "http://127.0.0.1:1/status.xml"; }
  std::string AuthUsername() const override { return ""; }
  std::string AuthPassword() const override { return ""; }
  void ContactMade(bool aStored) override {
    // As the controller does: its coming back online is an action-log row.
    if (attempts != 0) TVaskKestroShortcut::ActionLog(3, "Controller online", ID());
    attempts = 0;
    if (aStored) lastConnection = NowUTC();
  }
  void ContactFailed() override { ++attempts; }

  void WalkCommands(TVaskFunctionRef<void(TCommands&)> aWalk) override { aWalk(commands); }
  void ForgetCommandAnswers() override {}

  std::string GetPropValue(const std::string& aPropName) const {
    const auto it = props.find(aPropName);
    return it == props.end() ? std::string() : it->second;
  }
  bool RecordDiffers(const std::map<std::string, std::string>& aReported) const override {
    for (const auto& [key, value] : aReported)
      if (GetPropValue(key) != value) return true;
    return false;
  }
  void TakeReportedName(const std::string& aName) override { props["name"] = aName; }
  bool UpdateData() const override { return updateData; }
  bool UpdateLocation() const override { return false; }
  void UpdateRecord(const nlohmann::ordered_json& aFields) override { records.push_back(aFields); }
  void SetReportedPeriod(const std::string& aSeconds) override { reportedPeriod = aSeconds; }
  void CheckRefreshInterval() override { ++periodChecks; }

  // No items: every reading point of a document names one that is not there.
  bool WithItem(const std::string&, TVaskFunctionRef<void(TVaskKestroItem&)>) override { return false; }
  void ForgetItemAnswers() override {}
};

// Every row a command's status writes, in order.
class FakeHost : public IVaskKestroControllerCMDHost {
 public:
  std::string ControllerModelName(std::int32_t) const override { return "Tavrel"; }
  void StoreCommand(const TVaskKestroControllerCMD& aCMD) override { StoreCommand(aCMD.ToJSON()); }
  void StoreCommand(const nlohmann::ordered_json& aValues) override {
    std::lock_guard guard(lock);
    rows.push_back(aValues);
    storers.push_back(std::this_thread::get_id());
  }

  // The last row stored of the command: its status and attempts; empty when none was stored.
  std::optional<nlohmann::ordered_json> Last(const std::string& aID) {
    std::lock_guard guard(lock);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (it->value("id", "") == aID) return *it;
    return std::nullopt;
  }
  std::string Status(const std::string& aID) {
    const auto row = Last(aID);
    return row ? row->value("status", "") : "";
  }
  std::string Attempts(const std::string& aID) {
    const auto row = Last(aID);
    return row ? row->value("attempts", "") : "";
  }

  // The thread that stored the last row of the command.
  std::thread::id StoredBy(const std::string& aID) {
    std::lock_guard guard(lock);
    for (std::size_t i = rows.size(); i-- > 0;)
      if (rows[i].value("id", "") == aID) return storers[i];
    return {};
  }

  void Clear() {
    std::lock_guard guard(lock);
    rows.clear();
    storers.clear();
  }

 private:
  std::mutex lock;
  std::vector<nlohmann::ordered_json> rows;  // guarded by lock
  std::vector<std::thread::id> storers;      // guarded by lock: of each row
};

// What a Tavrel device reports, with its relays as given.
std::string TavrelDocument(std::vector<TSimRelay> aRelays, int aPeriodSeconds = 60) {
  TSimState state;
  state.model = TSimModel("Tavrel");
  state.deviceName = "Tavrel";
  state.uid = "00:04:A3:10:00:06";
  state.host = "plant";
  state.key = "key";
  state.periodSeconds = aPeriodSeconds;
  state.pulsing.assign(aRelays.size(), false);
  state.relays = std::move(aRelays);
  return RenderSimDocument(state);
}

constexpr TSimRelay Off = TSimRelay::Off;
constexpr TSimRelay On = TSimRelay::On;

class WorkerParts : public testing::Test {
 protected:
  void SetUp() override {
    auto settings = std::make_unique<TVaskKestroSettings>();
    settings->SetSaveOnDestroy(false);
    settings->SetControllerCMDModelMaxAttempts(3);
    TVaskKestroServiceRegistry::Settings.reset(std::move(settings));
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset(std::make_unique<TVaskKestroModelPropsDirectory>());
    TVaskKestroControllerCMD::SetHost(&fHost);
  }

  void TearDown() override {
    TVaskKestroControllerCMD::ReleaseHost(&fHost);
    TVaskKestroServiceRegistry::ModelPropsDirectory.reset();
    TVaskKestroServiceRegistry::Settings.reset();
  }

  // A new open command of controller 1, listed as the controller lists its open commands.
  TVaskKestroControllerCMD& Queue(const std::string& aID, const std::string& aCMD) {
    auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(*TVaskKestroServiceRegistry::ModelPropsDirectory);
    cmd->Deserialize(
        nlohmann::ordered_json{{"id", aID}, {"controller_id", "1"}, {"cmd", aCMD}, {"status", "0"}, {"attempts", "0"}}
            .dump());
    fController.commands.push_back(cmd.get());
    fOwned.push_back(std::move(cmd));
    return *fOwned.back();
  }

  std::unique_ptr<TExtractor> Extract(const std::string& aDocument) {
    return std::make_unique<TExtractor>(*TVaskKestroServiceRegistry::ModelPropsDirectory, aDocument, "",
                                        TExtractor::dtestXML);
  }

  // What the command looks like translated for the controller's model.
  std::string Translated(const std::string& aCMD) {
    auto cmd = TVaskKestroModel::New<TVaskKestroControllerCMD>(*TVaskKestroServiceRegistry::ModelPropsDirectory);
    cmd->SetPropValue("cmd", aCMD);
    cmd->Translate("Tavrel");
    return cmd->TranslatedCMD();
  }

  LogCapture fLog;  // first: the settings and the log file live in its data folder
  FakeHost fHost;
  FakeController fController;
  std::stop_source fStop;
  TVaskKestroStatusApplier fApplier{fController};
  TVaskKestroPoller fPoller{fController, fApplier, fStop.get_token()};
  TVaskKestroCommandQueue fQueue{fController, fApplier, fPoller, fStop.get_token()};
  std::vector<std::unique_ptr<TVaskKestroControllerCMD>> fOwned;
};

// Of two commands for one relay the newest (highest id) goes out, whatever order they were listed in (a restart
// lists them newest first); the other is replaced, and the one sent is verified by the next document.
TEST_F(WorkerParts, TheNewestOfTwoCommandsForOneRelayWinsWhateverTheListOrder) {
  for (const bool newestFirst : {true, false}) {
    SCOPED_TRACE(newestFirst ? "listed newest first" : "listed oldest first");
    fController.commands.clear();
    fHost.Clear();
    if (newestFirst) {
      Queue("21", "r3=0");
      Queue("20", "r3=1");
    } else {
      Queue("20", "r3=1");
      Queue("21", "r3=0");
    }
    EXPECT_EQ(fQueue.ProcessCommandsQueue(kConnection), Translated("r3=0"));
    EXPECT_EQ(fHost.Status("20"), "7");
    EXPECT_EQ(fHost.Status("21"), "1");

    fQueue.VerifyCommands(*Extract(TavrelDocument({On, On, Off, On})), kConnection);
    EXPECT_EQ(fHost.Status("21"), "2");
    EXPECT_TRUE(fController.commands.empty());
  }
}

// A command that the document shows as not taken counts an attempt and is sent again; after the configured
// attempts it has failed and leaves the queue. So does one whose request found no usable answer.
TEST_F(WorkerParts, CommandsThatNeverTakeEffectFailAfterTheConfiguredAttempts) {
  const auto off = Extract(TavrelDocument({Off, Off, Off, Off}));
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"the document shows it not taken", [&] { fQueue.VerifyCommands(*off, kConnection); }},
      {"the request found no usable answer", [&] { fQueue.RetryQueuedCommands(kConnection); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    Queue(id, "r1=1");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_EQ(fQueue.ProcessCommandsQueue(kConnection), Translated("r1=1")) << "attempt " << attempt;
      c.fail();
      EXPECT_EQ(fHost.Status(id), attempt < 3 ? "5" : "3") << "attempt " << attempt;
    }
    EXPECT_EQ(fHost.Last(id)->value("attempts", ""), "3");
    EXPECT_TRUE(fController.commands.empty());
    EXPECT_EQ(fQueue.ProcessCommandsQueue(kConnection), "");
  }
}

// Each kind of command is verified against what the document reports of its target; a command whose target the
// document does not report is left waiting, as is every command of a document that verifies nothing.
TEST_F(WorkerParts, CommandsAreVerifiedAgainstTheirTargetInTheDocument) {
  struct Case {
    const char* cmd;
    std::string document;
    const char* status;  // "" when nothing changes
  };
  const std::vector<Case> cases = {
      {"r2=1", TavrelDocument({Off, On, Off, Off}), "2"},
      {"r2=1", TavrelDocument({On, Off, On, On}), "5"},
      {"r4=0", TavrelDocument({On, On, On, Off}), "2"},
      {"pp=90", TavrelDocument({Off, Off, Off, Off}, 90), "2"},
      {"pp=90", TavrelDocument({Off, Off, Off, Off}, 60), "5"},
      {"r2=1", std::regex_replace(TavrelDocument({On, On, On, On}), std::regex(R"(<R>[\s\S]*?</R>)"), ""), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " expecting \"" + c.status + "\"");
    fController.commands.clear();
    const std::string id = std::to_string(++n);
    Queue(id, c.cmd);
    ASSERT_FALSE(fQueue.ProcessCommandsQueue(kConnection).empty());
    ASSERT_EQ(fHost.Status(id), "1");
    fQueue.VerifyCommands(*Extract(c.document), kConnection);
    EXPECT_EQ(fHost.Status(id), *c.status ? c.status : "1");
    EXPECT_EQ(fController.commands.size(), std::string(c.status) == "2" ? 0u : 1u);
  }
}

// A command the model cannot take is refused for good and never goes out; the others do.
TEST_F(WorkerParts, ACommandTheModelCannotTakeIsMarkedInvalidAndLeavesTheQueue) {
  Queue("1", "nonsense");
  Queue("2", "r1=1");
  EXPECT_EQ(fQueue.ProcessCommandsQueue(kConnection), Translated("r1=1"));
  EXPECT_EQ(fHost.Status("1"), "6");
  ASSERT_EQ(fController.commands.size(), 1u);
  EXPECT_EQ(fController.commands[0]->ID(), 2);
}

// The push reply: refused for a device the service polls or that is not registered; otherwise the queued
// commands, verified first against the document that brought the push, and the contact is made.
TEST_F(WorkerParts, APushIsAnsweredWithTheCommandsThatAreStillOpen) {
  const auto document = Extract(TavrelDocument({Off, Off, Off, Off}));
  fController.serverMode = true;
  EXPECT_EQ(fQueue.ExecuteAsServer(document.get())->ResponseCode(), 403);
  fController.serverMode = false;
  fController.registered = false;
  EXPECT_EQ(fQueue.ExecuteAsServer(document.get())->ResponseCode(), 403);
  fController.registered = true;
  EXPECT_EQ(fQueue.ExecuteAsServer(nullptr)->ResponseCode(), 403);
  EXPECT_EQ(fController.lastConnection, 0);

  auto reply = fQueue.ExecuteAsServer(document.get());
  EXPECT_EQ(reply->ResponseCode(), 200);
  EXPECT_EQ(reply->ResponseContent(), "set FIN");
  EXPECT_EQ(fController.attempts, 0);
  EXPECT_GT(fController.lastConnection, 0);

  // New commands, processed as they arrive: the document shows the first done already, the others not yet taken
  // (an attempt each).
  Queue("1", "r1=0");
  Queue("2", "r2=1");
  Queue("3", "r3=1");
  fQueue.ProcessCommandsQueue(kConnection);
  reply = fQueue.ExecuteAsServer(document.get());
  EXPECT_EQ(reply->ResponseContent(), "set " + Translated("r2=1") + "&" + Translated("r3=1"));
  EXPECT_EQ(fHost.Status("1"), "2");
  EXPECT_EQ(fHost.Status("2"), "5");

  // The worker is leaving: its rows may be gone, so the document is not applied.
  fStop.request_stop();
  EXPECT_EQ(fQueue.ExecuteAsServer(document.get())->ResponseCode(), 503);
}

// The row of a status change made under the queue's lock (a push brings the controller back online) is written
// once the lock is free: the worker's status check and the controller's other pushes wait for that lock, and a
// frozen database would hold them for its whole deadline.
TEST_F(WorkerParts, AStatusChangesActionLogRowIsWrittenWithTheQueueFree) {
  std::vector<std::string> rows;
  std::vector<bool> queueFree;
  TVaskKestroShortcut::SetLogRowInserts(nullptr, [&](const nlohmann::ordered_json& row) {
    rows.push_back(row.dump());
    queueFree.push_back(std::async(std::launch::async, [&] {
                          std::unique_lock lock(fQueue.CommandsQueueCS(), std::try_to_lock);
                          return lock.owns_lock();
                        }).get());
  });
  const auto document = Extract(TavrelDocument({Off, Off, Off, Off}));
  EXPECT_EQ(fQueue.ExecuteAsServer(document.get())->ResponseCode(), 200);
  TVaskKestroShortcut::SetLogRowInserts(nullptr, nullptr);
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"type":"3","operation":"Controller online","controller_id":"1"})"}));
  EXPECT_EQ(queueFree, std::vector<bool>{true});
}

// The worker never waits for the database for a status: it leaves it to the storer thread. A connection's thread
// has stored it by the time the walk returns.
TEST_F(WorkerParts, StatusesChangedOnTheWorkerAreStoredApartAndOnAConnectionAtOnce) {
  const auto self = std::this_thread::get_id();
  Queue("1", "r1=1");
  fQueue.ProcessCommandsQueue(kConnection);
  EXPECT_EQ(fHost.Status("1"), "1");
  EXPECT_EQ(fHost.StoredBy("1"), self);

  Queue("2", "r2=1");
  fQueue.ProcessCommandsQueue(kWorker);
  ASSERT_TRUE(testsupport::WaitFor([&] { return fHost.Status("2") == "1"; }));
  EXPECT_NE(fHost.StoredBy("2"), self);

  fQueue.RetryQueuedCommands(kConnection);
  EXPECT_EQ(fHost.Status("1"), "5");
  EXPECT_EQ(fHost.StoredBy("1"), self);
  fQueue.RetryQueuedCommands(kWorker);
  ASSERT_TRUE(testsupport::WaitFor([&] { return fHost.Attempts("2") == "2"; }));
  EXPECT_NE(fHost.StoredBy("2"), self);
}

// What a status document writes into the controller's record, by whether it is stored, whether the record
// follows the device (update_data) and what differs from the device's report.
TEST_F(WorkerParts, ADocumentWritesTheRecordOnlyWhereItIsStoredAndAsked) {
  const std::string document = TavrelDocument({Off, Off, Off, Off});
  const auto reported = Extract(document)->ControllerInfo();
  ASSERT_FALSE(reported.empty());
  struct Case {
    const char* name;
    bool store, updateData, serverMode;
    std::map<std::string, std::string> before;  // the controller's own values where they differ from the report
    std::vector<std::string> keys;              // of the record written; empty: none written
    int periodChecks;
  };
  const std::vector<Case> cases = {
      {"live poll", false, true, true, {{"fw_version", "old"}}, {}, 0},
      {"unchanged, record not following", true, false, true, {}, {}, 0},
      {"unchanged, record following", true, true, true, {}, {"id", "update_data"}, 0},
      {"new firmware, record following",
       true,
       true,
       true,
       {{"fw_version", "old"}},
       {"client_key", "fw_version", "host", "id", "mnf_info", "name", "sys_contact", "sys_name", "uid", "update_data"},
       0},
      {"new model name, record not following",
       true,
       false,
       true,
       {{"name", "Old"}},
       {"id", "name", "host", "uid", "fw_version"},
       0},
      {"changed in push mode", true, false, false, {{"sys_name", "old"}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController controller;
    for (const auto& [key, value] : reported) controller.props[key] = value;
    for (const auto& [key, value] : c.before) controller.props[key] = value;
    controller.updateData = c.updateData;
    controller.serverMode = c.serverMode;
    TVaskKestroStatusApplier applier(controller);
    applier.ProcessExtractedData(*Extract(document), c.store, kConnection);

    if (c.keys.empty()) {
      EXPECT_TRUE(controller.records.empty()) << controller.records.front().dump();
    } else {
      ASSERT_EQ(controller.records.size(), 1u);
      const auto& record = controller.records.front();
      std::vector<std::string> keys;
      for (const auto& [key, value] : record.items()) keys.push_back(key);
      EXPECT_EQ(keys, c.keys) << record.dump();
      EXPECT_EQ(record.value("id", ""), "1");
      if (record.contains("update_data")) {
        EXPECT_EQ(record.at("update_data"), "0");
      }
      for (const auto& [key, value] : c.before)
        if (record.contains(key)) {
          EXPECT_EQ(record.at(key), reported.at(key)) << key;
        }
    }
    EXPECT_EQ(controller.props["name"], c.store ? reported.at("name") : controller.props["name"]);
    EXPECT_EQ(controller.periodChecks, c.periodChecks);
    EXPECT_EQ(controller.reportedPeriod, c.store ? reported.at("refresh_interval") : "");
  }
}

}  // namespace
