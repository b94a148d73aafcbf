#include "api/Classes.Router.h"

#include "framework/Classes.RouterRequest.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Base.h"

TVaskKestroRouter::TVaskKestroRouter() {
  if (TVaskKestroServiceRegistry::ServiceReady) {
    // In this order, each once its collection exists: users, permissions, items, controllers, settings,
    // monitoring groups, monitoring units, monitoring items, monitoring group units, commands, file exports,
    // sessions, reports, action log, user log, system log, system information. The readings ("itemsdata")
    // and "test" are model names without a route; the user permissions are reached through the users.
    for (const char* model :
         {"user", "permission", "item", "controller", "setting", "mongroup", "monunit", "monitem", "mongroupunit",
          "command", "fileexport", "session", "report", "actionlog", "userlog", "systemlog", "systeminfo"})
      Register(TVaskKestroServiceRegistry::FindCollection(model));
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

PVaskKestroSharedResponse TVaskKestroRouter::ProcessRequest(const TVaskKestroRouterRequest& aRequest) {
  const auto route = fRoutes.find(aRequest.Model());
  if (route == fRoutes.end()) return nullptr;
  return route->second->ProcessRouterRequest(aRequest);
}
