#pragma once

#include "Collections.Base.h"

// Every reading point of every controller, held for the life of the service (loaded through the procedure
// GET_ITEMS, which adds each item's controller values and latest stored reading). The REST interface reads,
// updates and deletes items but never creates them: only the device layer's forced PUT does.
//
// Locking: the base collection's. HandleControllerDelete runs inside the controllers collection's deletion,
// which holds that collection's item lock, and takes this one's (re-entrant) around its deletions, whose
// listeners run inside it: lock order controllers, then items. The response cache is cleared under it (its
// lock is a leaf).
class TVaskKestroItemsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New; a failing GET_ITEMS raises out of it.
  TVaskKestroItemsCollection();

  // The device layer changes an item's "description" or "sen_type" through it.
  using TVaskKestroBaseCollection::ProcessUPDATERequest;

  // Then listens for deletions of controllers (the collection that serves "controller"), when there is one.
  void SetBindings() override;
  void UnsetBindings() override;

  // Before-delete listener on the controllers: drops the controller's items from memory, each with its
  // before-delete listeners; their rows are the database's to remove.
  void HandleControllerDelete(TVaskKestroModel& aSender);

 protected:
  void LoadItems() override;
  // A PUT creates an item only when forced (the device layer); 405 for a creation from outside.
  PVaskKestroCommResponse ProcessPUTCreation(nlohmann::ordered_json& aData,
                                             const TVaskKestroRouterRequest& aRequest) override;

 private:
  // What SetBindings attached to; both bindings run on the container's thread.
  TVaskKestroBaseCollection* fControllers = nullptr;
};
