#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "framework/Collections.Base.h"

// Every reading point of every controller, held for the life of the service (loaded through the procedure
// GET_ITEMS, which adds each item's controller values and latest stored reading). The REST interface reads,
// updates and deletes items but never creates them: only the device layer's forced PUT does.
//
// Locking: the base's, behind the controllers' item locks (LockOrder.h): every change here that reaches a
// controller's list takes that controller's lock before this collection's. A creation takes its item's controller's
// only to list the item and tell the controllers, after its statement; a deletion takes its item's controller's (and
// the one that lists it) only to take the item out of memory, after its statement; an update takes fUpdateCS across
// its statement and its memory half, and its item's controller's and, when it moves the item, the new one's too,
// for the memory half only;
// HandleControllerDelete runs inside the controllers collection's deletion (that collection's lock held) and takes the
// deleted controller's. The response cache is cleared under this collection's lock (its lock is a leaf).
class TVaskKestroItemsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New; a failing GET_ITEMS raises out of it.
  TVaskKestroItemsCollection();

  // The device layer changes an item's "description" or "sen_type" through it. Call it holding neither this
  // collection's lock nor a controller's.
  PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData) override;
  // The device layer's creation of an item from a reading's members, which hold no "id": what a forced PUT of
  // them as a JSON object answers (400, or the creation's answer), without the JSON. Raises only when the
  // database is unavailable. Call it holding no controller's item lock: the listing takes the owner's.
  PVaskKestroCommResponse CreateItem(const TMembers& aMembers);

  // Then listens for deletions of controllers (the collection that serves "controller"), when there is one.
  void SetBindings() override;
  void UnsetBindings() override;

  // Before-delete listener on the controllers: drops the controller's items from memory, each with its
  // before-delete listeners; their rows are the database's to remove.
  void HandleControllerDelete(TVaskKestroModel& aSender);

  // How long a deletion waits for rows that another transaction holds (an item's readings being stored by a
  // client's transaction that has not committed, the item's row), each: then it answers 409 and deletes nothing.
  static inline std::chrono::seconds DeletionLockWait{10};

 protected:
  void LoadItems() override;
  // Under the lock of the controller that the new item names: a deletion or move of the item waits until that
  // controller lists it.
  void ListNew(const std::shared_ptr<TVaskKestroModel>& aCreated) override;
  // A PUT creates an item only when forced (the device layer); 405 for a creation from outside.
  PVaskKestroCommResponse ProcessPUTCreation(nlohmann::ordered_json& aData,
                                             const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;
  // A deletion: the item's readings go with it.
  bool LongWork(const TVaskKestroRouterRequest& aRequest) const override;
  // In a transaction of its own that holds every turn of storing readings (TVaskKestroItemsDataTurn).
  void DeleteStoredItem(TFbQuery& aQuery, const std::string& aKeyText) override;

 private:
  class TControllersLock;
  // The "controller_id" of the item with that "id"; nothing when there is no such item.
  std::optional<std::string> ControllerOf(const std::string& aID) const;

  // What SetBindings attached to; both bindings run on the container's thread.
  TVaskKestroBaseCollection* fControllers = nullptr;
  // Keeps updates one at a time: memory takes them in the order the table did.
  std::mutex fUpdateCS;
};
