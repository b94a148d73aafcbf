#pragma once
// The order in which the service's locks are taken, the one table of it: a thread that holds a lock of this
// table takes only locks further down. Taking a lock it holds already (they are re-entrant) is no step back.
// Each nesting site says so where it nests, pointing here.
//
// Devices and items:
//  0. A controller worker's cycle lock (TVaskKestroControllerDataCollector::fCycleLock), then its command queue's
//     fCommandsQueueCS (TVaskKestroCommandQueue): held across a command request and a whole push, so taken before
//     every lock below. No command status is stored under it, and the worker's status check only tries it.
//  0a. A controller's item creation lock (TVaskKestroStatusApplier::fCreateCS), under 0 where a document holds it:
//      held across the creation of an item, its statement included, and the lookups and the listing under 1, 2
//      and 3. Only documents that name a new item take it; no answer from memory does.
//  1. The controllers collection's item lock (TVaskKestroControllersCollection, the base's fItemsCS).
//  1a. The items collection's update lock (TVaskKestroItemsCollection::fUpdateCS): held across an item update's
//      statement and its memory half, so taken before 2 and 3, which the update takes for its memory half only.
//  2. A controller's item lock (TVaskKestroController::fItemsCS, LockItems). Every change of the items collection
//     that reaches a controller's list takes the owning controller's lock first: the listing of a new item
//     (after its statement: the controller's answers need this lock, so no statement runs under it), deletion of
//     an item, deletion of a controller's items, any update of an item (which may move it to another
//     controller). Two controllers' item locks are held together only by the move of an item, lower id first.
//  3. The items collection's item lock (TVaskKestroItemsCollection, the base's fItemsCS).
//
// Monitoring, where it meets the devices: M1 and M2 before their locks, M3 to M5 after them.
//  M1. The monitoring groups collection's item lock (TVaskKestroMonGroupsCollection). A group's deletion removes
//      its placements under it, and a group lists its units under it.
//  M2. The monitoring units collection's item lock (TVaskKestroMonUnitsCollection). A GET of units holds it while
//      a live unit switches its controllers (under 1, then a controller's Live lock); a unit's deletion removes
//      its placements and monitoring items under it.
//  M3. The monitoring items collection's item lock (TVaskKestroMonItemsCollection), under M2, or under 2 and 3
//      when an item's deletion removes the item's monitoring items. A monitoring item resolves its item under 3
//      without holding M3.
//  M4. The placements collection's item lock (TVaskKestroMonGroupUnitsCollection), under M1 or M2.
//  M5. The monitoring lists, in this order: a group's units (TVaskKestroMonGroup::fUnitsCS), a unit's items
//      (TVaskKestroMonUnit::fItemsCS), a monitoring item's reference to its item (fItemRefCS). A group's answer
//      holds its list while its units serialise; the listeners that keep a list take only that list.
//
// Commands: a controller's command store lock (TVaskKestroCommandQueue::fStoreCS, held while it stores
// command statuses, and by a pause of its worker after the cycle lock of 0), then its command lock (fCMDsCS, never
// held across a statement), then the commands collection's item lock. The status storer's own lock and the queue's
// lock of the statuses waiting to be stored (fPendingCS) are leaves: the storer's is released before a worker's
// statuses are stored.
//
// Users: the users collection's item lock, then the user-permissions collection's item lock, then one user's
// list (TVaskKestroUser::fPermissionsCS). The user-permissions collection calls the users' listeners with its
// item lock held, so nothing takes that lock while holding a user's fPermissionsCS.
//
// A collection's item lock is shared by its readers (GETs, serialising, lookups) and exclusive for changes; a thread
// that holds it for reading never takes it for writing (TVaskSharedRecursiveMutex refuses that), so readers that
// serialise models take only the locks further down, as before.
//
// Leaves, under which nothing is taken: the response cache's lock (fCachingCS), a collection's filter index lock
// (fIndexCS), the listener lists' locks, the models' property lists, an item's latest values
// (TVaskKestroItem::TLatest::cs), a controller's Live lock (fPropsCS), the settings' own lock.
