#include "Classes.Router.h"

#include "Classes.ActionLog.h"
#include "Classes.DIContainer.h"
#include "Classes.RouterRequest.h"
#include "Classes.SystemLog.h"
#include "Classes.UserLog.h"
#include "Collections.Base.h"
#include "Collections.Items.h"
#include "Collections.Settings.h"

TVaskKestroRouter::TVaskKestroRouter() {
  if (TVaskKestroDIContainer::ServiceReady) {
    // In this order, each once its collection exists: users, permissions, items, controllers, settings,
    // monitoring groups, monitoring units, monitoring items, monitoring group units, commands, file exports,
    // sessions, reports, action log, user log, system log, system information. The readings ("itemsdata")
    // and "test" are model names without a route; the user permissions are reached through the users.
    Register(TVaskKestroDIContainer::ItemsCollection.get());
    Register(TVaskKestroDIContainer::SettingsCollection.get());
    Register(TVaskKestroDIContainer::ActionLog.get());
    Register(TVaskKestroDIContainer::UserLog.get());
    Register(TVaskKestroDIContainer::SystemLog.get());
    // The device layer is built after this one: its collections, like the users', are found by their model
    // names.
    for (const char* model :
         {"user", "permission", "controller", "mongroup", "monunit", "monitem", "mongroupunit", "command", "session"})
      Register(TVaskKestroDIContainer::FindCollection(model));
  }
  fActive = true;
}

TVaskKestroRouter::~TVaskKestroRouter() { fActive = false; }

void TVaskKestroRouter::Register(TVaskKestroBaseCollection* aCollection) {
  if (aCollection != nullptr) fRoutes.emplace(aCollection->Model(), aCollection);
}

bool TVaskKestroRouter::AnswersFromMemory(const TVaskKestroRouterRequest& aRequest) const {
  const auto route = fRoutes.find(aRequest.Model());
  return route == fRoutes.end() || route->second->AnswersFromMemory(aRequest);
}

PVaskKestroSharedResponse TVaskKestroRouter::ProcessRequest(std::unique_ptr<TVaskKestroRouterRequest> aRequest) {
  if (!aRequest) return nullptr;
  const auto route = fRoutes.find(aRequest->Model());
  if (route == fRoutes.end()) return nullptr;
  return route->second->ProcessRouterRequest(*aRequest);
}
