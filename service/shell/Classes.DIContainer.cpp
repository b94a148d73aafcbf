// Initialize, Uninitialize and Reboot of the container: the one place that fills and empties the slots.
#include "shell/Classes.DIContainer.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "api/Classes.Communicator.h"
#include "devices/Classes.ReadingsWriter.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Collections.Controllers.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.Shortcut.h"
#include "framework/Collections.Settings.h"
#include "framework/Models.Base.h"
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

std::function<void(std::string_view)> TVaskKestroDIContainer::OnStepForTest;
std::function<void(TVaskKestroCommunicatorOptions&)> TVaskKestroDIContainer::ConfigureCommunicatorForTest;

namespace {

using C = TVaskKestroDIContainer;
using TRow = TVaskKestroRegistration;
using TStage = TRow::TStage;
using TListing = TRow::TListing;
using TAddress = TRow::TAddress;

std::mutex gRebootLock;
std::thread gRebootThread;     // guarded by gRebootLock
bool gRebootsBlocked = false;  // guarded by gRebootLock; set for good once the program stops

void Step(std::string_view step) {
  if (C::OnStepForTest) C::OnStepForTest(step);
}

std::string Demangled(const std::type_info& aType) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(aType.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(aType.name());
}

template <class T>
std::string ClassName() {
  return Demangled(typeid(T));
}

std::string ClassName(const TVaskKestroBaseCollection& collection) { return Demangled(typeid(collection)); }

template <class Slot>
struct TSlotOf;
template <class T>
struct TSlotOf<TVaskKestroSlot<T>> {
  using Type = T;
};
template <auto& Slot>
using TObjectOf = typename TSlotOf<std::remove_cvref_t<decltype(Slot)>>::Type;

template <auto& Slot>
void MakeObject() {
  Slot.reset(std::make_unique<TObjectOf<Slot>>());
}

template <auto& Slot>
void MakeCollection() {
  Slot.reset(TVaskKestroBaseCollection::New<TObjectOf<Slot>>());
}

// What a row does besides building, listing and freeing its object.
struct TExtras {
  void (*AfterCreate)() = nullptr;
  void (*BeforeFree)() = nullptr;
  std::string_view ChildModel = {};
};

// Create: how the object is built; none for its default constructor. Chosen by type, not by comparing function
// addresses, which some compilers (with sanitizers) cannot do in a constant expression.
template <auto& Slot, auto Create = nullptr>
constexpr TRow Object(TStage aStage, int aFreedAs, TExtras aExtras = {}) {
  void (*create)() = nullptr;
  if constexpr (!std::is_same_v<decltype(Create), std::nullptr_t>)
    create = Create;
  else if constexpr (std::is_default_constructible_v<TObjectOf<Slot>>)
    create = &MakeObject<Slot>;
  return {.Class = &ClassName<TObjectOf<Slot>>,
          .Stage = aStage,
          .FreedAs = aFreedAs,
          .Listing = TListing::None,
          .Model = {},
          .Address = TAddress::None,
          .ChildModel = aExtras.ChildModel,
          .Create = create,
          .AfterCreate = aExtras.AfterCreate,
          .BeforeFree = aExtras.BeforeFree,
          .Built = [] { return static_cast<bool>(Slot); },
          .Free = [] { Slot.reset(); },
          .Collection = nullptr};
}

// A collection is loaded as it is built.
template <auto& Slot>
constexpr TRow Collection(TStage aStage, int aFreedAs, TListing aListing, std::string_view aModel, TAddress aAddress,
                          TExtras aExtras = {}) {
  TRow row = Object<Slot, &MakeCollection<Slot>>(aStage, aFreedAs, aExtras);
  row.Listing = aListing;
  row.Model = aModel;
  row.Address = aAddress;
  row.Collection = []() -> TVaskKestroBaseCollection* { return Slot.get(); };
  return row;
}

// The service never rewrites the whole settings file: that is the control panel's.
void KeepSettingsFile() { C::Settings->SetSaveOnDestroy(false); }

// Through Attempt: a thread that logs while the database is away (a device worker, the readings writer) must not
// wait for it; the row is then in the log file only.
void WriteLogRows() {
  const auto inserter = [](TVaskKestroLogCollection* log) {
    return [log](const nlohmann::ordered_json& row) {
      if (TVaskKestroDatabase* database = C::Database.get())
        database->Attempt([&] { log->InsertRow(row); });
      else
        log->InsertRow(row);
    };
  };
  TVaskKestroShortcut::SetLogRowInserts(inserter(C::SystemLog.get()), inserter(C::ActionLog.get()));
}
void StopLogRows() { TVaskKestroShortcut::SetLogRowInserts(nullptr, nullptr); }

void MakeDatabaseBackup() {
  C::DatabaseBackup.reset(std::make_unique<TVaskKestroDatabaseBackup>(*C::Database, *C::Settings));
}
// When the end began: the end's bounds count from it.
std::chrono::steady_clock::time_point gEndBegan;

// A command status left in the spool by the last run, stored as it was when the run ended; the commands in memory
// take it too, so that the controllers load them as stored. False while the database is away.
bool StoreSpooledStatus(const std::string& aText) {
  const auto row = nlohmann::ordered_json::parse(aText, nullptr, false);
  TVaskKestroControllerCMDsCollection* commands = C::ControllerCMDsCollection.get();
  if (row.is_discarded() || !row.is_object() || commands == nullptr) return commands != nullptr;
  try {
    C::Database->Attempt([&] { commands->StoreCommand(row); });
  } catch (const std::exception& e) {
    if (FbUnavailable(e)) return false;
    TVaskKestroShortcut::LogToFile(std::string("A command status from the spool could not be stored: ") + e.what(),
                                   llError);
    return true;
  }
  if (const auto id = row.find("id"); id != row.end())
    if (const auto command = commands->Find("id", JsonMemberText(*id)))
      for (const auto& [name, value] : row.items()) command->SetPropValue(name, JsonMemberText(value));
  return true;
}

void MakeReadingsWriter() {
  TVaskKestroReadingsWriter::TOptions options;
  // Beside the settings, as the data logs' queue: one folder per instance.
  options.spool = std::filesystem::path(C::Settings->SettingsFolder()) / "spool";
  options.spoolMaxBytes = std::uint64_t{C::Settings->DataCollectorSpoolMaxMB()} * 1024 * 1024;
  options.spoolFreeFloor = TVaskKestroDIContainer::SpoolFreeFloor;
  options.storeStatus = &StoreSpooledStatus;
  if (TVaskKestroReadingsWriter::ConfigureForTest) TVaskKestroReadingsWriter::ConfigureForTest(options);
  C::ReadingsWriter.reset(std::make_unique<TVaskKestroReadingsWriter>(*C::Database, std::move(options)));
}

// Every worker has ended: the writer alone may write on past the other statements' bound, while the database
// takes its rows; a database that was already past it (frozen) gives it none.
void EndReadingsWriter() {
  if (!C::ReadingsWriter || !C::Database) return;
  const auto end = gEndBegan + TVaskKestroDIContainer::WriterEndBound;
  C::Database->PostponeCallsEnd(end);
  // Room for the transaction in flight then, within the postponed bound.
  C::ReadingsWriter->EndBy(end - std::chrono::seconds{3});
}

void OpenDeviceInput() { C::DeviceInput = C::ControllersCollection.get(); }
void CloseDeviceInput() { C::DeviceInput = nullptr; }

// Only detaching is left: a server that does not answer even that is not waited for.
void EndDatabaseCallsSoon() {
  if (C::Database) C::Database->EndCallsBy(std::chrono::steady_clock::now() + std::chrono::seconds{1});
}

constexpr TStage Unguarded = TStage::Unguarded;
constexpr TStage BeforeCheck = TStage::BeforeVersionCheck;
constexpr TStage Ready = TStage::Ready;
constexpr TListing Bound = TListing::Bound;
constexpr TListing Unbound = TListing::Unbound;
constexpr TAddress Routed = TAddress::Routed;
constexpr TAddress Named = TAddress::Named;
constexpr TAddress Unnamed = TAddress::None;

// In creation order; the second number is the place in the teardown. The reasons behind the order:
// - the permissions before the user permissions before the users, each of whom takes its permissions from them;
// - the readings writer before the controllers, whose workers store through it, and freed once no worker is left:
//   its destructor stores what is still queued, while the database is there;
// - each monitoring collection after what it refers to: the monitoring items resolve their items when bound, a
//   unit lists its monitoring items and a group its placements and units;
// - the file exports freed while the database is there: their destructor stops and joins the export threads;
// - the logs freed last, once nothing writes rows through them.
constexpr TRow Table[] = {
    Object<C::Settings>(Unguarded, 21, {.AfterCreate = &KeepSettingsFile}),
    Object<C::ModelPropsDirectory>(Unguarded, 22),
    Object<C::Database>(BeforeCheck, 20, {.BeforeFree = &EndDatabaseCallsSoon}),
    Collection<C::SettingsCollection>(BeforeCheck, 7, Bound, "setting", Routed),
    Collection<C::ActionLog>(Ready, 23, Unbound, "actionlog", Routed, {.BeforeFree = &StopLogRows}),
    Collection<C::UserLog>(Ready, 24, Unbound, "userlog", Routed),
    Collection<C::SystemLog>(Ready, 25, Unbound, "systemlog", Routed, {.AfterCreate = &WriteLogRows}),
    Collection<C::SystemInfo>(Ready, 17, Unbound, "systeminfo", Routed),
    Object<C::Cleaner>(Ready, 18),
    Object<C::DatabaseBackup, &MakeDatabaseBackup>(Ready, 19),
    Collection<C::PermissionsCollection>(Ready, 3, Bound, "permission", Routed),
    Collection<C::UsersPermissionsCollection>(Ready, 2, Bound, "user_permission", Unnamed),
    Collection<C::UsersCollection>(Ready, 1, Bound, "user", Routed),
    Collection<C::ItemsCollection>(Ready, 12, Bound, "item", Routed),
    Collection<C::ItemsDataCollection>(Ready, 6, Bound, "itemsdata", Named),
    Collection<C::ControllerCMDsCollection>(Ready, 13, Bound, "command", Routed),
    Object<C::ReadingsWriter, &MakeReadingsWriter>(Ready, 5, {.BeforeFree = &EndReadingsWriter}),
    Collection<C::ControllersCollection>(
        Ready, 4, Bound, "controller", Routed,
        {.AfterCreate = &OpenDeviceInput, .BeforeFree = &CloseDeviceInput, .ChildModel = "test"}),
    Collection<C::MonItemsCollection>(Ready, 11, Bound, "monitem", Routed),
    Collection<C::MonGroupUnitsCollection>(Ready, 10, Bound, "mongroupunit", Routed),
    Collection<C::MonUnitsCollection>(Ready, 9, Bound, "monunit", Routed),
    Collection<C::MonGroupsCollection>(Ready, 8, Bound, "mongroup", Routed),
    Collection<C::FileExportsCollection>(Ready, 14, Bound, "fileexport", Routed),
    Collection<C::SessionsCollection>(Ready, 15, Bound, "session", Routed),
    Collection<C::Reports>(Ready, 16, Unbound, "report", Routed),
};

// Each place in the teardown is taken once.
consteval bool FreedOnceEach() {
  constexpr std::size_t count = std::size(Table);
  bool seen[count + 1] = {};
  for (const TRow& row : Table) {
    if (row.FreedAs < 1 || row.FreedAs > static_cast<int>(count) || seen[row.FreedAs]) return false;
    seen[row.FreedAs] = true;
  }
  return true;
}
static_assert(FreedOnceEach(), "every row needs its own place in the teardown");

void Build(const TRow& row) {
  Step("Create:" + row.Class());
  row.Create();
  if (row.Collection != nullptr && row.Collection()->Model() != row.Model)
    throw std::logic_error(row.Class() + " serves \"" + row.Collection()->Model() + "\", registered as \"" +
                           std::string(row.Model) + "\"");
  if (row.AfterCreate != nullptr) row.AfterCreate();
}

void List(const TRow& row) {
  if (row.Listing == TListing::Bound) C::Collections.push_back(row.Collection());
  if (row.Listing == TListing::Unbound) C::UnboundCollections.push_back(row.Collection());
}

// The steps of Initialize that run under its guard. Returns early, with ServiceReady false, when the stored
// database version is not the expected one: then only the communicator follows.
void CreateGuarded() {
  for (const TRow& row : Table)
    if (row.Stage == TStage::BeforeVersionCheck) Build(row);
  if (!C::SettingsCollection->ProperDBVersion()) {
    C::ServiceReady = false;
    // Nothing else uses the database now; closing it lets the control panel upgrade the file.
    C::Database->Close();
    TVaskKestroShortcut::LogToFile(C::SettingsCollection->DBVersionErrorMsg(), llError);
    return;
  }
  C::ServiceReady = true;
  for (const TRow& row : Table)
    if (row.Stage == TStage::BeforeVersionCheck) List(row);
  // Each listed right after its creation, so that the next ones find it.
  for (const TRow& row : Table) {
    if (row.Stage != TStage::Ready) continue;
    Build(row);
    List(row);
  }

  // Bindings attach each collection to the others, so they follow every creation.
  for (TVaskKestroBaseCollection* collection : C::Collections) {
    Step("Bind:" + ClassName(*collection));
    collection->SetBindings();
  }

  Step("Create:ModelDictionary");
  C::ModelDictionary = std::make_unique<std::set<std::string>>();
  for (const TRow& row : Table) {
    if (row.Address == TAddress::None) continue;
    C::ModelDictionary->emplace(row.Model);
    if (!row.ChildModel.empty()) C::ModelDictionary->emplace(row.ChildModel);
    if (row.Address == TAddress::Routed) C::RoutedCollections.push_back(row.Collection());
  }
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

void ClearLists() {
  C::Collections.clear();
  C::UnboundCollections.clear();
  C::RoutedCollections.clear();
}

}  // namespace

std::span<const TVaskKestroRegistration> TVaskKestroDIContainer::Registrations() { return Table; }

void TVaskKestroDIContainer::Initialize() {
  ClearLists();
  ModelDictionary.reset();
  TLogObject::Instance().SetLogLevel(llDebug);
  UseSSL = !AppParams().KeyExists("nossl");

  for (const TRow& row : Table)
    if (row.Stage == TStage::Unguarded) Build(row);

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
  gEndBegan = std::chrono::steady_clock::now();
  // A database that does not answer holds no step of the end for long, nor the end as a whole.
  if (Database) Database->EndCallsBy(gEndBegan + StopDatabaseBound);
  // First, so that no request reaches an object while it is freed: the communicator's destructor lets the
  // requests in progress finish.
  if (Communicator) {
    Communicator->SetActive(false);
    Step("Free:TVaskKestroCommunicator");
    Communicator.reset();
  }

  // Also collections whose start failed before they were bound.
  for (TVaskKestroBaseCollection* collection : Collections) {
    Step("Unbind:" + ClassName(*collection));
    collection->UnsetBindings();
  }
  ClearLists();

  std::vector<const TRow*> teardown;
  for (const TRow& row : Table) teardown.push_back(&row);
  std::sort(teardown.begin(), teardown.end(), [](const TRow* a, const TRow* b) { return a->FreedAs < b->FreedAs; });
  for (const TRow* row : teardown) {
    if (row->BeforeFree != nullptr) row->BeforeFree();
    if (!row->Built()) continue;
    Step("Free:" + row->Class());
    row->Free();
  }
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
