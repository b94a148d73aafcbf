#pragma once

#include <istream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/Models.Controller.h"
#include "framework/Classes.DeviceInput.h"
#include "framework/Collections.Base.h"
#include "resources/Classes.LivePolling.h"

class TVaskKestroControllerDataExtractor;

// The model "controller": every configured device in memory, in the table's row order, each with its worker
// running. It is also where devices enter on their own: pushed status documents (answered with the queued
// commands) and uploaded data logs (put into the batch queue for the worker to import). A device that pushes
// without being listed is added, unregistered, for the user to register.
//
// Locking: the base's fItemsCS guards the list and fAddingUids. It is held only to find or change entries,
// never while a device document is processed, a statement runs or a worker is joined; under it a controller's
// own locks may be taken (serialising), never the other way round.
class TVaskKestroControllersCollection final : public TVaskKestroBaseCollection,
                                               public IVaskKestroDeviceInput,
                                               public IVaskKestroLivePollingControllers {
 public:
  TVaskKestroControllersCollection();
  ~TVaskKestroControllersCollection() override;

  // The worker writes the device information through it; every controller hears the update.
  using TVaskKestroBaseCollection::ProcessUPDATERequest;

  std::unique_ptr<TVaskKestroCommResponse> ProcessControllerStatusInput(std::istream& aStream) override;
  std::unique_ptr<TVaskKestroCommResponse> ProcessControllerStatusInput(std::istream& aStream,
                                                                        const std::string& aTarget) override;
  // Lists an unknown pushing device: push mode, not registered, no display name. Nothing when a controller
  // with its uid is listed or being added.
  void AddPushingController(TVaskKestroControllerDataExtractor* aExtractor);

  // Stops every worker first: after this the container empties its list of collections, which workers read.
  void UnsetBindings() override;

  // The controller with that id, kept alive for the caller; null when there is none.
  std::shared_ptr<TVaskKestroController> FindByID(std::int32_t aID) const;

  // Each controller once, under the collection's lock.
  void SwitchLive(const std::vector<std::string>& aIDs) override;

 protected:
  void LoadItems() override;
  void StopWorkers();
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;
  // A deletion: the controller's readings go with it.
  bool LongWork(const TVaskKestroRouterRequest& aRequest) const override;

 private:
  // Whether a listed controller has this uid; call with fItemsCS held.
  bool ListedLocked(const std::string& aUid) const;

  // Uids of pushing devices whose record is being inserted: a device may push again before that is done.
  std::set<std::string> fAddingUids;  // guarded by fItemsCS
};
