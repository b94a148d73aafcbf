#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "devices/Classes.DeviceSlots.h"
#include "framework/Classes.ServiceRegistry.h"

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

// Builds every long-lived object of the service in one fixed order, keeps each in a slot, tears them down in
// another fixed order and restarts them on request. The only code that fills slots. The layers below read
// what they need through the registries it fills (TVaskKestroServiceRegistry, TVaskKestroDeviceSlots), never
// through the container, whose slots name classes of every layer.
class TVaskKestroDIContainer : public TVaskKestroServiceRegistry, public TVaskKestroDeviceSlots {
 public:
  TVaskKestroDIContainer() = delete;

  // How long the end of the service may take with the database away or frozen: its statements end
  // StopDatabaseBound after the end began, later ones fail at once, and what they did not store is logged.
  static constexpr std::chrono::seconds StopBound{15};
  static constexpr std::chrono::seconds StopDatabaseBound{10};

  static void Initialize();
  static void Uninitialize();
  // Restarts the service objects on a thread of its own; returns at once. Dropped while one runs.
  static void Reboot();
  // Waits for a running restart to end and lets no new one begin (a stop must not overlap a restart).
  static void BlockReboots();
  static void AllowRebootsForTest();

  // Slots, in declaration order (the registries' slots besides).
  static TVaskKestroSlot<TVaskKestroUsersCollection> UsersCollection;
  static TVaskKestroSlot<TVaskKestroPermissionsCollection> PermissionsCollection;
  static TVaskKestroSlot<TVaskKestroUsersPermissionsCollection> UsersPermissionsCollection;
  static TVaskKestroSlot<TVaskKestroItemsCollection> ItemsCollection;
  static TVaskKestroSlot<TVaskKestroItemsDataCollection> ItemsDataCollection;
  static TVaskKestroSlot<TVaskKestroControllersCollection> ControllersCollection;
  static TVaskKestroSlot<TVaskKestroControllerCMDsCollection> ControllerCMDsCollection;
  static TVaskKestroSlot<TVaskKestroMonItemsCollection> MonItemsCollection;
  static TVaskKestroSlot<TVaskKestroMonGroupUnitsCollection> MonGroupUnitsCollection;
  static TVaskKestroSlot<TVaskKestroMonUnitsCollection> MonUnitsCollection;
  static TVaskKestroSlot<TVaskKestroMonGroupsCollection> MonGroupsCollection;
  static TVaskKestroSlot<TVaskKestroFileExportsCollection> FileExportsCollection;
  static TVaskKestroSlot<TVaskKestroSessionsCollection> SessionsCollection;
  static TVaskKestroSlot<TVaskKestroReports> Reports;
  static TVaskKestroSlot<TVaskKestroCommunicator> Communicator;
  static TVaskKestroSlot<TVaskKestroActionLog> ActionLog;
  static TVaskKestroSlot<TVaskKestroUserLog> UserLog;
  static TVaskKestroSlot<TVaskKestroSystemLog> SystemLog;
  static TVaskKestroSlot<TVaskKestroSystemInfo> SystemInfo;
  static TVaskKestroSlot<TVaskKestroCleaner> Cleaner;
  static TVaskKestroSlot<TVaskKestroDatabaseBackup> DatabaseBackup;

  // Called with "Create:<class>", "Bind:<class>", "Unbind:<class>" and "Free:<class>" before each step; a throw from it
  // acts as that step failing.
  static std::function<void(std::string_view step)> OnStepForTest;
  // Adjusts the communicator's options before Initialize creates it (certificate folder, address source).
  static std::function<void(TVaskKestroCommunicatorOptions&)> ConfigureCommunicatorForTest;
};
