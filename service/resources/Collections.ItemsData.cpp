/*
 * Takes readings in and gives none back: creation is left to the base collection, while the
 * overridden update, read and delete handlers answer 405 without looking at the request, so
 * nothing stored is touched.
 */
#include "resources/Collections.ItemsData.h"

#include "resources/Models.ItemData.h"

TVaskKestroItemsDataCollection::TVaskKestroItemsDataCollection()
    : TVaskKestroBaseCollection("itemsdata", TVaskKestroModelClass::Of<TVaskKestroItemData>()) {
  fInMemoryBufferedCollection = false;
}

PVaskKestroCommResponse TVaskKestroItemsDataCollection::ProcessUPDATERequest(const nlohmann::ordered_json&) {
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroItemsDataCollection::ProcessGETRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}

PVaskKestroCommResponse TVaskKestroItemsDataCollection::ProcessDELETERequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}
