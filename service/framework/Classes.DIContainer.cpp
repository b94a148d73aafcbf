/*
 * Holds the storage of the service-wide object slots, all empty at program start, and looks up a
 * collection by the model it serves. Slot pointers are loaded atomically, while the collection
 * list, the dictionary and the two test hooks are plain objects that must not be changed while
 * another thread reads them.
 */
#include "Classes.DIContainer.h"

#include "Collections.Base.h"

// These pointers own nothing: emptying a slot leaves its entry here, so the code that frees a
// collection must also remove the entry or set it to null.
std::vector<TVaskKestroBaseCollection*> TVaskKestroDIContainer::Collections;
std::unique_ptr<std::set<std::string>> TVaskKestroDIContainer::ModelDictionary;
// Slots still filled at program exit are freed in reverse order of these definitions, the system
// log first and this one last.
TVaskKestroSlot<TVaskKestroUsersCollection> TVaskKestroDIContainer::UsersCollection;
TVaskKestroSlot<TVaskKestroPermissionsCollection> TVaskKestroDIContainer::PermissionsCollection;
TVaskKestroSlot<TVaskKestroUsersPermissionsCollection> TVaskKestroDIContainer::UsersPermissionsCollection;
TVaskKestroSlot<TVaskKestroItemsCollection> TVaskKestroDIContainer::ItemsCollection;
TVaskKestroSlot<TVaskKestroItemsDataCollection> TVaskKestroDIContainer::ItemsDataCollection;
TVaskKestroSlot<TVaskKestroReadingsWriter> TVaskKestroDIContainer::ReadingsWriter;
TVaskKestroSlot<TVaskKestroControllersCollection> TVaskKestroDIContainer::ControllersCollection;
TVaskKestroSlot<TVaskKestroSettingsCollection> TVaskKestroDIContainer::SettingsCollection;
TVaskKestroSlot<TVaskKestroControllerCMDsCollection> TVaskKestroDIContainer::ControllerCMDsCollection;
TVaskKestroSlot<TVaskKestroMonItemsCollection> TVaskKestroDIContainer::MonItemsCollection;
TVaskKestroSlot<TVaskKestroMonGroupUnitsCollection> TVaskKestroDIContainer::MonGroupUnitsCollection;
TVaskKestroSlot<TVaskKestroMonUnitsCollection> TVaskKestroDIContainer::MonUnitsCollection;
TVaskKestroSlot<TVaskKestroMonGroupsCollection> TVaskKestroDIContainer::MonGroupsCollection;
TVaskKestroSlot<TVaskKestroSessionsCollection> TVaskKestroDIContainer::SessionsCollection;
TVaskKestroSlot<TVaskKestroDatabase> TVaskKestroDIContainer::Database;
TVaskKestroSlot<TVaskKestroSettings> TVaskKestroDIContainer::Settings;
TVaskKestroSlot<TVaskKestroCommunicator> TVaskKestroDIContainer::Communicator;
std::atomic<IVaskKestroDeviceInput*> TVaskKestroDIContainer::DeviceInput{nullptr};
TVaskKestroSlot<TVaskKestroModelPropsDirectory> TVaskKestroDIContainer::ModelPropsDirectory;
TVaskKestroSlot<TVaskKestroActionLog> TVaskKestroDIContainer::ActionLog;
TVaskKestroSlot<TVaskKestroUserLog> TVaskKestroDIContainer::UserLog;
TVaskKestroSlot<TVaskKestroSystemLog> TVaskKestroDIContainer::SystemLog;

std::atomic<bool> TVaskKestroDIContainer::ServiceReady{false};
std::atomic<bool> TVaskKestroDIContainer::UseSSL{true};
std::atomic<bool> TVaskKestroDIContainer::RebootInProgress{false};
// Empty unless set; calling an empty std::function throws, so a caller must test it first.
std::function<void(std::string_view)> TVaskKestroDIContainer::OnStepForTest;
std::function<void(TVaskKestroCommunicatorOptions&)> TVaskKestroDIContainer::ConfigureCommunicatorForTest;

TVaskKestroBaseCollection* TVaskKestroDIContainer::FindCollection(std::string_view aModel) {
  // A linear search that skips null entries; if two collections served one model, the first listed
  // would win.
  for (TVaskKestroBaseCollection* collection : Collections)
    if (collection != nullptr && collection->Model() == aModel) return collection;
  return nullptr;
}
