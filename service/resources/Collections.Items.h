#pragma once

#include "Collections.Base.h"

// Every reading point of every controller, held for the life of the service (loaded through the procedure
// GET_ITEMS, which adds each item's controller values and latest stored reading). The REST interface reads,
// updates and deletes items but never creates them: only the device layer's forced PUT does.
//
// Locking: the base collection's. HandleControllerDelete runs on the thread that deletes a controller and
// takes fItemsCS (re-entrant) around the deletions; the item listeners run inside it.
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
  // Update of an item in memory, or creation when the request is forced; 405 for a creation from outside.
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;

 private:
  TVaskKestroBaseCollection* fControllers = nullptr;  // what SetBindings attached to; set and read by the container
};
