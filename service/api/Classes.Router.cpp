/*
 * Finds the collection for a request's model in a map and passes the request, or a question about
 * it, on to that collection. The lookups take no lock, which works because nothing inserts after
 * the constructor. A model without a route counts as answerable from memory, cheaply, and never as
 * long work; ProcessRequest then returns null without touching a collection.
 */
#include "api/Classes.Router.h"

#include "framework/Classes.RouterRequest.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Collections.Base.h"

TVaskKestroRouter::TVaskKestroRouter() {
  if (TVaskKestroServiceRegistry::ServiceReady)
    for (TVaskKestroBaseCollection* collection : TVaskKestroServiceRegistry::RoutedCollections) Register(collection);
  fActive = true;
}

TVaskKestroRouter::~TVaskKestroRouter() { fActive = false; }

void TVaskKestroRouter::Register(TVaskKestroBaseCollection* aCollection) {
  // The first registration wins: emplace leaves an existing entry alone when a second collection
  // reports the same model.
  if (aCollection != nullptr) fRoutes.emplace(aCollection->Model(), aCollection);
}

bool TVaskKestroRouter::AnswersFromMemory(const TVaskKestroRouterRequest& aRequest) const {
  const auto route = fRoutes.find(aRequest.Model());
  return route == fRoutes.end() || route->second->AnswersFromMemory(aRequest);
}

bool TVaskKestroRouter::AnswersCheaplyFromMemory(const TVaskKestroRouterRequest& aRequest) const {
  const auto route = fRoutes.find(aRequest.Model());
  return route == fRoutes.end() ||
         (route->second->AnswersFromMemory(aRequest) && route->second->AnswersCheaply(aRequest));
}

bool TVaskKestroRouter::LongWork(const TVaskKestroRouterRequest& aRequest) const {
  const auto route = fRoutes.find(aRequest.Model());
  return route != fRoutes.end() && route->second->LongWork(aRequest);
}

PVaskKestroSharedResponse TVaskKestroRouter::ProcessRequest(const TVaskKestroRouterRequest& aRequest) {
  const auto route = fRoutes.find(aRequest.Model());
  if (route == fRoutes.end()) return nullptr;
  return route->second->ProcessRouterRequest(aRequest);
}
