#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TVaskKestroSettings;
class TVaskKestroBaseCollection;
class TVaskKestroCommunicator;
struct TVaskKestroCommunicatorOptions;
class IVaskKestroDeviceInput;
class TVaskKestroSettingsCollection;
class TVaskKestroUsersCollection;
class TVaskKestroPermissionsCollection;
class TVaskKestroUsersPermissionsCollection;
class TVaskKestroSessionsCollection;
class TVaskKestroItemsCollection;
class TVaskKestroItemsDataCollection;
class TVaskKestroControllersCollection;
class TVaskKestroControllerCMDsCollection;
class TVaskKestroMonItemsCollection;
class TVaskKestroMonGroupUnitsCollection;
class TVaskKestroMonUnitsCollection;
class TVaskKestroMonGroupsCollection;
class TVaskKestroReadingsWriter;
class TVaskKestroActionLog;
class TVaskKestroUserLog;
class TVaskKestroSystemLog;
class TVaskKestroDatabase;
class TVaskKestroModelPropsDirectory;

// One owned object of the container. It holds its object without knowing its complete type, so that the
// slots can be declared here, below the layers whose classes they hold; the deleter comes from the code that
// fills the slot (the service shell), where the type is complete.
template <class T>
class TVaskKestroSlot {
 public:
  TVaskKestroSlot() = default;
  ~TVaskKestroSlot() { reset(); }
  TVaskKestroSlot(const TVaskKestroSlot&) = delete;
  TVaskKestroSlot& operator=(const TVaskKestroSlot&) = delete;

  T* get() const { return fObject.load(); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  template <class U>
  void reset(std::unique_ptr<U> object) {
    reset();
    fDelete = [](T* p) { delete static_cast<U*>(p); };
    fObject = object.release();
  }
  // Empties the slot first, then frees the object, so nothing finds it half destroyed.
  void reset() {
    T* old = fObject.exchange(nullptr);
    if (old != nullptr) fDelete(old);
  }

 private:
  std::atomic<T*> fObject{nullptr};
  void (*fDelete)(T*) = nullptr;
};

// Builds every long-lived object of the service in one fixed order, keeps each in a slot that the rest of
// the service reads, tears them down in another fixed order and restarts them on request. The slots live
// here; Initialize, Uninitialize and Reboot are the service shell's (the only code that fills slots).
//
// Readers may assume a slot stays fixed between Initialize and Uninitialize, and tolerate an empty one (an
// object a failed start never built, or one whose issue has not landed yet).
class TVaskKestroDIContainer {
 public:
  TVaskKestroDIContainer() = delete;

  static void Initialize();
  static void Uninitialize();
  // Restarts the service objects on a thread of its own; returns at once. Dropped while one runs.
  static void Reboot();
  // Waits for a running restart to end and lets no new one begin (a stop must not overlap a restart).
  static void BlockReboots();
  static void AllowRebootsForTest();

  // Slots, in declaration order.
  static std::vector<TVaskKestroBaseCollection*> Collections;  // refers to collections the slots own
  static std::unique_ptr<std::set<std::string>> ModelDictionary;
  static TVaskKestroSlot<TVaskKestroUsersCollection> UsersCollection;
  static TVaskKestroSlot<TVaskKestroPermissionsCollection> PermissionsCollection;
  static TVaskKestroSlot<TVaskKestroUsersPermissionsCollection> UsersPermissionsCollection;
  static TVaskKestroSlot<TVaskKestroItemsCollection> ItemsCollection;
  static TVaskKestroSlot<TVaskKestroItemsDataCollection> ItemsDataCollection;
  // Stores the workers' readings; built before the controllers and freed after them, before the database.
  static TVaskKestroSlot<TVaskKestroReadingsWriter> ReadingsWriter;
  static TVaskKestroSlot<TVaskKestroControllersCollection> ControllersCollection;
  static TVaskKestroSlot<TVaskKestroSettingsCollection> SettingsCollection;
  static TVaskKestroSlot<TVaskKestroControllerCMDsCollection> ControllerCMDsCollection;
  static TVaskKestroSlot<TVaskKestroMonItemsCollection> MonItemsCollection;
  static TVaskKestroSlot<TVaskKestroMonGroupUnitsCollection> MonGroupUnitsCollection;
  static TVaskKestroSlot<TVaskKestroMonUnitsCollection> MonUnitsCollection;
  static TVaskKestroSlot<TVaskKestroMonGroupsCollection> MonGroupsCollection;
  static TVaskKestroSlot<TVaskKestroSessionsCollection> SessionsCollection;
  static TVaskKestroSlot<TVaskKestroDatabase> Database;
  static TVaskKestroSlot<TVaskKestroSettings> Settings;
  static TVaskKestroSlot<TVaskKestroCommunicator> Communicator;
  // The controllers collection as the HTTP front sees it; refers to an object another slot owns. Empty
  // while no device layer is built (pushes and uploads then answer 501).
  static std::atomic<IVaskKestroDeviceInput*> DeviceInput;
  static TVaskKestroSlot<TVaskKestroModelPropsDirectory> ModelPropsDirectory;
  static TVaskKestroSlot<TVaskKestroActionLog> ActionLog;
  static TVaskKestroSlot<TVaskKestroUserLog> UserLog;
  static TVaskKestroSlot<TVaskKestroSystemLog> SystemLog;

  // The listed collection that serves aModel, or null. Collections find their neighbours through it.
  static TVaskKestroBaseCollection* FindCollection(std::string_view aModel);

  static std::atomic<bool> ServiceReady;
  static std::atomic<bool> UseSSL;
  static std::atomic<bool> RebootInProgress;

  // Called with "Create:<class>", "Bind:<class>", "Unbind:<class>" and "Free:<class>" before each step; a throw from it
  // acts as that step failing.
  static std::function<void(std::string_view step)> OnStepForTest;
  // Adjusts the communicator's options before Initialize creates it (certificate folder, address source).
  static std::function<void(TVaskKestroCommunicatorOptions&)> ConfigureCommunicatorForTest;
};
