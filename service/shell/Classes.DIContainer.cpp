// Initialize, Uninitialize and Reboot of the container: the one place that fills and empties the slots.
#include "shell/Classes.DIContainer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>

#include "api/Classes.Communicator.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Collections.Controllers.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Collections.Settings.h"
#include "resources/Classes.ActionLog.h"
#include "resources/Classes.Reports.h"
#include "resources/Classes.SystemInfo.h"
#include "resources/Classes.SystemLog.h"
#include "resources/Classes.UserLog.h"
#include "resources/Collections.FileExports.h"
#include "resources/Collections.Items.h"
#include "resources/Collections.ItemsData.h"
#include "resources/Collections.MonGroupUnits.h"
#include "resources/Collections.MonGroups.h"
#include "resources/Collections.MonItems.h"
#include "resources/Collections.MonUnits.h"
#include "resources/Collections.Permissions.h"
#include "resources/Collections.Sessions.h"
#include "resources/Collections.UserPermissions.h"
#include "resources/Collections.Users.h"
#include "shell/Classes.Housekeeping.h"
#include "vask/AppUtils.h"
#include "vask/Classes.Settings.h"
#include "vask/Logger.h"

TVaskKestroSlot<TVaskKestroUsersCollection> TVaskKestroDIContainer::UsersCollection;
TVaskKestroSlot<TVaskKestroPermissionsCollection> TVaskKestroDIContainer::PermissionsCollection;
TVaskKestroSlot<TVaskKestroUsersPermissionsCollection> TVaskKestroDIContainer::UsersPermissionsCollection;
TVaskKestroSlot<TVaskKestroItemsCollection> TVaskKestroDIContainer::ItemsCollection;
TVaskKestroSlot<TVaskKestroItemsDataCollection> TVaskKestroDIContainer::ItemsDataCollection;
TVaskKestroSlot<TVaskKestroControllersCollection> TVaskKestroDIContainer::ControllersCollection;
TVaskKestroSlot<TVaskKestroControllerCMDsCollection> TVaskKestroDIContainer::ControllerCMDsCollection;
TVaskKestroSlot<TVaskKestroMonItemsCollection> TVaskKestroDIContainer::MonItemsCollection;
TVaskKestroSlot<TVaskKestroMonGroupUnitsCollection> TVaskKestroDIContainer::MonGroupUnitsCollection;
TVaskKestroSlot<TVaskKestroMonUnitsCollection> TVaskKestroDIContainer::MonUnitsCollection;
TVaskKestroSlot<TVaskKestroMonGroupsCollection> TVaskKestroDIContainer::MonGroupsCollection;
TVaskKestroSlot<TVaskKestroFileExportsCollection> TVaskKestroDIContainer::FileExportsCollection;
TVaskKestroSlot<TVaskKestroSessionsCollection> TVaskKestroDIContainer::SessionsCollection;
TVaskKestroSlot<TVaskKestroReports> TVaskKestroDIContainer::Reports;
TVaskKestroSlot<TVaskKestroCommunicator> TVaskKestroDIContainer::Communicator;
TVaskKestroSlot<TVaskKestroActionLog> TVaskKestroDIContainer::ActionLog;
TVaskKestroSlot<TVaskKestroUserLog> TVaskKestroDIContainer::UserLog;
TVaskKestroSlot<TVaskKestroSystemLog> TVaskKestroDIContainer::SystemLog;
TVaskKestroSlot<TVaskKestroSystemInfo> TVaskKestroDIContainer::SystemInfo;
TVaskKestroSlot<TVaskKestroCleaner> TVaskKestroDIContainer::Cleaner;
TVaskKestroSlot<TVaskKestroDatabaseBackup> TVaskKestroDIContainer::DatabaseBackup;
std::function<void(std::string_view)> TVaskKestroDIContainer::OnStepForTest;
std::function<void(TVaskKestroCommunicatorOptions&)> TVaskKestroDIContainer::ConfigureCommunicatorForTest;

namespace {

std::mutex gRebootLock;
std::thread gRebootThread;     // guarded by gRebootLock
bool gRebootsBlocked = false;  // guarded by gRebootLock; set for good once the program stops

void Step(std::string_view step) {
  if (TVaskKestroDIContainer::OnStepForTest) TVaskKestroDIContainer::OnStepForTest(step);
}

std::string ClassName(const TVaskKestroBaseCollection& collection) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(collection).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(collection).name());
}

template <class T, class Slot, class Make>
void Create(Slot& slot, std::string_view name, Make make) {
  Step("Create:" + std::string(name));
  slot.reset(std::unique_ptr<T>(make()));
}

template <class T, class Slot>
void Create(Slot& slot, std::string_view name) {
  Create<T>(slot, name, [] { return std::make_unique<T>(); });
}

// A collection, loaded and listed: for the bindings when aBound, else for lookups by model name only.
template <class T, class Slot>
void CreateCollection(Slot& slot, std::string_view name, bool aBound) {
  Create<T>(slot, name, [] { return TVaskKestroBaseCollection::New<T>(); });
  (aBound ? TVaskKestroDIContainer::Collections : TVaskKestroDIContainer::UnboundCollections).push_back(slot.get());
}

template <class Slot>
void Free(Slot& slot, std::string_view name) {
  if (!slot) return;
  Step("Free:" + std::string(name));
  slot.reset();
}

// The steps of Initialize that run under its guard. Returns early, with ServiceReady false, when the stored
// database version is not the expected one: then only the communicator follows.
void CreateGuarded() {
  using C = TVaskKestroDIContainer;
  C::Collections.clear();
  C::UnboundCollections.clear();
  Create<TVaskKestroDatabase>(C::Database, "TVaskKestroDatabase");
  Create<TVaskKestroSettingsCollection>(C::SettingsCollection, "TVaskKestroSettingsCollection",
                                        [] { return TVaskKestroBaseCollection::New<TVaskKestroSettingsCollection>(); });
  if (!C::SettingsCollection->ProperDBVersion()) {
    C::ServiceReady = false;
    // Nothing else uses the database now; closing it lets the control panel upgrade the file.
    C::Database->Close();
    TVaskKestroShortcut::LogToFile(C::SettingsCollection->DBVersionErrorMsg(), llError);
    return;
  }
  C::ServiceReady = true;
  C::Collections.push_back(C::SettingsCollection.get());
  // Then, in this order: action log, user log, system log, system information, cleaner, database backup,
  // permissions, user permissions, users, items, readings, commands, controllers, monitoring items,
  // monitoring group units, monitoring units, monitoring groups, file exports, sessions, reports.
  CreateCollection<TVaskKestroActionLog>(C::ActionLog, "TVaskKestroActionLog", false);
  CreateCollection<TVaskKestroUserLog>(C::UserLog, "TVaskKestroUserLog", false);
  CreateCollection<TVaskKestroSystemLog>(C::SystemLog, "TVaskKestroSystemLog", false);
  // Through Attempt: a thread that logs while the database is away (a device worker, the readings writer)
  // must not wait for it; the row is then in the log file only.
  const auto inserter = [](TVaskKestroLogCollection* log) {
    return [log](const nlohmann::ordered_json& row) {
      if (TVaskKestroDatabase* database = C::Database.get())
        database->Attempt([&] { log->InsertRow(row); });
      else
        log->InsertRow(row);
    };
  };
  TVaskKestroShortcut::SetLogRowInserts(inserter(C::SystemLog.get()), inserter(C::ActionLog.get()));
  CreateCollection<TVaskKestroSystemInfo>(C::SystemInfo, "TVaskKestroSystemInfo", false);
  Create<TVaskKestroCleaner>(C::Cleaner, "TVaskKestroCleaner");
  Create<TVaskKestroDatabaseBackup>(C::DatabaseBackup, "TVaskKestroDatabaseBackup", [] {
    return std::make_unique<TVaskKestroDatabaseBackup>(*C::Database, *C::Settings);
  });
  CreateCollection<TVaskKestroPermissionsCollection>(C::PermissionsCollection, "TVaskKestroPermissionsCollection",
                                                     true);
  // Before the users, each of whom takes its permissions from it.
  CreateCollection<TVaskKestroUsersPermissionsCollection>(C::UsersPermissionsCollection,
                                                          "TVaskKestroUsersPermissionsCollection", true);
  CreateCollection<TVaskKestroUsersCollection>(C::UsersCollection, "TVaskKestroUsersCollection", true);
  CreateCollection<TVaskKestroItemsCollection>(C::ItemsCollection, "TVaskKestroItemsCollection", true);
  CreateCollection<TVaskKestroItemsDataCollection>(C::ItemsDataCollection, "TVaskKestroItemsDataCollection", true);
  CreateCollection<TVaskKestroControllerCMDsCollection>(C::ControllerCMDsCollection,
                                                        "TVaskKestroControllerCMDsCollection", true);
  // Before the controllers, whose workers store through it.
  Create<TVaskKestroReadingsWriter>(C::ReadingsWriter, "TVaskKestroReadingsWriter",
                                    [] { return std::make_unique<TVaskKestroReadingsWriter>(*C::Database); });
  CreateCollection<TVaskKestroControllersCollection>(C::ControllersCollection, "TVaskKestroControllersCollection",
                                                     true);
  C::DeviceInput = C::ControllersCollection.get();
  // Each after what it refers to: the monitoring items resolve their items when bound, a unit lists its
  // monitoring items and a group its placements and units.
  CreateCollection<TVaskKestroMonItemsCollection>(C::MonItemsCollection, "TVaskKestroMonItemsCollection", true);
  CreateCollection<TVaskKestroMonGroupUnitsCollection>(C::MonGroupUnitsCollection, "TVaskKestroMonGroupUnitsCollection",
                                                       true);
  CreateCollection<TVaskKestroMonUnitsCollection>(C::MonUnitsCollection, "TVaskKestroMonUnitsCollection", true);
  CreateCollection<TVaskKestroMonGroupsCollection>(C::MonGroupsCollection, "TVaskKestroMonGroupsCollection", true);
  CreateCollection<TVaskKestroFileExportsCollection>(C::FileExportsCollection, "TVaskKestroFileExportsCollection",
                                                     true);
  CreateCollection<TVaskKestroSessionsCollection>(C::SessionsCollection, "TVaskKestroSessionsCollection", true);
  CreateCollection<TVaskKestroReports>(C::Reports, "TVaskKestroReports", false);

  // Bindings attach each collection to the others, so they follow every creation.
  for (TVaskKestroBaseCollection* collection : C::Collections) {
    Step("Bind:" + ClassName(*collection));
    collection->SetBindings();
  }

  Step("Create:ModelDictionary");
  C::ModelDictionary = std::make_unique<std::set<std::string>>();
  // The names requests may address, each once its collection exists: user, controller, item, permission,
  // itemsdata, setting, mongroup, monunit, monitem, mongroupunit, command, fileexport, session, report,
  // actionlog, userlog, systemlog; "test" with the controllers, "systeminfo" with the system information.
  C::ModelDictionary->insert(C::UsersCollection->Model());
  C::ModelDictionary->insert(C::PermissionsCollection->Model());
  C::ModelDictionary->insert(C::SessionsCollection->Model());
  C::ModelDictionary->insert(C::FileExportsCollection->Model());
  C::ModelDictionary->insert(C::Reports->Model());
  C::ModelDictionary->insert(C::ItemsCollection->Model());
  C::ModelDictionary->insert(C::ItemsDataCollection->Model());
  C::ModelDictionary->insert(C::ControllerCMDsCollection->Model());
  C::ModelDictionary->insert(C::ControllersCollection->Model());
  C::ModelDictionary->insert("test");
  C::ModelDictionary->insert(C::SettingsCollection->Model());
  C::ModelDictionary->insert(C::MonGroupsCollection->Model());
  C::ModelDictionary->insert(C::MonUnitsCollection->Model());
  C::ModelDictionary->insert(C::MonItemsCollection->Model());
  C::ModelDictionary->insert(C::MonGroupUnitsCollection->Model());
  C::ModelDictionary->insert(C::ActionLog->Model());
  C::ModelDictionary->insert(C::UserLog->Model());
  C::ModelDictionary->insert(C::SystemLog->Model());
  C::ModelDictionary->insert(C::SystemInfo->Model());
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
  UnboundCollections.clear();
  ModelDictionary.reset();
  TLogObject::Instance().SetLogLevel(llDebug);
  UseSSL = !AppParams().KeyExists("nossl");

  Create<TVaskKestroSettings>(Settings, "TVaskKestroSettings");
  // The service never rewrites the whole settings file: that is the control panel's.
  Settings->SetSaveOnDestroy(false);
  Create<TVaskKestroModelPropsDirectory>(ModelPropsDirectory, "TVaskKestroModelPropsDirectory");

  try {
    CreateGuarded();
  } catch (const std::exception& e) {
    ServiceReady = false;
    TVaskKestroShortcut::LogToFile(std::string("Service start failed: ") + e.what(), llError);
  }

  // Last, also after a failure or a wrong database version above, so that "/reboot" can retry.
  CreateCommunicator();
}

void TVaskKestroDIContainer::Uninitialize() {
  // Cleared first, so that no request or device thread starts new work on objects about to be freed.
  ServiceReady = false;
  // A database that does not answer holds no step of the end for long, nor the end as a whole.
  if (Database) Database->EndCallsBy(std::chrono::steady_clock::now() + StopDatabaseBound);
  // First, so that no request reaches an object while it is freed: the communicator's destructor lets the
  // requests in progress finish.
  if (Communicator) {
    Communicator->SetActive(false);
    Free(Communicator, "TVaskKestroCommunicator");
  }

  // Also collections whose start failed before they were bound.
  for (TVaskKestroBaseCollection* collection : Collections) {
    Step("Unbind:" + ClassName(*collection));
    collection->UnsetBindings();
  }
  Collections.clear();
  UnboundCollections.clear();

  // Freed in this order: users (here), user permissions (here), permissions (here), controllers (here), readings
  // (here), settings collection (here), monitoring groups (here), monitoring units (here), monitoring group units
  // (here), monitoring items (here), items (here), commands (here), file exports (here), sessions (here), reports
  // (here), system information (here), cleaner (here), database backup (here), database (here), settings (here),
  // model-properties directory (here), action log, user log, system log (here).
  Free(UsersCollection, "TVaskKestroUsersCollection");
  Free(UsersPermissionsCollection, "TVaskKestroUsersPermissionsCollection");
  Free(PermissionsCollection, "TVaskKestroPermissionsCollection");
  DeviceInput = nullptr;
  Free(ControllersCollection, "TVaskKestroControllersCollection");
  // Once no worker is left: its destructor stores what is still queued, while the database is there.
  Free(ReadingsWriter, "TVaskKestroReadingsWriter");
  Free(ItemsDataCollection, "TVaskKestroItemsDataCollection");
  Free(SettingsCollection, "TVaskKestroSettingsCollection");
  Free(MonGroupsCollection, "TVaskKestroMonGroupsCollection");
  Free(MonUnitsCollection, "TVaskKestroMonUnitsCollection");
  Free(MonGroupUnitsCollection, "TVaskKestroMonGroupUnitsCollection");
  Free(MonItemsCollection, "TVaskKestroMonItemsCollection");
  Free(ItemsCollection, "TVaskKestroItemsCollection");
  Free(ControllerCMDsCollection, "TVaskKestroControllerCMDsCollection");
  // Its destructor stops and joins the export threads, while the database is there.
  Free(FileExportsCollection, "TVaskKestroFileExportsCollection");
  Free(SessionsCollection, "TVaskKestroSessionsCollection");
  Free(Reports, "TVaskKestroReports");
  Free(SystemInfo, "TVaskKestroSystemInfo");
  Free(Cleaner, "TVaskKestroCleaner");
  Free(DatabaseBackup, "TVaskKestroDatabaseBackup");
  // Only detaching is left: a server that does not answer even that is not waited for.
  if (Database) Database->EndCallsBy(std::chrono::steady_clock::now() + std::chrono::seconds{1});
  Free(Database, "TVaskKestroDatabase");
  Free(Settings, "TVaskKestroSettings");
  Free(ModelPropsDirectory, "TVaskKestroModelPropsDirectory");
  TVaskKestroShortcut::SetLogRowInserts(nullptr, nullptr);
  Free(ActionLog, "TVaskKestroActionLog");
  Free(UserLog, "TVaskKestroUserLog");
  Free(SystemLog, "TVaskKestroSystemLog");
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
  // The join happens outside gRebootLock: the restart may be waiting for a request whose handler calls
  // Reboot, which must find the flag and return rather than wait for the lock.
  static std::mutex joinLock;
  std::lock_guard joining(joinLock);
  std::thread restart;
  {
    std::lock_guard lock(gRebootLock);
    gRebootsBlocked = true;
    restart = std::move(gRebootThread);
  }
  if (restart.joinable()) restart.join();
}

void TVaskKestroDIContainer::AllowRebootsForTest() {
  std::lock_guard lock(gRebootLock);
  gRebootsBlocked = false;
}
