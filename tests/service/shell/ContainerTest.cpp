#include <filesystem>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "AppUtils.h"
#include "Classes.Communicator.h"
#include "Classes.DIContainer.h"
#include "Classes.Settings.h"
#include "HttpClient.h"
#include "LocalService.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Event {
  TEventType type;
  int id;
  std::string text;
};

class Container : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new testsupport::TempDir();
    testsupport::MakeTestCertificates(certs->Path() / "cert", TVaskKestroSettings::SSLCertPassword);
  }
  static void TearDownTestSuite() { delete certs; }

  void SetUp() override {
    SetAppCompanyFolder("Morvent/");
    // The servers on free loopback ports, with the suite's certificates.
    fs::create_directories(dir.Path() / "Morvent" / AppName());
    testsupport::WriteFile(dir.Path() / "Morvent" / AppName() / (AppName() + ".xml"),
                           R"(<conf><httpServer port="0" altPort="0"/></conf>)");
    TVaskKestroDIContainer::ConfigureCommunicatorForTest = [](TVaskKestroCommunicatorOptions& options) {
      options.CertFolder = certs->Str() + "/";
      options.LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
      options.WatchAddressChanges = nullptr;
      options.AddressWait = std::chrono::milliseconds(0);
      options.Threads = 2;
    };
    TVaskKestroDIContainer::OnStepForTest = [this](std::string_view step) {
      std::lock_guard lock(fLock);
      fSteps.emplace_back(step);
      if (step == fFailAt) throw std::runtime_error("failed at " + std::string(step));
    };
  }
  void TearDown() override {
    TVaskKestroDIContainer::BlockReboots();
    TVaskKestroDIContainer::Uninitialize();
    TVaskKestroDIContainer::OnStepForTest = nullptr;
    TVaskKestroDIContainer::ConfigureCommunicatorForTest = nullptr;
    TVaskKestroDIContainer::AllowRebootsForTest();
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(fLock);
    return std::exchange(fSteps, {});
  }
  TKestroLocalService Service() {
    return TKestroLocalService([this](TEventType type, int, int id, const std::string& text) {
      fEvents.push_back({type, id, text});
    });
  }

  static inline testsupport::TempDir* certs = nullptr;
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
  testsupport::ScopedEnv internalPort{"KORVANE_INTERNAL_PORT", "0"};
  std::string fFailAt;
  std::vector<Event> fEvents;
  std::mutex fLock;
  std::vector<std::string> fSteps;
};

TEST_F(Container, CreatesAndFreesInItsFixedOrder) {
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  EXPECT_TRUE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Create:TVaskKestroSettings", "Create:ModelDictionary",
                                               "Create:TVaskKestroCommunicator"}));
  ASSERT_TRUE(TVaskKestroDIContainer::Communicator);
  EXPECT_TRUE(TVaskKestroDIContainer::Communicator->Active());
  ASSERT_TRUE(TVaskKestroDIContainer::Settings);
  EXPECT_FALSE(TVaskKestroDIContainer::Settings->SaveOnDestroy());
  ASSERT_TRUE(TVaskKestroDIContainer::ModelDictionary);

  bool stopped = false;
  service.ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_FALSE(TVaskKestroDIContainer::Settings);
  EXPECT_FALSE(TVaskKestroDIContainer::ModelDictionary);
  EXPECT_FALSE(TVaskKestroDIContainer::Communicator);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Free:TVaskKestroCommunicator", "Free:TVaskKestroSettings"}));
  ASSERT_EQ(fEvents.size(), 2u);
  EXPECT_EQ(fEvents[0].id, 1);
  EXPECT_EQ(fEvents[0].text, "Morvent Monitor Service is started successfully");
  EXPECT_EQ(fEvents[1].id, 3);
  EXPECT_EQ(fEvents[1].text, "Morvent Monitor Service is stopped successfully");
}

TEST_F(Container, AFailureInTheGuardedStepsStillStartsTheServiceNotReady) {
  fFailAt = "Create:ModelDictionary";
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_TRUE(TVaskKestroDIContainer::Settings);      // what was built stays until the stop frees it
  EXPECT_TRUE(TVaskKestroDIContainer::Communicator);  // so that "/reboot" can retry
  ASSERT_EQ(fEvents.size(), 1u);
  EXPECT_EQ(fEvents[0].id, 1);

  bool stopped = false;
  service.ServiceStop(stopped);
  EXPECT_FALSE(TVaskKestroDIContainer::Settings);
  EXPECT_EQ(fEvents.back().id, 3);
}

TEST_F(Container, AFailureBeforeTheGuardedStepsRefusesToStart) {
  fs::create_directories(dir.Path() / "Morvent" / AppName());
  testsupport::WriteFile(dir.Path() / "Morvent" / AppName() / (AppName() + ".xml"), "<conf>");
  auto service = Service();
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  ASSERT_EQ(fEvents.size(), 1u);
  EXPECT_EQ(fEvents[0].type, TEventType::etError);
  EXPECT_EQ(fEvents[0].id, 2);
  EXPECT_EQ(fEvents[0].text.rfind("Error starting Morvent Monitor Service: ", 0), 0u) << fEvents[0].text;
}

TEST_F(Container, NosslInAnyLetterCaseSwitchesTlsOff) {
  for (auto [arg, ssl] : {std::pair{"NoSsl", false}, {"nossl=1", false}, {"other", true}}) {
    const char* argv[] = {"Korvane", arg};
    InitAppUtils(2, argv);
    TVaskKestroDIContainer::Initialize();
    EXPECT_EQ(TVaskKestroDIContainer::UseSSL, ssl) << arg;
    TVaskKestroDIContainer::Uninitialize();
  }
  const char* argv[] = {"Korvane"};
  InitAppUtils(1, argv);
}

TEST_F(Container, ARebootDuringARebootStartsNothing) {
  TVaskKestroDIContainer::Initialize();
  Steps();
  std::latch entered(1), release(1);
  TVaskKestroDIContainer::OnStepForTest = [&](std::string_view step) {
    {
      std::lock_guard lock(fLock);
      fSteps.emplace_back(step);
    }
    if (step == "Free:TVaskKestroSettings") {
      entered.count_down();
      release.wait();
    }
  };
  TVaskKestroDIContainer::Reboot();
  entered.wait();
  EXPECT_TRUE(TVaskKestroDIContainer::RebootInProgress);
  TVaskKestroDIContainer::Reboot();  // dropped
  release.count_down();
  TVaskKestroDIContainer::BlockReboots();  // waits for the running restart
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Free:TVaskKestroCommunicator", "Free:TVaskKestroSettings",
                                               "Create:TVaskKestroSettings", "Create:ModelDictionary",
                                               "Create:TVaskKestroCommunicator"}));
  EXPECT_TRUE(TVaskKestroDIContainer::ServiceReady);
  TVaskKestroDIContainer::Reboot();  // blocked: the program is stopping
  TVaskKestroDIContainer::BlockReboots();
  EXPECT_TRUE(Steps().empty());
  TVaskKestroDIContainer::OnStepForTest = nullptr;  // it refers to this test's latches
}

TEST_F(Container, TraceRebootRestartsTheServiceAndARebootDuringItStartsNothing) {
  TVaskKestroDIContainer::Initialize();
  Steps();
  const auto port = [](TVaskKestroServerKind kind) {
    return std::to_string(TVaskKestroDIContainer::Communicator->Port(kind));
  };
  const std::string internalUrl = "https://127.0.0.1:" + port(TVaskKestroServerKind::skInternal) + "/reboot";
  std::latch entered(1), release(1);
  TVaskKestroDIContainer::OnStepForTest = [&](std::string_view step) {
    {
      std::lock_guard lock(fLock);
      fSteps.emplace_back(step);
    }
    // The restart has switched the default server off; the internal one still answers.
    if (step == "Free:TVaskKestroCommunicator") {
      entered.count_down();
      release.wait();
    }
  };
  EXPECT_EQ(
      testsupport::Http("TRACE", "https://127.0.0.1:" + port(TVaskKestroServerKind::skDefault) + "/reboot").Status,
      200);
  entered.wait();
  EXPECT_EQ(testsupport::Http("TRACE", internalUrl).Status, 200);  // answered, and dropped
  release.count_down();
  ASSERT_TRUE(testsupport::WaitFor([] { return !TVaskKestroDIContainer::RebootInProgress; }));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Free:TVaskKestroCommunicator", "Free:TVaskKestroSettings",
                                               "Create:TVaskKestroSettings", "Create:ModelDictionary",
                                               "Create:TVaskKestroCommunicator"}));
  ASSERT_TRUE(TVaskKestroDIContainer::Communicator);
  EXPECT_TRUE(TVaskKestroDIContainer::Communicator->Active());
  EXPECT_EQ(testsupport::Http(
                "TRACE", "https://127.0.0.1:" + port(TVaskKestroServerKind::skDefault) + "/reloadcontrolersettings")
                .Status,
            200);
  TVaskKestroDIContainer::OnStepForTest = nullptr;  // it refers to this test's latches
}

TEST_F(Container, ServersThatCannotStartRefuseTheStart) {
  TVaskKestroDIContainer::ConfigureCommunicatorForTest = [this](TVaskKestroCommunicatorOptions& options) {
    options.CertFolder = dir.Str() + "/";  // no certificates there
    options.AddressWait = std::chrono::milliseconds(0);
    options.WatchAddressChanges = nullptr;
  };
  auto service = Service();
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  ASSERT_EQ(fEvents.size(), 1u);
  EXPECT_EQ(fEvents[0].id, 2);
  EXPECT_FALSE(TVaskKestroDIContainer::Communicator);
}

TEST(ServiceInstall, WritesAndRemovesTheSystemdUnit) {
  testsupport::TempDir root;
  testsupport::ScopedEnv env("KORVANE_SYSTEMD_ROOT", root.Str());
  TKestroLocalService service([](TEventType, int, int, const std::string&) {});
  const fs::path unit = root.Path() / "etc/systemd/system/KestroLocalService.service";
  EXPECT_EQ(TKestroLocalService::UnitFilePath(), unit.string());
  ASSERT_TRUE(service.Install("/opt/korvane/Korvane"));
  const std::string text = testsupport::ReadFile(unit);
  for (const char* line : {"Description=Morvent Monitor Service\n", "ExecStart=/opt/korvane/Korvane\n",
                           "After=network-online.target firebird3.0.service\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  ASSERT_TRUE(service.Uninstall());
  EXPECT_FALSE(fs::exists(unit));
}

}  // namespace
