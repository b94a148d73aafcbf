#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "devices/Classes.DeviceSlots.h"
#include "framework/Classes.ServiceRegistry.h"

class TVaskKestroBaseCollection;
class TVaskKestroCommunicator;
struct TVaskKestroCommunicatorOptions;
class TVaskKestroUsersCollection;
class TVaskKestroPermissionsCollection;
class TVaskKestroUsersPermissionsCollection;
class TVaskKestroSessionsCollection;
class TVaskKestroFileExportsCollection;
class TVaskKestroItemsCollection;
class TVaskKestroItemsDataCollection;
class TVaskKestroControllersCollection;
class TVaskKestroControllerCMDsCollection;
class TVaskKestroMonItemsCollection;
class TVaskKestroMonGroupUnitsCollection;
class TVaskKestroMonUnitsCollection;
class TVaskKestroMonGroupsCollection;
class TVaskKestroActionLog;
class TVaskKestroUserLog;
class TVaskKestroSystemLog;
class TVaskKestroSystemInfo;
class TVaskKestroReports;
class TVaskKestroCleaner;
class TVaskKestroDatabaseBackup;

// One row of the container's table: an object the container builds, when it builds and frees it, and what the
// rest of the service knows of it. Adding a resource is adding its slot and its row.
struct TVaskKestroRegistration {
  enum class TStage {
    Unguarded,           // before the guarded steps: a failure refuses the start
    BeforeVersionCheck,  // guarded, before the stored database version is checked; listed once it is right
    Ready,               // guarded, once the version is right
  };
  enum class TListing {
    None,     // not a collection
    Bound,    // in Collections: bound to the others once all exist
    Unbound,  // in UnboundCollections: found by its class only
  };
  enum class TAddress {
    None,    // requests do not name it
    Named,   // its model name is in the dictionary, without a route
    Routed,  // in the dictionary, and the router hands it the requests of its model
  };

  std::string (*Class)();  // names its steps: "Create:<class>", "Free:<class>"
  TStage Stage;
  int FreedAs;  // its place in the teardown, 1 first; rows are built in table order
  TListing Listing;
  std::string_view Model;  // the model name its collection serves; empty when not a collection
  TAddress Address;
  std::string_view ChildModel;  // a model name that only follows this one in a path ("/controller/5/test")
  void (*Create)();
  void (*AfterCreate)();  // null: nothing
  void (*BeforeFree)();   // null: nothing; runs also when the slot is empty
  bool (*Built)();
  void (*Free)();
  TVaskKestroBaseCollection* (*Collection)();  // null when not a collection
};

// Builds every long-lived object of the service in one fixed order, keeps each in a slot, tears them down in
// another fixed order and restarts them on request, all as its table says (Registrations). The only code that
// fills slots. The layers below read what they need through the registries it fills
// (TVaskKestroServiceRegistry, TVaskKestroDeviceSlots), never through the container, whose slots name classes
// of every layer.
class TVaskKestroDIContainer : public TVaskKestroServiceRegistry, public TVaskKestroDeviceSlots {
 public:
  TVaskKestroDIContainer() = delete;

  // How long the end of the service may take: its statements end StopDatabaseBound after the end began, later
  // ones fail at once; the readings writer alone, once every device worker has ended, writes on while the
  // database takes its rows, up to WriterEndBound, and leaves the rest in its spool for the next start.
  static constexpr std::chrono::seconds StopBound{25};
  static constexpr std::chrono::seconds StopDatabaseBound{10};
  static constexpr std::chrono::seconds WriterEndBound{20};
  // The free space the readings' spool leaves on its disk.
  static constexpr std::uint64_t SpoolFreeFloor = std::uint64_t{1024} * 1024 * 1024;

  static void Initialize();
  static void Uninitialize();
  // Restarts the service objects on a thread of its own; returns at once. Dropped while one runs.
  static void Reboot();
  // Waits for a running restart to end and lets no new one begin (a stop must not overlap a restart).
  static void BlockReboots();
  static void AllowRebootsForTest();

  // Every object the container builds besides the communicator, which comes last in every start and first in
  // every stop; in creation order.
  static std::span<const TVaskKestroRegistration> Registrations();

  // Slots, in declaration order (the registries' slots besides).
  static inline TVaskKestroSlot<TVaskKestroUsersCollection> UsersCollection;
  static inline TVaskKestroSlot<TVaskKestroPermissionsCollection> PermissionsCollection;
  static inline TVaskKestroSlot<TVaskKestroUsersPermissionsCollection> UsersPermissionsCollection;
  static inline TVaskKestroSlot<TVaskKestroItemsCollection> ItemsCollection;
  static inline TVaskKestroSlot<TVaskKestroItemsDataCollection> ItemsDataCollection;
  static inline TVaskKestroSlot<TVaskKestroControllersCollection> ControllersCollection;
  static inline TVaskKestroSlot<TVaskKestroControllerCMDsCollection> ControllerCMDsCollection;
  static inline TVaskKestroSlot<TVaskKestroMonItemsCollection> MonItemsCollection;
  static inline TVaskKestroSlot<TVaskKestroMonGroupUnitsCollection> MonGroupUnitsCollection;
  static inline TVaskKestroSlot<TVaskKestroMonUnitsCollection> MonUnitsCollection;
  static inline TVaskKestroSlot<TVaskKestroMonGroupsCollection> MonGroupsCollection;
  static inline TVaskKestroSlot<TVaskKestroFileExportsCollection> FileExportsCollection;
  static inline TVaskKestroSlot<TVaskKestroSessionsCollection> SessionsCollection;
  static inline TVaskKestroSlot<TVaskKestroReports> Reports;
  static inline TVaskKestroSlot<TVaskKestroCommunicator> Communicator;
  static inline TVaskKestroSlot<TVaskKestroActionLog> ActionLog;
  static inline TVaskKestroSlot<TVaskKestroUserLog> UserLog;
  static inline TVaskKestroSlot<TVaskKestroSystemLog> SystemLog;
  static inline TVaskKestroSlot<TVaskKestroSystemInfo> SystemInfo;
  static inline TVaskKestroSlot<TVaskKestroCleaner> Cleaner;
  static inline TVaskKestroSlot<TVaskKestroDatabaseBackup> DatabaseBackup;

  // Called with "Create:<class>", "Bind:<class>", "Unbind:<class>" and "Free:<class>" before each step; a throw from it
  // acts as that step failing.
  static std::function<void(std::string_view step)> OnStepForTest;
  // Adjusts the communicator's options before Initialize creates it (certificate folder, address source).
  static std::function<void(TVaskKestroCommunicatorOptions&)> ConfigureCommunicatorForTest;
};
