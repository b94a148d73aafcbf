// Initialize, Uninitialize and Reboot of the container: the one place that fills and empties the slots.
#include "Classes.DIContainer.h"

#include <exception>

#include "AppUtils.h"
#include "Classes.Communicator.h"
#include "Classes.Settings.h"
#include "Classes.Shortcut.h"
#include "Logger.h"

namespace {

std::mutex gRebootLock;
std::thread gRebootThread;     // guarded by gRebootLock
bool gRebootsBlocked = false;  // guarded by gRebootLock; set for good once the program stops

void Step(std::string_view step) {
  if (TVaskKestroDIContainer::OnStepForTest) TVaskKestroDIContainer::OnStepForTest(step);
}

template <class T, class Slot>
void Create(Slot& slot, std::string_view name) {
  Step("Create:" + std::string(name));
  slot.reset(std::make_unique<T>());
}

template <class Slot>
void Free(Slot& slot, std::string_view name) {
  if (!slot) return;
  Step("Free:" + std::string(name));
  slot.reset();
}

// The communicator is the last object of every start, also of a failed one, so that "/reboot" can retry.
void CreateCommunicator() {
  Step("Create:TVaskKestroCommunicator");
  auto options = TVaskKestroCommunicatorOptions::Defaults();
  options.Reboot = &TVaskKestroDIContainer::Reboot;
  if (TVaskKestroDIContainer::ConfigureCommunicatorForTest)
    TVaskKestroDIContainer::ConfigureCommunicatorForTest(options);
  TVaskKestroDIContainer::Communicator.reset(std::make_unique<TVaskKestroCommunicator>(std::move(options)));
}

}  // namespace

void TVaskKestroDIContainer::Initialize() {
  Collections.clear();
  ModelDictionary.reset();
  TLogObject::Instance().SetLogLevel(llDebug);
  UseSSL = !AppParams().KeyExists("nossl");

  Create<TVaskKestroSettings>(Settings, "TVaskKestroSettings");
  // The service never rewrites the whole settings file: that is the control panel's.
  Settings->SetSaveOnDestroy(false);
  // ModelPropsDirectory: created here.

  try {
    Collections.clear();
    // Database: created here.
    // SettingsCollection: created here; a wrong database version closes the database, logs the
    // collection's message, creates only the communicator and returns with ServiceReady false.
    ServiceReady = true;
    // Then, in this order: action log, user log, system log, system information, cleaner, database backup,
    // permissions, user permissions, users, items, readings, commands, controllers, monitoring items,
    // monitoring group units, monitoring units, monitoring groups, file exports, sessions, reports.

    for (auto* collection : Collections) {
      (void)collection;  // SetBindings of each listed collection, in list order
    }

    Step("Create:ModelDictionary");
    ModelDictionary = std::make_unique<std::set<std::string>>();
    // Model names of the collections that exist, in the container's order.
  } catch (const std::exception& e) {
    ServiceReady = false;
    TVaskKestroShortcut::LogToFile(std::string("Service start failed: ") + e.what(), llError);
  }

  CreateCommunicator();
}

void TVaskKestroDIContainer::Uninitialize() {
  // Cleared first, so that no request or device thread starts new work on objects about to be freed.
  ServiceReady = false;
  // First, so that no request reaches an object while it is freed: the communicator's destructor lets the
  // requests in progress finish.
  if (Communicator) {
    Communicator->SetActive(false);
    Free(Communicator, "TVaskKestroCommunicator");
  }

  for (auto* collection : Collections) {
    (void)collection;  // UnsetBindings of each listed collection, in list order
  }
  Collections.clear();

  // Freed in this order: users, user permissions, permissions, controllers, readings, settings collection,
  // monitoring groups, monitoring units, monitoring group units, monitoring items, items, commands, file
  // exports, sessions, reports, system information, cleaner, database backup, database (here), settings,
  // model-properties directory, action log, user log, system log.
  Free(Settings, "TVaskKestroSettings");
  ModelDictionary.reset();
}

void TVaskKestroDIContainer::Reboot() {
  std::lock_guard lock(gRebootLock);
  if (gRebootsBlocked) return;
  bool expected = false;
  // The flag is set before the thread starts, so two commands in quick succession start one restart.
  if (!RebootInProgress.compare_exchange_strong(expected, true)) return;
  if (gRebootThread.joinable()) gRebootThread.join();  // the previous restart has ended: its flag was clear
  gRebootThread = std::thread([] {
    try {
      Uninitialize();
      Initialize();
    } catch (const std::exception& e) {
      TVaskKestroShortcut::LogToFile(std::string("Service restart failed: ") + e.what(), llError);
    } catch (...) {
      TVaskKestroShortcut::LogToFile("Service restart failed", llError);
    }
    RebootInProgress = false;
  });
}

void TVaskKestroDIContainer::BlockReboots() {
  std::lock_guard lock(gRebootLock);
  gRebootsBlocked = true;
  if (gRebootThread.joinable()) gRebootThread.join();
}

void TVaskKestroDIContainer::AllowRebootsForTest() {
  std::lock_guard lock(gRebootLock);
  gRebootsBlocked = false;
}
