/*
 * Tests how the service's container builds, runs, restarts and frees its objects, against a real
 * Firebird database and HTTPS servers on loopback. The expected step lists come from the
 * container's registration table at program start, and the fixed lists then check that table.
 * While a test runs, a hook in the container reports the steps to the Container fixture, which
 * records them and can make one fail; log lines and service events are recorded beside them. A
 * test starts the service or the container, compares what was recorded with the expected order,
 * and leaves the rest to TearDown, which must stop restarts before it frees anything.
 */
#include <algorithm>
#include <filesystem>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "DatabaseAccess.h"
#include "DatabaseAndCertificates.h"
#include "DatabaseFixture.h"
#include "HttpClient.h"
#include "ServiceOnLoopback.h"
#include "SimDeviceFarm.h"
#include "TestSupport.h"
#include "api/Classes.Communicator.h"
#include "devices/Collections.ControllerCMDs.h"
#include "devices/Collections.Controllers.h"
#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Collections.Settings.h"
#include "resources/Classes.SystemLog.h"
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
#include "shell/Classes.DIContainer.h"
#include "shell/LocalService.h"
#include "vask/AppUtils.h"
#include "vask/Classes.Settings.h"
#include "vask/DateTimeUtils.h"
#include "vask/Logger.h"

namespace {

namespace fs = std::filesystem;

// One report from TKestroLocalService to its event callback. The tests tell the outcomes apart by
// id: 1 for a start that succeeded, 2 for a start that was refused, 3 for a stop.
struct Event {
  TEventType type;
  int id;
  std::string text;
};

using Strings = std::vector<std::string>;

// The order in which the objects the service has always had are built and freed; a row added to the container's
// table later may take any place among them.
const Strings FixedStartup = {"Create:TVaskKestroSettings",
                              "Create:TVaskKestroModelPropsDirectory",
                              "Create:TVaskKestroDatabase",
                              "Create:TVaskKestroSettingsCollection",
                              "Create:TVaskKestroActionLog",
                              "Create:TVaskKestroUserLog",
                              "Create:TVaskKestroSystemLog",
                              "Create:TVaskKestroSystemInfo",
                              "Create:TVaskKestroCleaner",
                              "Create:TVaskKestroDatabaseBackup",
                              "Create:TVaskKestroPermissionsCollection",
                              "Create:TVaskKestroUsersPermissionsCollection",
                              "Create:TVaskKestroUsersCollection",
                              "Create:TVaskKestroItemsCollection",
                              "Create:TVaskKestroItemsDataCollection",
                              "Create:TVaskKestroControllerCMDsCollection",
                              "Create:TVaskKestroReadingsWriter",
                              "Create:TVaskKestroControllersCollection",
                              "Create:TVaskKestroMonItemsCollection",
                              "Create:TVaskKestroMonGroupUnitsCollection",
                              "Create:TVaskKestroMonUnitsCollection",
                              "Create:TVaskKestroMonGroupsCollection",
                              "Create:TVaskKestroFileExportsCollection",
                              "Create:TVaskKestroSessionsCollection",
                              "Create:TVaskKestroReports",
                              "Bind:TVaskKestroSettingsCollection",
                              "Bind:TVaskKestroPermissionsCollection",
                              "Bind:TVaskKestroUsersPermissionsCollection",
                              "Bind:TVaskKestroUsersCollection",
                              "Bind:TVaskKestroItemsCollection",
                              "Bind:TVaskKestroItemsDataCollection",
                              "Bind:TVaskKestroControllerCMDsCollection",
                              "Bind:TVaskKestroControllersCollection",
                              "Bind:TVaskKestroMonItemsCollection",
                              "Bind:TVaskKestroMonGroupUnitsCollection",
                              "Bind:TVaskKestroMonUnitsCollection",
                              "Bind:TVaskKestroMonGroupsCollection",
                              "Bind:TVaskKestroFileExportsCollection",
                              "Bind:TVaskKestroSessionsCollection",
                              "Create:ModelDictionary"};
// Holds 14 unbinds followed by 25 frees, while the startup has 40 steps: the model dictionary is
// announced when it is created but has no step of its own when it goes. The unbinds follow the
// order of the binds; the frees have an order of their own and are not the creation reversed.
const Strings FixedTeardown = {"Unbind:TVaskKestroSettingsCollection",
                               "Unbind:TVaskKestroPermissionsCollection",
                               "Unbind:TVaskKestroUsersPermissionsCollection",
                               "Unbind:TVaskKestroUsersCollection",
                               "Unbind:TVaskKestroItemsCollection",
                               "Unbind:TVaskKestroItemsDataCollection",
                               "Unbind:TVaskKestroControllerCMDsCollection",
                               "Unbind:TVaskKestroControllersCollection",
                               "Unbind:TVaskKestroMonItemsCollection",
                               "Unbind:TVaskKestroMonGroupUnitsCollection",
                               "Unbind:TVaskKestroMonUnitsCollection",
                               "Unbind:TVaskKestroMonGroupsCollection",
                               "Unbind:TVaskKestroFileExportsCollection",
                               "Unbind:TVaskKestroSessionsCollection",
                               "Free:TVaskKestroUsersCollection",
                               "Free:TVaskKestroUsersPermissionsCollection",
                               "Free:TVaskKestroPermissionsCollection",
                               "Free:TVaskKestroControllersCollection",
                               "Free:TVaskKestroReadingsWriter",
                               "Free:TVaskKestroItemsDataCollection",
                               "Free:TVaskKestroSettingsCollection",
                               "Free:TVaskKestroMonGroupsCollection",
                               "Free:TVaskKestroMonUnitsCollection",
                               "Free:TVaskKestroMonGroupUnitsCollection",
                               "Free:TVaskKestroMonItemsCollection",
                               "Free:TVaskKestroItemsCollection",
                               "Free:TVaskKestroControllerCMDsCollection",
                               "Free:TVaskKestroFileExportsCollection",
                               "Free:TVaskKestroSessionsCollection",
                               "Free:TVaskKestroReports",
                               "Free:TVaskKestroSystemInfo",
                               "Free:TVaskKestroCleaner",
                               "Free:TVaskKestroDatabaseBackup",
                               "Free:TVaskKestroDatabase",
                               "Free:TVaskKestroSettings",
                               "Free:TVaskKestroModelPropsDirectory",
                               "Free:TVaskKestroActionLog",
                               "Free:TVaskKestroUserLog",
                               "Free:TVaskKestroSystemLog"};

// A lower limit, not the exact content: the tests pass the actual names through Only first, so a
// model added later does not break them, but a name missing from here does.
const std::set<std::string> FixedDictionary = {"user",       "permission", "session",   "item",    "itemsdata",
                                               "setting",    "mongroup",   "monunit",   "monitem", "mongroupunit",
                                               "actionlog",  "userlog",    "systemlog", "command", "controller",
                                               "fileexport", "systeminfo", "report",    "test"};
// Every name of the dictionary but the readings' and "test" has a route.
const std::set<std::string> FixedRoutes = {"user",       "permission", "session", "item",         "setting",
                                           "mongroup",   "monunit",    "monitem", "mongroupunit", "actionlog",
                                           "userlog",    "systemlog",  "command", "controller",   "fileexport",
                                           "systeminfo", "report"};

using TRow = TVaskKestroRegistration;

// The steps the container's table asks for: every row built in table order, then the listed collections bound
// in that order; the end unbinds them in the same order and frees every row in its place in the teardown.
Strings StartupOfTable() {
  Strings steps;
  // Rows without a listing get a Create step too; only the Bind steps below depend on Listing. All
  // creations come before the first bind, so two loops are needed.
  for (const TRow& row : TVaskKestroDIContainer::Registrations()) steps.push_back("Create:" + row.Class());
  for (const TRow& row : TVaskKestroDIContainer::Registrations())
    if (row.Listing == TRow::TListing::Bound) steps.push_back("Bind:" + row.Class());
  steps.push_back("Create:ModelDictionary");
  return steps;
}
Strings TeardownOfTable() {
  Strings steps;
  for (const TRow& row : TVaskKestroDIContainer::Registrations())
    if (row.Listing == TRow::TListing::Bound) steps.push_back("Unbind:" + row.Class());
  // Pointers are sorted because the table itself must keep its order. They are used after this
  // loop, so they rely on the table outliving it.
  std::vector<const TRow*> rows;
  for (const TRow& row : TVaskKestroDIContainer::Registrations()) rows.push_back(&row);
  // std::sort gives no order to equal elements, so the expected teardown is only well defined
  // while no two rows share a FreedAs value.
  std::sort(rows.begin(), rows.end(), [](const TRow* a, const TRow* b) { return a->FreedAs < b->FreedAs; });
  for (const TRow* row : rows) steps.push_back("Free:" + row->Class());
  return steps;
}

// Built during static initialization. Constants of one source file are initialized from top to
// bottom, so these two must stay below the functions' inputs and above Started and Stopped, which
// copy them.
const Strings Startup = StartupOfTable();
const Strings Teardown = TeardownOfTable();

// The elements of a that b holds, in a's order.
template <class List, class Set>
List Only(const List& a, const Set& b) {
  // Works for a vector and for a set: std::find needs only iterators, and insert at end() appends
  // to the one and is a mere hint to the other. Only({a, x, b}, {b, a}) gives {a, b}. Duplicates
  // in a vector are kept, so a step that occurs twice still fails a comparison with a fixed list.
  List kept;
  for (const auto& element : a)
    if (std::find(b.begin(), b.end(), element) != b.end()) kept.insert(kept.end(), element);
  return kept;
}

// The teardown of a start that failed at Startup[failing]: only what was created before is unbound and freed.
Strings TeardownAfterFailureAt(std::size_t failing) {
  // The failing step itself is left out, as its object never came to be. With the fixed list
  // alone, failing = 2 is the creation of the database, so created holds the settings and the
  // props directory, and just their two Free steps remain.
  const Strings created(Startup.begin(), Startup.begin() + failing);
  Strings steps;
  for (const auto& step : Teardown) {
    // Cuts "Unbind:X" or "Free:X" down to X and looks for "Create:X". An Unbind step is therefore
    // expected for a collection that was created even if its Bind step was never reached.
    const std::string object = step.substr(step.find(':') + 1);
    if (std::find(created.begin(), created.end(), "Create:" + object) != created.end()) steps.push_back(step);
  }
  return steps;
}

// Takes the left operand by value, so the shared constants stay unchanged and a chain such as
// Stopped + Started works on a copy.
Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The communicator comes last in every start and first in every stop.
const Strings CommunicatorStart = {"Create:TVaskKestroCommunicator"};
const Strings CommunicatorStop = {"Free:TVaskKestroCommunicator"};
const Strings Started = Startup + CommunicatorStart;
const Strings Stopped = CommunicatorStop + Teardown;

// The settings file in $KORVANE_DATA points at the suite's database; log lines are recorded.
class Container : public testsupport::TestDatabaseAndCertificatesSuite {
 protected:
  // Runs before the test body but after the members are built, so KORVANE_DATA already names the
  // temporary directory when the service is prepared.
  void SetUp() override {
    SetAppCompanyFolder("Morvent/");
    testsupport::PrepareServiceOnLoopback(*db, certs->Str());
    // The callback captures the fixture and may run on a thread other than the test's, hence the
    // lock. TearDown has to remove it before the fixture is destroyed.
    TLogObject::Instance().SetOnAddEvent([this](const std::string& line) {
      std::lock_guard lock(fLock);
      fLines.push_back(line);
    });
    // Records the step before it may throw, so a failing step appears in Steps() as the last one
    // reached. The lock is released when the exception leaves the lambda.
    TVaskKestroDIContainer::OnStepForTest = [this](std::string_view step) {
      std::lock_guard lock(fLock);
      fSteps.emplace_back(step);
      if (step == fFailAt) throw std::runtime_error("failed at " + std::string(step));
    };
  }
  void TearDown() override {
    // Waits for a running restart and refuses new ones; otherwise a restart in the background
    // could build objects again while Uninitialize frees them. AllowRebootsForTest below lifts the
    // block, which is static and would otherwise carry over into the next test.
    TVaskKestroDIContainer::BlockReboots();
    TVaskKestroDIContainer::Uninitialize();
    // The hooks are removed only after Uninitialize, because it still reports steps through them,
    // and before the fixture they capture is gone.
    TVaskKestroDIContainer::OnStepForTest = nullptr;
    TVaskKestroDIContainer::ConfigureCommunicatorForTest = nullptr;
    TVaskKestroDIContainer::AllowRebootsForTest();
    TLogObject::Instance().Flush();
    TLogObject::Instance().SetOnAddEvent(nullptr);
  }
  // The log lines so far that contain text.
  Strings Logged(const std::string& text) {
    // Flush has to come before the lock: the log callback takes fLock itself, and std::mutex
    // cannot be taken twice, so flushing with the lock held could block for good.
    TLogObject::Instance().Flush();
    std::lock_guard lock(fLock);
    Strings found;
    for (const auto& line : fLines)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  // Runs one statement on the suite's database, on an attachment of its own; the first column of the first row.
  static std::string Sql(const std::string& sql) {
    auto connection =
        std::make_shared<TFbConnection>(TFbConnectionParams{db->Path(), testsupport::TestDatabase::User, "", ""});
    connection->Connect();
    TFbQuery q(connection);
    q.SetSQL(sql);
    // Tests whether the text starts with SELECT, in capitals and with no space before it. Any
    // other statement is executed and gives an empty string, as does a SELECT without rows.
    if (sql.rfind("SELECT", 0) != 0) {
      q.Execute();
      return {};
    }
    q.Open();
    return q.Eof() ? std::string() : q.AsString(0);
  }
  // Attachments to the database other than the asking one.
  static int OtherAttachments() {
    // Leaves out the attachment that Sql opens for this very query and Firebird's own system
    // attachments. What is counted is the service's connections: at least 1 while it runs, 0 once
    // it has closed the database. COUNT always gives a row, so stoi has a number to read.
    return std::stoi(
        Sql("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
            "MON$SYSTEM_FLAG = 0"));
  }
  // Hands over the steps recorded so far and empties the list, so a call covers only what happened
  // since the one before. Tests also call it just to discard the steps of a start they do not look
  // at.
  std::vector<std::string> Steps() {
    std::lock_guard lock(fLock);
    return std::exchange(fSteps, {});
  }
  // The callback stores into this fixture's fEvents and drops the third argument, which no test
  // uses. The service must not outlive the fixture.
  TKestroLocalService Service() {
    return TKestroLocalService([this](TEventType type, int, int id, const std::string& text) {
      fEvents.push_back({type, id, text});
    });
  }

  testsupport::TempDir dir;
  // Declared after dir because it reads dir.Str() while the members are built; swapping the two
  // would use an object that does not exist yet. Members are destroyed in reverse, so the variable
  // is reset before the directory goes.
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
  // Port 0 names no fixed port, so the tests ask the communicator's Port for the one in use.
  testsupport::ScopedEnv internalPort{"KORVANE_INTERNAL_PORT", "0"};
  // The full name of the step that is to throw, such as "Bind:TVaskKestroItemsCollection".
  std::string fFailAt;
  std::vector<Event> fEvents;
  std::mutex fLock;
  std::vector<std::string> fSteps;  // guarded by fLock
  std::vector<std::string> fLines;  // guarded by fLock
};

// A row added later keeps the order of the others; the table's own order is what the started service follows.
TEST(ContainerTable, KeepsTheFixedOrder) {
  EXPECT_EQ(Only(Startup, FixedStartup), FixedStartup);
  EXPECT_EQ(Only(Teardown, FixedTeardown), FixedTeardown);
  std::set<std::string> classes;
  // insert reports false in second when the class is already in the set. Steps carry only class
  // names, so two rows of one class could not be told apart in the lists.
  for (const TRow& row : TVaskKestroDIContainer::Registrations())
    EXPECT_TRUE(classes.insert(row.Class()).second) << row.Class() << " has two rows";
}

// The full life of a healthy service: the exact steps both ways, the published collections in
// between, and empty static members afterwards.
TEST_F(Container, CreatesAndFreesInItsFixedOrder) {
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  EXPECT_TRUE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_EQ(Steps(), Started);
  ASSERT_TRUE(TVaskKestroDIContainer::Communicator);
  EXPECT_TRUE(TVaskKestroDIContainer::Communicator->Active());
  ASSERT_TRUE(TVaskKestroDIContainer::Settings);
  EXPECT_FALSE(TVaskKestroDIContainer::Settings->SaveOnDestroy());
  ASSERT_TRUE(TVaskKestroDIContainer::ModelDictionary);
  std::set<std::string> named;
  std::set<std::string> routes;
  std::vector<TVaskKestroBaseCollection*> bound;
  // Derives from the table what the start should have published. A row gives a dictionary name if
  // it has an address and another one if it has a child model, and a bound row gives its
  // collection. Collection() is asked only now, while the objects exist.
  for (const TRow& row : TVaskKestroDIContainer::Registrations()) {
    if (row.Address != TRow::TAddress::None) named.emplace(row.Model);
    if (!row.ChildModel.empty()) named.emplace(row.ChildModel);
    if (row.Listing == TRow::TListing::Bound) bound.push_back(row.Collection());
  }
  EXPECT_EQ(*TVaskKestroDIContainer::ModelDictionary, named);
  EXPECT_EQ(Only(named, FixedDictionary), FixedDictionary);
  for (const TVaskKestroBaseCollection* collection : TVaskKestroDIContainer::RoutedCollections)
    routes.insert(collection->Model());
  EXPECT_EQ(Only(routes, FixedRoutes), FixedRoutes);
  // These must not be reachable over HTTP. Only lets additional routes pass, so the check above
  // would not notice them; a sum of 0 means none of the three is there.
  EXPECT_EQ(routes.count("itemsdata") + routes.count("test") + routes.count("user_permission"), 0u);
  // Exact match with the table's bound rows, order included. The fixed list further down repeats
  // the check by member name, so a row that moves among the fixed ones is caught even though the
  // table agrees with itself.
  EXPECT_EQ(TVaskKestroDIContainer::Collections, bound);
  using C = TVaskKestroDIContainer;
  const std::vector<TVaskKestroBaseCollection*> fixedBound = {
      C::SettingsCollection.get(),       C::PermissionsCollection.get(), C::UsersPermissionsCollection.get(),
      C::UsersCollection.get(),          C::ItemsCollection.get(),       C::ItemsDataCollection.get(),
      C::ControllerCMDsCollection.get(), C::ControllersCollection.get(), C::MonItemsCollection.get(),
      C::MonGroupUnitsCollection.get(),  C::MonUnitsCollection.get(),    C::MonGroupsCollection.get(),
      C::FileExportsCollection.get(),    C::SessionsCollection.get()};
  EXPECT_EQ(Only(TVaskKestroDIContainer::Collections, fixedBound), fixedBound);
  EXPECT_GE(OtherAttachments(), 1);

  bool stopped = false;
  service.ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_FALSE(TVaskKestroDIContainer::Settings);
  EXPECT_FALSE(TVaskKestroDIContainer::ModelDictionary);
  EXPECT_FALSE(TVaskKestroDIContainer::Database);
  EXPECT_FALSE(TVaskKestroDIContainer::SettingsCollection);
  EXPECT_FALSE(TVaskKestroDIContainer::ModelPropsDirectory);
  EXPECT_FALSE(TVaskKestroDIContainer::ItemsCollection);
  EXPECT_FALSE(TVaskKestroDIContainer::SystemLog);
  EXPECT_TRUE(TVaskKestroDIContainer::Collections.empty());
  EXPECT_TRUE(TVaskKestroDIContainer::RoutedCollections.empty());
  EXPECT_FALSE(TVaskKestroDIContainer::Communicator);
  // Steps() was emptied after the start, so this holds the stop alone: the communicator first,
  // then the whole teardown.
  EXPECT_EQ(Steps(), Stopped);
  ASSERT_EQ(fEvents.size(), 2u);
  EXPECT_EQ(fEvents[0].id, 1);
  EXPECT_EQ(fEvents[0].text, "Morvent Monitor Service is started successfully");
  EXPECT_EQ(fEvents[1].id, 3);
  EXPECT_EQ(fEvents[1].text, "Morvent Monitor Service is stopped successfully");
}

TEST_F(Container, AFailureInTheGuardedStepsStillStartsTheServiceNotReady) {
  // Each step fails in turn: what was built stays until the stop frees it, in the fixed order.
  for (std::size_t failing = 2; failing < Startup.size(); ++failing) {
    // The loop begins at the third step. A failure as early as reading the settings file refuses
    // the start instead, which AFailureBeforeTheGuardedStepsRefusesToStart covers. Stop steps
    // begin with Unbind or Free, so they never equal this name and the stop runs through.
    fFailAt = Startup[failing];
    auto service = Service();
    bool started = false;
    service.ServiceStart(started);
    EXPECT_TRUE(started) << fFailAt;
    EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady) << fFailAt;
    // The failing step is recorded before it throws, hence the + 1. For failing = 2 that is three
    // startup steps, after which the start skips the rest and goes straight to the communicator.
    EXPECT_EQ(Steps(), Strings(Startup.begin(), Startup.begin() + failing + 1) + CommunicatorStart) << fFailAt;
    EXPECT_TRUE(TVaskKestroDIContainer::Settings);
    EXPECT_TRUE(TVaskKestroDIContainer::Communicator) << fFailAt;  // so that "/reboot" can retry
    EXPECT_EQ(Logged("Service start failed: failed at " + fFailAt).size(), 1u) << fFailAt;
    EXPECT_EQ(Logged("[Error]").size(), 1u) << fFailAt;
    ASSERT_EQ(fEvents.size(), 1u);
    EXPECT_EQ(fEvents[0].id, 1);

    bool stopped = false;
    service.ServiceStop(stopped);
    EXPECT_FALSE(TVaskKestroDIContainer::Settings);
    EXPECT_FALSE(TVaskKestroDIContainer::Database);
    EXPECT_FALSE(TVaskKestroDIContainer::SettingsCollection);
    EXPECT_EQ(fEvents.back().id, 3);
    // A collection is listed for unbinding once created.
    EXPECT_EQ(Steps(), CommunicatorStop + TeardownAfterFailureAt(failing)) << fFailAt;
    // Events and log lines would otherwise pile up over the iterations, and the next one expects
    // exactly one event and one error line. The lock is declared after the service, so it is
    // released before the service is destroyed.
    fEvents.clear();
    std::lock_guard lock(fLock);
    fLines.clear();
  }
}

TEST_F(Container, AWrongDatabaseVersionLeavesTheServiceNotReadyWithTheDatabaseClosed) {
  // Has to happen before the start, since the start reads the version and decides from it whether
  // to go on.
  Sql("UPDATE t_settings SET f_value = '1.8' WHERE f_key = 'DB_VERSION'");
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady);
  // The version can be read once the settings collection exists, the fourth step of the fixed
  // list, so nothing after that is built except the communicator.
  EXPECT_EQ(Steps(), Strings(Startup.begin(), Startup.begin() + 4) + CommunicatorStart);
  ASSERT_TRUE(TVaskKestroDIContainer::SettingsCollection);
  EXPECT_FALSE(TVaskKestroDIContainer::SettingsCollection->ProperDBVersion());
  EXPECT_TRUE(TVaskKestroDIContainer::Collections.empty());
  EXPECT_FALSE(TVaskKestroDIContainer::ModelDictionary);
  // The database object itself remains, as its Free step below shows; it is only its connection
  // that is closed. That lets the database be updated while the service waits.
  EXPECT_EQ(OtherAttachments(), 0);
  const Strings logged = Logged("Wrong database version! Expected version --1.9--, but the actual is --1.8--");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[Error]", 0), 0u) << logged[0];

  // An upgraded database is picked up by a restart.
  Sql("UPDATE t_settings SET f_value = '1.9' WHERE f_key = 'DB_VERSION'");
  TVaskKestroDIContainer::Reboot();
  TVaskKestroDIContainer::BlockReboots();  // waits for the restart
  EXPECT_TRUE(TVaskKestroDIContainer::ServiceReady);
  // The steps of the restart alone. There is no Unbind step because Collections was still empty,
  // and only the four objects that had been built are freed, in their teardown order, before a
  // complete start follows.
  EXPECT_EQ(Steps(), CommunicatorStop +
                         Strings({"Free:TVaskKestroSettingsCollection", "Free:TVaskKestroDatabase",
                                  "Free:TVaskKestroSettings", "Free:TVaskKestroModelPropsDirectory"}) +
                         Started);
}

// A database of the current version made by an earlier build lacks what the service writes: the service does not
// get ready (it would drop every reading it could not store) and says what is missing and how to update.
TEST_F(Container, ADatabaseLackingWhatTheServiceWritesLeavesItNotReadyNamingWhatIsMissing) {
  // A database of this test's own. Preparing the service a second time points its settings at this
  // one instead of the suite's.
  testsupport::TestDatabase earlier(testsupport::SchemaFixture("schema-before-numbers.sql"));
  testsupport::PrepareServiceOnLoopback(earlier, certs->Str());
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_TRUE(TVaskKestroDIContainer::Collections.empty());
  const Strings logged = Logged("lacks the column F_VALUE_NUM of T_ITEMS_DATA, ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[Error]", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("the function READING_NUMBER"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("control panel's database update (which runs dbUpdate_18-19.sql again)"), std::string::npos)
      << logged[0];
  // The service must let go of the database here: earlier is destroyed at the end of this body,
  // before TearDown would free the container.
  TVaskKestroDIContainer::BlockReboots();
  TVaskKestroDIContainer::Uninitialize();
}

TEST_F(Container, AFailureBeforeTheGuardedStepsRefusesToStart) {
  // Replaces the settings file with XML whose root element is never closed, so reading it fails.
  // The path is built from the company folder given in SetUp and the program's name, used for both
  // the folder and the file.
  fs::create_directories(dir.Path() / "Morvent" / AppName());
  testsupport::WriteFile(dir.Path() / "Morvent" / AppName() / (AppName() + ".xml"), "<conf>");
  auto service = Service();
  // Begins as true so that the false below can only come from ServiceStart.
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  ASSERT_EQ(fEvents.size(), 1u);
  EXPECT_EQ(fEvents[0].type, TEventType::etError);
  EXPECT_EQ(fEvents[0].id, 2);
  EXPECT_EQ(fEvents[0].text.rfind("Error starting Morvent Monitor Service: ", 0), 0u) << fEvents[0].text;
}

// Drives the container directly, without a service, because UseSSL is settled in Initialize. The
// argument counts as "NoSsl" and as "nossl=1", while an unrelated one leaves TLS on.
TEST_F(Container, NosslInAnyLetterCaseSwitchesTlsOff) {
  for (auto [arg, ssl] : {std::pair{"NoSsl", false}, {"nossl=1", false}, {"other", true}}) {
    const char* argv[] = {"Korvane", arg};
    InitAppUtils(2, argv);
    TVaskKestroDIContainer::Initialize();
    EXPECT_EQ(TVaskKestroDIContainer::UseSSL, ssl) << arg;
    TVaskKestroDIContainer::Uninitialize();
  }
  const char* argv[] = {"Korvane"};
  // The arguments are state of the whole process, so later tests get a plain command line again.
  InitAppUtils(1, argv);
}

TEST_F(Container, ARebootDuringARebootStartsNothing) {
  TVaskKestroDIContainer::Initialize();
  // Drops the steps of the first start, so that the comparison below sees the restart only.
  Steps();
  std::latch entered(1), release(1);
  // Replaces the fixture's hook with one that can halt the restart. The inner block releases fLock
  // before the wait; the log callback takes the same lock and would otherwise be stuck until the
  // restart goes on.
  TVaskKestroDIContainer::OnStepForTest = [&](std::string_view step) {
    {
      std::lock_guard lock(fLock);
      fSteps.emplace_back(step);
    }
    // Comes up once in a teardown, and one teardown runs under this hook. That matters because a
    // latch of 1 must not be counted down twice.
    if (step == "Free:TVaskKestroSettings") {
      entered.count_down();
      release.wait();
    }
  };
  TVaskKestroDIContainer::Reboot();
  // From here on the restart is known to be held in the middle of its teardown, so the next Reboot
  // surely meets a running one, without any sleeping or guessing.
  entered.wait();
  EXPECT_TRUE(TVaskKestroDIContainer::RebootInProgress);
  TVaskKestroDIContainer::Reboot();  // dropped
  release.count_down();
  TVaskKestroDIContainer::BlockReboots();  // waits for the running restart
  // One stop and one start. Had the second Reboot been queued instead of dropped, the sequence
  // would appear twice.
  EXPECT_EQ(Steps(), Stopped + Started);
  EXPECT_TRUE(TVaskKestroDIContainer::ServiceReady);
  TVaskKestroDIContainer::Reboot();  // blocked: the program is stopping
  TVaskKestroDIContainer::BlockReboots();
  EXPECT_TRUE(Steps().empty());
  TVaskKestroDIContainer::OnStepForTest = nullptr;  // it refers to this test's latches
}

TEST_F(Container, TraceRebootRestartsTheServiceAndARebootDuringItStartsNothing) {
  TVaskKestroDIContainer::Initialize();
  Steps();
  // Looks up the port at the time of the call, because a restart replaces the communicator and the
  // new one may listen elsewhere.
  const auto port = [](TVaskKestroServerKind kind) {
    return std::to_string(TVaskKestroDIContainer::Communicator->Port(kind));
  };
  // Fixed before the restart begins: by the time it is used, the restart has reached the
  // communicator's Free step, and the object should no longer be asked for its port.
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
  // The TRACE is answered without waiting for the restart, so its end has to be polled for. The
  // steps are compared only after that, when the list is complete.
  ASSERT_TRUE(testsupport::WaitFor([] { return !TVaskKestroDIContainer::RebootInProgress; }));
  EXPECT_EQ(Steps(), Stopped + Started);
  ASSERT_TRUE(TVaskKestroDIContainer::Communicator);
  EXPECT_TRUE(TVaskKestroDIContainer::Communicator->Active());
  EXPECT_EQ(testsupport::Http(
                "TRACE", "https://127.0.0.1:" + port(TVaskKestroServerKind::skDefault) + "/reloadcontrolersettings")
                .Status,
            200);
  TVaskKestroDIContainer::OnStepForTest = nullptr;  // it refers to this test's latches
}

// A stop that waits for a running restart, while that restart waits for a request that asks for another
// restart: the request is answered and everything ends.
TEST_F(Container, AStopDuringARestartDoesNotWaitOnARestartCommand) {
  TVaskKestroDIContainer::Initialize();
  const std::string internalUrl =
      "https://127.0.0.1:" +
      std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skInternal)) + "/reboot";
  std::latch entered(1), release(1);
  TVaskKestroDIContainer::OnStepForTest = [&](std::string_view step) {
    if (step == "Free:TVaskKestroCommunicator") {
      entered.count_down();
      release.wait();
    }
  };
  // Returns while the restart goes on elsewhere; otherwise the wait below could never be followed
  // by the release.
  TVaskKestroDIContainer::Reboot();
  entered.wait();
  // BlockReboots returns only when the restart ends, and this test still holds that restart, so
  // calling it on the test's own thread would hang.
  std::thread stop([] { TVaskKestroDIContainer::BlockReboots(); });
  testsupport::HttpReply reply;
  std::thread command([&] { reply = testsupport::Http("TRACE", internalUrl); });
  // Joining before the release is the point of the test: if the command waited for the stop or the
  // restart, this join would never return. It also makes reading reply below free of a race.
  command.join();  // answered while the restart still holds the servers
  release.count_down();
  stop.join();
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_FALSE(TVaskKestroDIContainer::RebootInProgress);
  TVaskKestroDIContainer::OnStepForTest = nullptr;
}

// Differs from a failing container step, after which the service still starts so that "/reboot"
// can try again: with no server running, nobody could send that command.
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

// The whole road over HTTPS: a restart picks up a database whose version changed, either way.
TEST_F(Container, ServesTheSettingsAndRestartsOnTraceAfterTheDatabaseVersionChanged) {
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  const auto url = [](const std::string& path) {
    return "https://127.0.0.1:" +
           std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skDefault)) + path;
  };
  // Waits for the restart that a TRACE "/reboot" began.
  const auto reboot = [&] {
    // An ASSERT inside a lambda leaves only the lambda, so on a failure the test goes on with its
    // next line.
    ASSERT_EQ(testsupport::Http("TRACE", url("/reboot")).Status, 200);
    ASSERT_TRUE(testsupport::WaitFor(
        [] { return !TVaskKestroDIContainer::RebootInProgress && TVaskKestroDIContainer::Communicator; }));
  };

  testsupport::HttpReply reply = testsupport::Http("GET", url("/setting"));
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_NE(reply.Body.find("DB_VERSION"), std::string::npos) << reply.Body;
  // A ready service looks the model up and rejects an unknown name with 400. While it is not
  // ready, the same request gets 503 like any other, so readiness is decided before the name.
  EXPECT_EQ(testsupport::Http("GET", url("/nosuchmodel")).Status, 400);

  // Changed under the running service, which takes notice only at the restart. The first change
  // leads from ready to not ready, the second one back, and it also restores the suite's database.
  Sql("UPDATE t_settings SET f_value = '1.8' WHERE f_key = 'DB_VERSION'");
  reboot();
  EXPECT_FALSE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_EQ(testsupport::Http("GET", url("/setting")).Status, 503);
  EXPECT_EQ(testsupport::Http("GET", url("/nosuchmodel")).Status, 503);

  Sql("UPDATE t_settings SET f_value = '1.9' WHERE f_key = 'DB_VERSION'");
  reboot();
  EXPECT_TRUE(TVaskKestroDIContainer::ServiceReady);
  EXPECT_EQ(testsupport::Http("GET", url("/setting")).Status, 200);
}

// Needs neither database nor servers: KORVANE_SYSTEMD_ROOT moves the unit file under a temporary
// root, so the machine's own systemd folder is not touched.
TEST(ServiceInstall, WritesAndRemovesTheSystemdUnit) {
  testsupport::TempDir root;
  testsupport::ScopedEnv env("KORVANE_SYSTEMD_ROOT", root.Str());
  TKestroLocalService service([](TEventType, int, int, const std::string&) {});
  const fs::path unit = root.Path() / "etc/systemd/system/KestroLocalService.service";
  EXPECT_EQ(TKestroLocalService::UnitFilePath(), unit.string());
  ASSERT_TRUE(service.Install("/opt/korvane/Korvane"));
  const std::string text = testsupport::ReadFile(unit);
  // The line break is part of the text searched for, so the value must end there: an ExecStart
  // with arguments after the program would not match.
  for (const char* line : {"Description=Morvent Monitor Service\n", "ExecStart=/opt/korvane/Korvane\n",
                           "After=network-online.target firebird3.0.service\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // systemd must not kill a stop that keeps to the service's own bound.
  const auto stopAt = text.find("TimeoutStopSec=");
  // Checked first, because the substr below would throw on npos instead of reporting the text.
  // stoi then reads the digits after the equals sign and stops at the first other character.
  ASSERT_NE(stopAt, std::string::npos) << text;
  EXPECT_GT(std::stoi(text.substr(stopAt + std::string("TimeoutStopSec=").size())),
            TVaskKestroDIContainer::StopBound.count());
  ASSERT_TRUE(service.Uninstall());
  EXPECT_FALSE(fs::exists(unit));
}

}  // namespace

namespace {

// Devices reach the controllers collection through the servers: a push answered with the queued commands, a
// data log queued, and the controller served with its fresh status.
TEST_F(Container, DevicesPushAndUploadOverHTTPS) {
  TSimDeviceFarm farm;
  TSimDeviceConfig config;
  config.model = TSimModel("Ulmera");
  TSimDevice& device = farm.Add(config);
  // Stored before the start, with the simulated device's own uid, so that its pushes find this
  // record. The fixed id 900 lets the later queries name it.
  Sql("INSERT INTO t_controllers (id, f_display_name, f_uid, f_server, f_state, f_refresh_interval) VALUES (900, "
      "'Pushed', '" +
      device.Uid() + "', 0, 0, 60)");
  auto service = Service();
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  const std::string base = "https://127.0.0.1:" +
                           std::to_string(TVaskKestroDIContainer::Communicator->Port(TVaskKestroServerKind::skDefault));

  // The record takes the reported device information; the device already reports the controller's period, so
  // that update asks it for none.
  auto reply = testsupport::Http("POST", base + "/", device.StatusDocument());
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  // The whole reply is the closing command, so nothing was queued for the device; the count of
  // stored commands confirms it.
  EXPECT_EQ(reply.Body, "set FIN\r\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM t_controller_commands WHERE f_controller_id = 900"), "0");
  EXPECT_EQ(testsupport::Http("POST", base + "/", std::string("<Monitor><broken>")).Status, 400);

  // Logs are posted to a path made of the uid without its colons, so AA:BB would become /AABB.
  std::string target = device.Uid();
  std::erase(target, ':');
  // One line of 79 fields with the first channel's value, as the model's firmware writes it.
  const std::string log =
      "1;" + FormatDateTime("dd.mm.yyyy,hh:nn:ss", Now()) + ";time;21.5" + std::string(74, ';') + ";0\r\nEOF";
  // The 79 fields come from 78 semicolons: one after the 1, two around "time", 74 for the empty
  // channels and one before the last 0. The value 21.5 is the fourth field.
  EXPECT_EQ(testsupport::Http("POST", base + "/" + target, log).Status, 200);
  // Lacks the closing EOF line that the accepted log has.
  EXPECT_EQ(testsupport::Http("POST", base + "/" + target, std::string("1;2")).Status, 400);
  // A log without a line the model's reader can read is refused at once.
  EXPECT_EQ(testsupport::Http("POST", base + "/" + target, std::string("1;2\r\nEOF")).Status, 400);

  reply = testsupport::Http("GET", base + "/controller/id=900");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_NE(reply.Body.find("\"status\":\"0\""), std::string::npos) << reply.Body;
  EXPECT_NE(reply.Body.find("\"name\":\"Ulmera"), std::string::npos) << reply.Body;

  bool stopped = false;
  // The service is stopped before the rows are removed, so it can no longer write to them.
  // Commands go first since they refer to a controller by f_controller_id, and the suite's
  // database is left without this test's records.
  service.ServiceStop(stopped);
  Sql("DELETE FROM t_controller_commands");
  Sql("DELETE FROM t_controllers");
}

}  // namespace
