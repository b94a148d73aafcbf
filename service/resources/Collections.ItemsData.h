#pragma once

#include "framework/Collections.Base.h"

// Stores readings in t_items_data and keeps none in memory. It has no REST interface of its own: reading,
// changing and deleting stored readings answer 405.
class TVaskKestroItemsDataCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroItemsDataCollection();

  // Stores one reading from its JSON form (a TVaskKestroItemData serialised and parsed): the members that are
  // writable columns; "ts" is the reading's UTC time, or the database's UTC time when it is missing.
  using TVaskKestroBaseCollection::ProcessNEWRequest;

 protected:
  void LoadItems() override {}
  PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData) override;
  PVaskKestroCommResponse ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) override;
  PVaskKestroCommResponse ProcessDELETERequest(const TVaskKestroRouterRequest& aRequest) override;
};
