// The whole service against a Firebird server of the test's own that is frozen and killed under polling.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DatabaseAccess.h"
#include "DatabaseFixture.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "ServiceOnLoopback.h"
#include "SimDeviceFarm.h"
#include "TestSupport.h"
#include "api/Classes.Communicator.h"
#include "devices/Classes.ReadingsWriter.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "shell/Classes.DIContainer.h"
#include "shell/LocalService.h"
#include "vask/AppUtils.h"
#include "vask/Classes.Settings.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr milliseconds Deadline{2000};
// The test's own statements. A server just continued or restarted answers its first attach slowly on a loaded
// machine, and an attach that outlasts its limit fails as "connection rejected": the limit only keeps a server
// that never answers from holding the case.
constexpr milliseconds CheckDeadline{30000};
constexpr int Devices = 3;

class DatabaseOutage : public ::testing::Test {
 protected:
  // The statements' deadline while the server is frozen.
  virtual milliseconds StatementDeadline() const { return Deadline; }

  // Once per suite, outside each case's time limit: on a loaded machine the server's first start and the
  // certificates' keys alone take most of a minute.
  static void SetUpTestSuite() {
    if (!testsupport::PrivateTestServer()) return;
    certs = std::make_unique<testsupport::TempDir>();
    testsupport::MakeTestCertificates(certs->Path() / "cert", TVaskKestroSettings::SSLCertPassword);
  }
  static void TearDownTestSuite() { certs.reset(); }

  void SetUp() override {
    server = testsupport::PrivateTestServer();
    if (!server) GTEST_SKIP() << testsupport::NoTestServerReason();
    ASSERT_TRUE(certs != nullptr);
    db.ShareWithServer();
    SetAppCompanyFolder("Morvent/");
    testsupport::PrepareServiceOnLoopback(db, certs->Str());
    {
      auto settings = TestSettings(db);
      settings->SetServerDefaultPort(0);
      settings->SetServerSecondaryPort(0);
      settings->SetDBServer(server->Host);
      settings->SetDBUser(server->User);
      settings->SetDBPass(server->Password);
      // A command that its device never confirms goes out with every poll for as long as a test needs.
      settings->SetControllerCMDModelMaxAttempts(100000);
      settings->Save();
    }
    TVaskKestroDatabase::SetStatementDeadlineForTest(StatementDeadline());
    TSimDeviceConfig config;
    config.model = TSimModel("Tavrel");
    config.slowDelay = 1500ms;  // a slow device still answers within a poll's read time-out
    for (int i = 1; i <= Devices; ++i) {
      TSimDevice& device = farm.Add(config);
      devices.push_back(&device);
      Column(
          {"INSERT INTO t_controllers (id, f_display_name, f_server, f_address, f_port, "
           "f_refresh_interval, f_update_data, f_state) VALUES (" +
           std::to_string(i) + ", 'Device " + std::to_string(i) + "', 1, '" + device.Address() + "', " +
           std::to_string(device.Port()) + ", 1, 0, 0)"});
    }
    bool started = false;
    service.ServiceStart(started);
    ASSERT_TRUE(started);
    base = "https://127.0.0.1:" +
           std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skDefault));
  }

  void TearDown() override {
    if (!server) return;
    testsupport::SignalTestServer(SIGCONT);
    bool stopped = false;
    service.ServiceStop(stopped);
    TVaskKestroDIContainer::ConfigureCommunicatorForTest = nullptr;
    TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
  }

  // Statements through the server (the embedded engine cannot open a file the server has open); the first
  // column of the last statement's rows.
  std::vector<std::string> Column(const std::vector<std::string>& statements) {
    auto connection = std::make_shared<TFbConnection>(
        TFbConnectionParams{db.ServerPath(*server), server->User, server->Password, "", CheckDeadline});
    connection->Connect();
    std::vector<std::string> rows;
    for (const auto& sql : statements) {
      TFbQuery q(connection);
      q.SetSQL(sql);
      if (sql.rfind("SELECT", 0) != 0) {
        q.Execute();
        continue;
      }
      for (q.Open(); !q.Eof(); q.Next()) rows.push_back(q.AsString(0));
    }
    return rows;
  }

  int Stored() { return std::stoi(Column({"SELECT COUNT(*) FROM t_items_data"}).at(0)); }

  // Before an outage: a point first seen while the database is away has no item yet to store its readings under.
  bool EveryDeviceStored() {
    return Column({"SELECT COUNT(DISTINCT i.f_controller_id) FROM t_items_data d JOIN t_items i ON i.id = "
                   "d.f_item_id"})
               .at(0) == std::to_string(Devices);
  }

  // Freezes the server for 8 s and expects every device polled at its pace (1 s) meanwhile, but for one write
  // that may wait for its deadline before the database is known to be away.
  void ExpectPolledAtTheirPaceThroughAFreeze() const {
    const auto before = Polls();
    testsupport::SignalTestServer(SIGSTOP);
    constexpr auto Outage = 8s;
    std::this_thread::sleep_for(Outage);
    const auto during = Polls();
    testsupport::SignalTestServer(SIGCONT);
    const auto expected = duration_cast<seconds>(Outage - Deadline - FbCancelGrace).count() - 1;
    for (int i = 0; i < Devices; ++i) {
      EXPECT_GE(during[i] - before[i], static_cast<std::uint64_t>(expected)) << "device " << i + 1;
      std::printf("device %d: polled %llu times in %lld s of outage\n", i + 1,
                  static_cast<unsigned long long>(during[i] - before[i]),
                  static_cast<long long>(duration_cast<seconds>(Outage).count()));
    }
  }

  // The longest time each device went without a poll while aDuring ran, sampled every 50 ms.
  std::vector<milliseconds> LongestPollGaps(const std::function<bool()>& aDuring) const {
    auto last = Polls();
    std::vector<steady_clock::time_point> since(last.size(), steady_clock::now());
    std::vector<milliseconds> gaps(last.size(), 0ms);
    while (aDuring()) {
      std::this_thread::sleep_for(50ms);
      const auto now = steady_clock::now();
      const auto polls = Polls();
      for (std::size_t i = 0; i < polls.size(); ++i) {
        gaps[i] = std::max(gaps[i], duration_cast<milliseconds>(now - since[i]));
        if (polls[i] != last[i]) since[i] = now;
      }
      last = polls;
    }
    return gaps;
  }

  void StopDuringAnOutageAndStartAgain(int aSignal) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
    testsupport::LogCapture log;
    testsupport::SignalTestServer(aSignal);
    std::this_thread::sleep_for(4s);  // polled meanwhile: the readings wait in memory
    bool stopped = false;
    service.ServiceStop(stopped);
    if (aSignal == SIGSTOP)
      testsupport::SignalTestServer(SIGCONT);
    else
      testsupport::RestartTestServer();
    EXPECT_TRUE(log.Containing("readings were dropped").empty());
    EXPECT_EQ(log.Containing("readings went to the spool at the end").size(), 1u);

    bool started = false;
    service.ServiceStart(started);
    ASSERT_TRUE(started);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !TVaskKestroDIContainer::ReadingsWriter->SpoolWaiting(); }, 60s));
    EXPECT_FALSE(log.Containing("came back from the spool and are stored").empty());
    ExpectEveryPolledReadingStored();
  }

  std::vector<std::uint64_t> Polls() const {
    std::vector<std::uint64_t> polls;
    for (const TSimDevice* device : devices) polls.push_back(device->Counters().polls);
    return polls;
  }

  // Stops polling (the devices refuse), lets the service store what it holds, and checks that every document
  // the devices served has all its readings stored: as many rows for each item as its device was polled.
  void ExpectEveryPolledReadingStored() {
    for (TSimDevice* device : devices) device->SetFault(TSimFault::Refused);
    bool stopped = false;
    service.ServiceStop(stopped);
    for (int id = 1; id <= Devices; ++id) {
      const auto polls = devices[id - 1]->Counters().polls;
      const auto counts =
          Column({"SELECT COUNT(d.id) FROM t_items i LEFT JOIN t_items_data d ON d.f_item_id = i.id WHERE "
                  "i.f_controller_id = " +
                  std::to_string(id) + " AND i.f_active = 1 GROUP BY i.id"});
      ASSERT_FALSE(counts.empty());
      for (const auto& count : counts) EXPECT_EQ(std::stoull(count), polls) << "device " << id;
      std::printf("device %d: polled %llu documents; stored %s readings per item\n", id,
                  static_cast<unsigned long long>(polls), counts.front().c_str());
    }
  }

  std::optional<testsupport::TestFbServer> server;
  testsupport::TestDatabase db;
  static inline std::unique_ptr<testsupport::TempDir> certs;  // the suite's
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
  testsupport::ScopedEnv internalPort{"KORVANE_INTERNAL_PORT", "0"};
  TSimDeviceFarm farm;
  std::vector<TSimDevice*> devices;
  TKestroLocalService service{[](TEventType, int, int, const std::string&) {}};
  std::string base;
};

TEST_F(DatabaseOutage, AFrozenServerLeavesMemoryRequestsAnsweringAndTheOthers503AndLosesNoReading) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  testsupport::SignalTestServer(SIGSTOP);
  const auto frozen = steady_clock::now();
  // Requests that need the database take the workers meanwhile; those served from memory must not wait for them:
  // they answer while every blocked request is still waiting for its deadline.
  std::vector<std::future<testsupport::HttpReply>> blocked;
  for (int i = 0; i < 6; ++i)
    blocked.push_back(std::async(std::launch::async, [&] { return testsupport::Http("GET", base + "/systemlog"); }));
  const auto anyBlockedAnswered = [&] {
    return std::any_of(blocked.begin(), blocked.end(),
                       [](const auto& reply) { return reply.wait_for(0s) == std::future_status::ready; });
  };
  bool answeredWhileBlocked = false;
  while (steady_clock::now() - frozen < 3 * Deadline) {
    for (const char* path : {"/controller", "/item", "/setting"}) {
      const auto reply = testsupport::Http("GET", base + path);
      EXPECT_EQ(reply.Status, 200) << path << " " << reply.Error;
    }
    if (!anyBlockedAnswered()) answeredWhileBlocked = true;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answeredWhileBlocked) << "requests served from memory waited for the frozen database";
  // Still frozen: an answer at all shows that a statement ends at its deadline instead of waiting for the server.
  for (auto& reply : blocked) {
    const auto answer = reply.get();
    EXPECT_TRUE(answer.Status == 503) << answer.Status << " " << answer.Error;
  }
  const auto start = steady_clock::now();
  EXPECT_EQ(testsupport::Http("GET", base + "/systemlog").Status, 503);
  // Within its deadline; the margin is for a loaded machine, the server stays frozen far longer without one.
  EXPECT_LT(steady_clock::now() - start, Deadline + FbCancelGrace + 5s);
  testsupport::SignalTestServer(SIGCONT);

  // Back: polling goes on and what waited is stored.
  const int before = Stored();
  ASSERT_TRUE(testsupport::WaitFor([&] { return Stored() > before; }, 30s));
  ExpectEveryPolledReadingStored();
}

TEST_F(DatabaseOutage, AKilledServerLosesNoReadingOnceItIsBack) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  testsupport::SignalTestServer(SIGKILL);
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(testsupport::Http("GET", base + "/controller").Status, 200);
  EXPECT_EQ(testsupport::Http("GET", base + "/systemlog").Status, 503);
  testsupport::RestartTestServer();
  const int before = Stored();
  ASSERT_TRUE(testsupport::WaitFor([&] { return Stored() > before; }, 30s));
  ExpectEveryPolledReadingStored();
}

// What a poll writes besides its readings (a log row for a device that fails, the controller's details) is left
// while the database is away instead of waiting for it at every poll: the devices are polled at their pace
// (1 s) through an outage, and the readings wait in the writer's queue.
TEST_F(DatabaseOutage, DevicesArePolledAtTheirPaceWhileTheServerIsFrozen) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  devices[0]->SetFault(TSimFault::Http500);
  ASSERT_EQ(testsupport::Http("PUT", base + "/controller", R"({"id":"2","update_data":"1"})").Status, 200);
  ExpectPolledAtTheirPaceThroughAFreeze();

  // Back: the details left meanwhile are written.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Column({"SELECT f_update_data FROM t_controllers WHERE id = 2"}).at(0) == "0"; }, 30s));
}

// A command that its device does not confirm goes out with every poll, and each poll changes its row. While the
// server is frozen the statuses wait instead of the poll: the controller is polled at its pace (1 s), and once the
// server answers the row holds what the service holds.
TEST_F(DatabaseOutage, AControllerWithCommandsIsPolledAtItsPaceWhileTheServerIsFrozen) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  devices[0]->SetFault(TSimFault::Html);  // answers every poll, takes no command
  const auto put = testsupport::Http("PUT", base + "/command", R"({"controller_id":"1","cmd":"r1=1"})");
  ASSERT_EQ(put.Status, 201) << put.Error << " " << put.Body;
  const std::string id = Column({"SELECT MAX(id) FROM t_controller_commands WHERE f_controller_id = 1"}).at(0);
  const auto attempts = [&] {
    return std::stoi(Column({"SELECT f_attempts FROM t_controller_commands WHERE id = " + id}).at(0));
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return attempts() >= 2; }, 30s));
  ExpectPolledAtTheirPaceThroughAFreeze();

  // Back: the device takes the command, and the row ends as the service's command does.
  devices[0]->SetFault(TSimFault::None);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Column({"SELECT f_status FROM t_controller_commands WHERE id = " + id}).at(0) == "2"; }, 30s));
  const auto reply = testsupport::Http("GET", base + "/command/id=" + id);
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  const auto held = nlohmann::json::parse(reply.Body).at(0);
  EXPECT_EQ(Column({"SELECT f_attempts FROM t_controller_commands WHERE id = " + id}).at(0),
            held.at("attempts").get<std::string>());
  EXPECT_GT(std::stoi(held.at("attempts").get<std::string>()), 2) << "the polls of the outage counted no attempt";
}

// The statements' deadline long enough to tell a controller held up by it from one polled at its pace.
class DatabaseOutageLongDeadline : public DatabaseOutage {
 protected:
  milliseconds StatementDeadline() const override { return 10s; }
};

// A command request on an HTTP thread meets the server frozen while the device answers it: its statuses wait for the
// server after the request has let go of the controller, whose worker checks and polls on at its pace meanwhile,
// and the answers from memory do not wait.
TEST_F(DatabaseOutageLongDeadline, ACommandRequestHoldsUpNoPollWhileTheServerIsFrozen) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  devices[0]->SetFault(TSimFault::Slow);  // answers every request after 1.5 s and takes its commands
  auto put = std::async(std::launch::async, [&] {
    return testsupport::Http("PUT", base + "/command", R"({"controller_id":"1","cmd":"r1=1"})");
  });
  std::this_thread::sleep_for(700ms);  // the command request is under way
  testsupport::SignalTestServer(SIGSTOP);
  const auto frozen = steady_clock::now();
  milliseconds slowestAnswer{0};
  const auto gaps = LongestPollGaps([&] {
    const auto start = steady_clock::now();
    EXPECT_EQ(testsupport::Http("GET", base + "/controller").Status, 200);
    slowestAnswer = std::max(slowestAnswer, duration_cast<milliseconds>(steady_clock::now() - start));
    return steady_clock::now() - frozen < StatementDeadline() + 2s;
  });
  testsupport::SignalTestServer(SIGCONT);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    std::printf("device %zu: longest poll gap %lld ms while frozen\n", i + 1, static_cast<long long>(gaps[i].count()));
    EXPECT_LT(gaps[i], 4s) << "device " << i + 1;
  }
  std::printf("GET /controller: slowest answer %lld ms while frozen\n", static_cast<long long>(slowestAnswer.count()));
  EXPECT_LT(slowestAnswer, 2s);
  const auto reply = put.get();
  EXPECT_EQ(reply.Status, 201) << reply.Error << " " << reply.Body;
  // Back: the status the command reached while frozen is stored.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return Column({"SELECT f_status FROM t_controller_commands WHERE f_controller_id = 1 AND f_cmd = 'r1=1'"}) ==
               std::vector<std::string>{"2"};
      },
      30s));
}

// While the server is frozen, a write that keeps a controller's items in memory (a new item, an item's update) waits
// for its statement; the controllers' answers from memory do not wait for it.
class DatabaseOutageItemWrites : public DatabaseOutageLongDeadline {
 protected:
  struct TFrozenWrite {
    bool answeredWhileFrozen = true;  // every GET /controller, asked while the write waited
    bool writeWaited = false;         // the write was still waiting for the server when it was resumed
    testsupport::HttpReply write;
  };

  // Freezes the server, sends the write and asks GET /controller again and again for a third of the statements'
  // deadline; resumes the server at two thirds, while the write's statement still waits, so that an answer that
  // waits for the write comes only after the resumption.
  TFrozenWrite ControllersAskedWhileFrozen(const std::function<testsupport::HttpReply()>& aWrite) {
    TFrozenWrite result;
    testsupport::SignalTestServer(SIGSTOP);
    const auto frozen = steady_clock::now();
    auto write = std::async(std::launch::async, aWrite);
    const auto lastAsked = frozen + StatementDeadline() / 3;
    const auto resume = frozen + StatementDeadline() * 2 / 3;
    milliseconds slowestAnswer{0};
    std::future<testsupport::HttpReply> get;
    auto asked = steady_clock::now();
    while (steady_clock::now() < lastAsked) {
      asked = steady_clock::now();
      get = std::async(std::launch::async, [&] { return testsupport::Http("GET", base + "/controller"); });
      result.answeredWhileFrozen = get.wait_until(resume) == std::future_status::ready;
      if (!result.answeredWhileFrozen) break;
      slowestAnswer = std::max(slowestAnswer, duration_cast<milliseconds>(steady_clock::now() - asked));
      EXPECT_EQ(get.get().Status, 200);
    }
    result.writeWaited = write.wait_for(0s) != std::future_status::ready;
    testsupport::SignalTestServer(SIGCONT);
    if (!result.answeredWhileFrozen) {
      get.wait();
      slowestAnswer = duration_cast<milliseconds>(steady_clock::now() - asked);
    }
    std::printf("GET /controller: slowest answer %lld ms, the server frozen %lld ms\n",
                static_cast<long long>(slowestAnswer.count()),
                static_cast<long long>(duration_cast<milliseconds>(resume - frozen).count()));
    result.write = write.get();
    return result;
  }
};

// A pushed document names items that the service does not know yet: once the server is back they are stored and
// listed.
TEST_F(DatabaseOutageItemWrites, ADocumentThatNamesNewItemsHoldsUpNoAnswerFromMemory) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  TSimDeviceConfig config;
  config.model = TSimModel("Tavrel");
  TSimDevice& pusher = farm.Add(config);
  const auto put = testsupport::Http("PUT", base + "/controller",
                                     nlohmann::json{{"display_name", "Pusher"},
                                                    {"server", "0"},
                                                    {"uid", pusher.Uid()},
                                                    {"refresh_interval", "60"},
                                                    {"update_data", "1"},
                                                    {"state", "0"}}
                                         .dump());
  ASSERT_EQ(put.Status, 201) << put.Error << " " << put.Body;
  const std::string id = nlohmann::json::parse(put.Body).at("id").get<std::string>();
  // Never in contact yet, the controller goes offline at its first status check: that row is written first.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Column({"SELECT COUNT(*) FROM t_action_log WHERE f_controller_id = " + id}).at(0) != "0"; }, 30s));

  const auto result =
      ControllersAskedWhileFrozen([&] { return testsupport::Http("POST", base + "/", pusher.StatusDocument()); });
  EXPECT_TRUE(result.answeredWhileFrozen) << "GET /controller waited for the frozen database";
  EXPECT_TRUE(result.writeWaited) << "the push was not storing its items while the server was frozen";
  EXPECT_EQ(result.write.Status, 200) << result.write.Error << " " << result.write.Body;
  const auto stored = Column({"SELECT COUNT(*) FROM t_items WHERE f_controller_id = " + id}).at(0);
  EXPECT_NE(stored, "0");
  const auto reply = testsupport::Http("GET", base + "/controller/id=" + id);
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(std::to_string(nlohmann::json::parse(reply.Body).at(0).value("items", nlohmann::json::array()).size()),
            stored);
}

// An item's update: once the server is back the row and the item hold it.
TEST_F(DatabaseOutageItemWrites, AnItemsUpdateHoldsUpNoAnswerFromMemory) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  const std::string id = Column({"SELECT MIN(id) FROM t_items WHERE f_controller_id = 1"}).at(0);
  const auto result = ControllersAskedWhileFrozen([&] {
    return testsupport::Http("PUT", base + "/item", nlohmann::json{{"id", id}, {"description", "Boiler flow"}}.dump());
  });
  EXPECT_TRUE(result.answeredWhileFrozen) << "GET /controller waited for the frozen database";
  EXPECT_TRUE(result.writeWaited) << "the update was not waiting for the server while it was frozen";
  EXPECT_EQ(result.write.Status, 200) << result.write.Error << " " << result.write.Body;
  EXPECT_EQ(Column({"SELECT f_description FROM t_items WHERE id = " + id}).at(0), "Boiler flow");
  const auto reply = testsupport::Http("GET", base + "/item/id=" + id);
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(nlohmann::json::parse(reply.Body).at(0).at("description"), "Boiler flow");
}

// A stop with the server frozen, a controller's command status and the others' readings waiting to be stored, at
// the service's own statement deadline (longer than the stop may take): the end keeps to the service's bound as a
// whole instead of waiting out a deadline per step, and logs what it could not store.
TEST_F(DatabaseOutage, AStopWithTheServerFrozenEndsWithinTheServicesBound) {
  bool stopped = false;
  service.ServiceStop(stopped);
  TVaskKestroDatabase::SetStatementDeadlineForTest(TVaskKestroDatabase::StatementDeadline);
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  base = "https://127.0.0.1:" +
         std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skDefault));
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  devices[0]->SetFault(TSimFault::Html);  // answers every poll, takes no command
  const auto put = testsupport::Http("PUT", base + "/command", R"({"controller_id":"1","cmd":"r1=1"})");
  ASSERT_EQ(put.Status, 201) << put.Error << " " << put.Body;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return std::stoi(Column({"SELECT MAX(f_attempts) FROM t_controller_commands"}).at(0)) >= 2; }, 30s));
  testsupport::LogCapture log;
  testsupport::SignalTestServer(SIGSTOP);
  std::this_thread::sleep_for(2s);  // the polls meanwhile leave statuses and readings waiting
  const auto start = steady_clock::now();
  auto stop = std::async(std::launch::async, [&] {
    bool ended = false;
    service.ServiceStop(ended);
    return ended;
  });
  // The server stays frozen far longer than the bound: an end at all shows that the stop did not wait for it.
  const bool ended = stop.wait_for(TVaskKestroDIContainer::StopBound + 90s) == std::future_status::ready;
  const auto took = steady_clock::now() - start;
  testsupport::SignalTestServer(SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(stop.get());
  std::printf("the stop took %lld ms\n", static_cast<long long>(duration_cast<milliseconds>(took).count()));
  EXPECT_LT(took, TVaskKestroDIContainer::StopBound);
  EXPECT_TRUE(log.Containing("readings were dropped").empty());
  EXPECT_FALSE(log.Containing("readings went to the spool at the end").empty())
      << "no line tells of the readings not stored";
}

// A stop while the server is down or frozen leaves what the writer could not store in the spool, and the next start
// stores it beside the new readings: every reading of every poll once, across the stop.
TEST_F(DatabaseOutage, AStopWithTheServerKilledLosesNoReadingAcrossTheRestart) {
  StopDuringAnOutageAndStartAgain(SIGKILL);
}

TEST_F(DatabaseOutage, AStopWithTheServerFrozenLosesNoReadingAcrossTheRestart) {
  StopDuringAnOutageAndStartAgain(SIGSTOP);
}

// The command statuses that a stop could not store (the server down) wait in the spool, and the next start stores
// them before the controllers load their commands: the row and the command in memory go on from the stop's count.
TEST_F(DatabaseOutage, CommandStatusesAStopCouldNotStoreAreStoredAtTheNextStart) {
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  devices[0]->SetFault(TSimFault::Html);  // answers every poll, takes no command
  const auto put = testsupport::Http("PUT", base + "/command", R"({"controller_id":"1","cmd":"r1=1"})");
  ASSERT_EQ(put.Status, 201) << put.Error << " " << put.Body;
  const std::string id = Column({"SELECT MAX(id) FROM t_controller_commands WHERE f_controller_id = 1"}).at(0);
  const auto stored = [&] {
    return std::stoi(Column({"SELECT f_attempts FROM t_controller_commands WHERE id = " + id}).at(0));
  };
  const auto held = [&] {
    const auto reply = testsupport::Http("GET", base + "/command/id=" + id);
    return reply.Status == 200 ? std::stoi(nlohmann::json::parse(reply.Body).at(0).at("attempts").get<std::string>())
                               : -1;
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return stored() >= 2; }, 30s));
  testsupport::LogCapture log;
  const int before = stored();
  testsupport::SignalTestServer(SIGKILL);
  ASSERT_TRUE(testsupport::WaitFor([&] { return held() >= before + 3; }, 30s));
  const int atStop = held();
  bool stopped = false;
  service.ServiceStop(stopped);
  testsupport::RestartTestServer();
  EXPECT_FALSE(log.Containing("command statuses went to the spool").empty());

  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  base = "https://127.0.0.1:" +
         std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skDefault));
  EXPECT_GE(stored(), atStop);
  EXPECT_GE(held(), atStop);
}

// An outage longer than the readings queue holds: the readings go on to the spool and the devices are polled at
// their pace; once the server is back the spool is stored while new readings flow, every reading once.
TEST_F(DatabaseOutage, AnOutageLongerThanTheQueueKeepsPollingAndLosesNoReading) {
  bool stopped = false;
  service.ServiceStop(stopped);
  TVaskKestroReadingsWriter::ConfigureForTest = [](TVaskKestroReadingsWriter::TOptions& options) {
    // About three seconds of three devices: the outage fills it, and once the server is back a full queue (which
    // hands the new readings on to the spool while files wait) means a writer that lags that long.
    options.capacity = 180;
    options.spoolFileRows = 100;
  };
  bool started = false;
  service.ServiceStart(started);
  TVaskKestroReadingsWriter::ConfigureForTest = nullptr;
  ASSERT_TRUE(started);
  ASSERT_TRUE(testsupport::WaitFor([&] { return EveryDeviceStored(); }, 30s));
  const auto before = Polls();
  testsupport::SignalTestServer(SIGKILL);
  constexpr auto Outage = 10s;
  std::this_thread::sleep_for(Outage);
  const auto during = Polls();
  for (int i = 0; i < Devices; ++i)
    EXPECT_GE(during[i] - before[i], static_cast<std::uint64_t>(duration_cast<seconds>(Outage).count() - 3))
        << "device " << i + 1;
  testsupport::RestartTestServer();
  EXPECT_GT(TVaskKestroDIContainer::ReadingsWriter->SpoolCounts().spilled, 0u);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const auto counts = TVaskKestroDIContainer::ReadingsWriter->SpoolCounts();
        return !TVaskKestroDIContainer::ReadingsWriter->SpoolWaiting() && counts.restored == counts.spilled;
      },
      60s));
  ExpectEveryPolledReadingStored();
}

}  // namespace
