#include "Classes.DIContainer.h"

std::vector<TVaskKestroBaseCollection*> TVaskKestroDIContainer::Collections;
std::unique_ptr<std::set<std::string>> TVaskKestroDIContainer::ModelDictionary;
TVaskKestroSlot<TVaskKestroItemsCollection> TVaskKestroDIContainer::ItemsCollection;
TVaskKestroSlot<TVaskKestroItemsDataCollection> TVaskKestroDIContainer::ItemsDataCollection;
TVaskKestroSlot<TVaskKestroReadingsWriter> TVaskKestroDIContainer::ReadingsWriter;
TVaskKestroSlot<TVaskKestroControllersCollection> TVaskKestroDIContainer::ControllersCollection;
TVaskKestroSlot<TVaskKestroSettingsCollection> TVaskKestroDIContainer::SettingsCollection;
TVaskKestroSlot<TVaskKestroControllerCMDsCollection> TVaskKestroDIContainer::ControllerCMDsCollection;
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
std::function<void(std::string_view)> TVaskKestroDIContainer::OnStepForTest;
std::function<void(TVaskKestroCommunicatorOptions&)> TVaskKestroDIContainer::ConfigureCommunicatorForTest;
