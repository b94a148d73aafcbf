/*
 * Gives the registry's static entries their storage; lists, slots and pointers start out empty, so
 * readers find nothing until they are filled. What a slot still holds at program exit is freed in
 * reverse order of these definitions: ModelPropsDirectory goes first, then Settings, Database and
 * SettingsCollection.
 */
#include "framework/Classes.ServiceRegistry.h"

std::vector<TVaskKestroBaseCollection*> TVaskKestroServiceRegistry::Collections;
std::vector<TVaskKestroBaseCollection*> TVaskKestroServiceRegistry::UnboundCollections;
std::unique_ptr<std::set<std::string>> TVaskKestroServiceRegistry::ModelDictionary;
std::vector<TVaskKestroBaseCollection*> TVaskKestroServiceRegistry::RoutedCollections;
TVaskKestroSlot<TVaskKestroSettingsCollection> TVaskKestroServiceRegistry::SettingsCollection;
TVaskKestroSlot<TVaskKestroDatabase> TVaskKestroServiceRegistry::Database;
TVaskKestroSlot<TVaskKestroSettings> TVaskKestroServiceRegistry::Settings;
std::atomic<IVaskKestroDeviceInput*> TVaskKestroServiceRegistry::DeviceInput{nullptr};
TVaskKestroSlot<TVaskKestroModelPropsDirectory> TVaskKestroServiceRegistry::ModelPropsDirectory;

std::atomic<bool> TVaskKestroServiceRegistry::ServiceReady{false};
std::atomic<bool> TVaskKestroServiceRegistry::UseSSL{true};
std::atomic<bool> TVaskKestroServiceRegistry::RebootInProgress{false};
