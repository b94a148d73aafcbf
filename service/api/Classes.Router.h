#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "framework/Classes.CommResponse.h"

class TVaskKestroBaseCollection;
class TVaskKestroRouterRequest;

// Maps a model name to the collection that answers for it and hands parsed requests to it.
//
// The table is filled at construction, before any server listens, and only read afterwards, from every
// connection thread at once; the collections lock themselves. The router does not own the collections.
class TVaskKestroRouter {
 public:
  // Registers the container's routed collections, but only while the service is ready: otherwise the table stays
  // empty (the handler answers 503 anyway).
  TVaskKestroRouter();
  ~TVaskKestroRouter();
  TVaskKestroRouter(const TVaskKestroRouter&) = delete;
  TVaskKestroRouter& operator=(const TVaskKestroRouter&) = delete;

  bool Active() const { return fActive; }

  // The collection's answer, or null when no collection is registered for the request's model.
  PVaskKestroSharedResponse ProcessRequest(const TVaskKestroRouterRequest& aRequest);
  // The answer needs neither the database nor a device: no route, or a GET its collection serves from memory.
  bool AnswersFromMemory(const TVaskKestroRouterRequest& aRequest) const;
  // ... and cheaply, so that the I/O thread that read the request may answer it.
  bool AnswersCheaplyFromMemory(const TVaskKestroRouterRequest& aRequest) const;
  // The request's collection counts it as long work.
  bool LongWork(const TVaskKestroRouterRequest& aRequest) const;

 private:
  void Register(TVaskKestroBaseCollection* aCollection);

  std::atomic<bool> fActive{false};
  std::map<std::string, TVaskKestroBaseCollection*> fRoutes;
};
