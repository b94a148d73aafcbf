// The command queue end to end, with the database and simulated devices: the poll and its failures, a command
// sent and verified at once, their statuses stored apart from the polls, and the push reply with the queued
// commands. Its logic on a fake controller: WorkerPartsTest.
#include <gtest/gtest.h>

#include "DeviceLayerFixture.h"

namespace {

class CommandQueueTest : public DeviceLayerFixture {};

TEST_F(CommandQueueTest, PollFailuresAreLoggedWithTheReasonTheDeviceGave) {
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

TEST_F(CommandQueueTest, AnUnreadableDocumentIsReportedWithoutCountingAnAttempt) {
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
TEST_F(CommandQueueTest, AnAnswerBeyondTheLimitIsAFailedPoll) {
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
  // The status check sets the count back to 0 while the last good poll is recent, so a failed poll shows as a
  // count that rises between two checks: wait to see it.
  EXPECT_TRUE(WaitFor([&] { return Controller(1)->ConnectAttempts() >= 1; }, 20s));
}

TEST_F(CommandQueueTest, DebugSettingsKeepUnreadableDocumentsAndTraceEveryPoll) {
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

TEST_F(CommandQueueTest, RelayCommandReachesPolledDeviceAtOnceAndIsVerified) {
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

// While the database is known to be away, a command's statuses are not tried (no thread waits for them): they wait
// in memory, in order, and are stored once it answers, so that the row ends as the command did meanwhile.
TEST_F(CommandQueueTest, CommandStatusesWaitWhileTheDatabaseIsAwayAndAreStoredOnceItAnswers) {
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

// A status's row is written after the walk that changed the command, while the polls change it on: a row written
// late (another transaction holds it meanwhile) never sets the command back, so it goes out no more often than
// its attempts allow and ends with as many as it was sent.
TEST_F(CommandQueueTest, AStatusStoredLateNeverSetsTheCommandBack) {
  TVaskKestroServiceRegistry::Settings->SetControllerCMDModelMaxAttempts(6);
  TSimDevice& device = AddDevice(TSimModel("Tavrel"));
  RegisterPolled(1, device);
  Start();
  ASSERT_TRUE(WaitFor([&] { return fCommands->ControllerModelName(1) == "Tavrel"; }, 20s));
  device.SetFault(TSimFault::Html);  // answers every poll, takes no command
  const std::string cmd = NewCommand("1", "r1=1");
  const auto live = fCommands->Find("id", cmd);
  ASSERT_NE(live, nullptr);
  int highest = 0;
  std::vector<std::pair<int, int>> setBack;  // (from, to)
  const auto watch = [&] {
    const int attempts = std::stoi(live->GetPropValue("attempts"));
    if (attempts < highest) setBack.emplace_back(highest, attempts);
    highest = std::max(highest, attempts);
    return live->GetPropValue("status") == "3";
  };

  {
    auto blocker = testsupport::Attach(*db);
    auto lock = std::make_unique<TFbTransaction>(*blocker);
    TFbQuery hold(blocker);
    hold.SetSQL("UPDATE t_controller_commands SET f_cmd = f_cmd WHERE id = " + cmd);
    hold.Execute();
    // Polls fail it meanwhile; the status stored first waits for the row.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
      watch();
      std::this_thread::sleep_for(2ms);
    }
    lock.reset();  // rolls back: the waiting row is written
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        const bool failed = watch();
        std::this_thread::sleep_for(2ms);
        return failed;
      },
      20s));
  EXPECT_TRUE(setBack.empty()) << "attempts went from " << setBack.front().first << " back to "
                               << setBack.front().second;
  EXPECT_EQ(live->GetPropValue("attempts"), "6");
  ASSERT_TRUE(WaitFor([&] { return CommandStatus(cmd) == "3"; }, 20s));
  EXPECT_EQ(Run("SELECT f_attempts FROM t_controller_commands WHERE id = " + cmd)[0][0], "6");
}

TEST_F(CommandQueueTest, PushingDeviceIsListedThenAnsweredWithItsCommandsOnceRegistered) {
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

// A command's status is stored without the controller's command lock: while its row is locked by another
// transaction (a database that does not answer), the controller's answer, which lists its commands, is served.
TEST_F(CommandQueueTest, TheControllersAnswerDoesNotWaitForACommandBeingStored) {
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

}  // namespace
