// The controller worker: its schedule of status checks, polls and live polls, waking for uploaded data logs and
// live polling, stopping, and the status check kept apart from a document in processing.
#include <gtest/gtest.h>

#include "DeviceLayerFixture.h"

namespace {

class ControllerDataCollectorTest : public DeviceLayerFixture {};

TEST_F(ControllerDataCollectorTest, PolledDeviceGoesOnlineStoresReadingsAndGoesOfflineWhenItStops) {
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

TEST_F(ControllerDataCollectorTest, LivePollsShowTheLatestValuesButStoreNothingAndEnd) {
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

TEST_F(ControllerDataCollectorTest, EveryModelIsPolledSideBySide) {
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

TEST_F(ControllerDataCollectorTest, DeleteStopsThePollingAndRemovesTheController) {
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
TEST_F(ControllerDataCollectorTest, TheStatusCheckWaitsForTheDocumentInProcessing) {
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

TEST_F(ControllerDataCollectorTest, ASleepingWorkerWakesForAnUploadedDataLogAndForLivePolling) {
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

TEST_F(ControllerDataCollectorTest, ADataLogPutIntoTheQueueByHandIsTakenWithinASecond) {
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

}  // namespace
