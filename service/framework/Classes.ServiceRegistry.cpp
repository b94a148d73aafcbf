#include "framework/Classes.ServiceRegistry.h"

#include "framework/Collections.Base.h"

std::vector<TVaskKestroBaseCollection*> TVaskKestroServiceRegistry::Collections;
std::vector<TVaskKestroBaseCollection*> TVaskKestroServiceRegistry::UnboundCollections;
std::unique_ptr<std::set<std::string>> TVaskKestroServiceRegistry::ModelDictionary;
TVaskKestroSlot<TVaskKestroSettingsCollection> TVaskKestroServiceRegistry::SettingsCollection;
TVaskKestroSlot<TVaskKestroDatabase> TVaskKestroServiceRegistry::Database;
TVaskKestroSlot<TVaskKestroSettings> TVaskKestroServiceRegistry::Settings;
std::atomic<IVaskKestroDeviceInput*> TVaskKestroServiceRegistry::DeviceInput{nullptr};
TVaskKestroSlot<TVaskKestroModelPropsDirectory> TVaskKestroServiceRegistry::ModelPropsDirectory;

std::atomic<bool> TVaskKestroServiceRegistry::ServiceReady{false};
std::atomic<bool> TVaskKestroServiceRegistry::UseSSL{true};
std::atomic<bool> TVaskKestroServiceRegistry::RebootInProgress{false};

TVaskKestroBaseCollection* TVaskKestroServiceRegistry::FindCollection(std::string_view aModel) {
  for (const auto* list : {&Collections, &UnboundCollections})
    for (TVaskKestroBaseCollection* collection : *list)
      if (collection != nullptr && collection->Model() == aModel) return collection;
  return nullptr;
}
