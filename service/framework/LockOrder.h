#pragma once
// The order in which the service's locks are taken: a thread that holds a lock of this table takes only locks
// further down. Taking a lock it holds already (they are re-entrant) is no step back. Each nesting site says so
// where it nests.
//
//  1. The monitoring groups collection's item lock (TVaskKestroMonGroupsCollection). A group's deletion removes
//     its placements under it.
//  2. The monitoring units collection's item lock (TVaskKestroMonUnitsCollection). A GET of units holds it while
//     a live unit switches its controllers (3); a unit's deletion removes its placements and monitoring items
//     under it, and a group lists its units under it.
//  3. The controllers collection's item lock (TVaskKestroControllersCollection, the base's fItemsCS).
//  4. A controller's item lock (TVaskKestroController::fItemsCS, LockItems). A worker holds it while it creates
//     the controller's items, so every change of the items collection that reaches a controller's list takes
//     the owning controller's lock first: deletion of an item, deletion of a controller's items, any update of
//     an item (which may move it to another controller). Two controllers' item locks are held together only
//     by the move of an item, lower id first.
//  5. The items collection's item lock (TVaskKestroItemsCollection, the base's fItemsCS). A monitoring item
//     resolves its item under it; an item's deletion removes its monitoring items under it.
//  6. The monitoring items collection's item lock (TVaskKestroMonItemsCollection), taken under 2 or 5 by the
//     deletions that reach it and by a unit listing its items.
//  7. The placements collection's item lock (TVaskKestroMonGroupUnitsCollection), taken under 1 or 2.
//  8. The monitoring lists, in this order: a group's units (TVaskKestroMonGroup::fUnitsCS), a unit's items
//     (TVaskKestroMonUnit::fItemsCS), a monitoring item's reference to its item (fItemRefCS). A group's answer
//     holds its list while its units serialise; their listeners take only their own list.
//  9. Leaves, under which nothing is taken: the response cache's lock (fCachingCS), the listener lists' locks,
//     the models' property lists, a controller's fPropsCS (Live), the settings' lock.
//
// The command locks follow the same pattern: a controller's fCMDsCS before the commands collection's lock.
