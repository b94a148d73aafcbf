#include "Classes.Router.h"

#include "Classes.DIContainer.h"
#include "Classes.RouterRequest.h"
#include "Collections.Base.h"
#include "Collections.Settings.h"

TVaskKestroRouter::TVaskKestroRouter() {
  if (TVaskKestroDIContainer::ServiceReady) {
    // In the order of the route table; collections whose layer is not built yet are left out.
    Register(TVaskKestroDIContainer::SettingsCollection.get());
    // The device layer is built after this one: its collections are found by their model names.
    for (TVaskKestroBaseCollection* collection : TVaskKestroDIContainer::Collections)
      if (collection->Model() == "controller" || collection->Model() == "command") Register(collection);
  }
  fActive = true;
}

TVaskKestroRouter::~TVaskKestroRouter() { fActive = false; }

void TVaskKestroRouter::Register(TVaskKestroBaseCollection* aCollection) {
  if (aCollection != nullptr) fRoutes.emplace(aCollection->Model(), aCollection);
}

PVaskKestroSharedResponse TVaskKestroRouter::ProcessRequest(std::unique_ptr<TVaskKestroRouterRequest> aRequest) {
  if (!aRequest) return nullptr;
  const auto route = fRoutes.find(aRequest->Model());
  if (route == fRoutes.end()) return nullptr;
  return route->second->ProcessRouterRequest(*aRequest);
}
