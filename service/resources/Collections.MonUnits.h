#pragma once

#include <cstdint>
#include <string>

#include "framework/Collections.Base.h"

// The monitoring units of the front end (t_mon_units), each with its monitoring items. Served through the base
// operations, never from the response cache (the answers carry the items' latest readings, and serving a live
// unit must reach its controllers every time), and through the child route GET /monunit/controller/id=<id>:
// the units that show an item of that controller, as the database's GET_MONUNITS_FROM_CID finds them.
//
// Locking: the base collection's; a GET holds it while units serialise (Lock order (LockOrder.h): TVaskKestroMonUnit).
// The child route reads the database without any lock.
class TVaskKestroMonUnitsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroMonUnitsCollection();

  // [{"monunit_id": <id>}, ...] in the procedure's order, "[]" for none or an id that is not positive. A failing
  // procedure raises.
  std::string GetControllerUnits(std::int32_t aControllerID);

 protected:
  void LoadItems() override;
  // The child route "controller" with exactly one filter "id=<positive integer>": 200 with GetControllerUnits,
  // 500 when the procedure fails; any other child request 400.
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
};
