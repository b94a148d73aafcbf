#include "resources/Collections.MonUnits.h"

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.FailureStatus.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Models.MonUnit.h"
#include "vask/TextUtils.h"

TVaskKestroMonUnitsCollection::TVaskKestroMonUnitsCollection()
    : TVaskKestroBaseCollection("monunit", TVaskKestroModelClass::Of<TVaskKestroMonUnit>()) {
  fCacheResponses = false;
}

void TVaskKestroMonUnitsCollection::LoadItems() { LoadItemsFromSQL("SELECT * FROM t_mon_units"); }

PVaskKestroCommResponse TVaskKestroMonUnitsCollection::ProcessGETRequest(const TVaskKestroRouterRequest& aRequest) {
  const TVaskKestroRouterRequest* child = aRequest.ChildRequest();
  if (child == nullptr) return TVaskKestroBaseCollection::ProcessGETRequest(aRequest);
  const auto& filters = child->Filters();
  if (!SameTextAscii(child->Model(), "controller") || filters.size() != 1 || !filters[0].starts_with("id="))
    return NewResponse(400);
  const std::int32_t controllerId = ParseInt32(filters[0].substr(3)).value_or(0);
  if (controllerId <= 0) return NewResponse(400);
  try {
    return NewResponse(200, GetControllerUnits(controllerId));
  } catch (const std::exception& e) {
    TVaskKestroShortcut::LogToFile("GET_MONUNITS_FROM_CID(" + std::to_string(controllerId) + "): " + e.what(), llError);
    // A database that did not answer is worth another try, as everywhere else.
    return NewResponse(FailureStatusCode(e, {TVaskKestroFailure::Unavailable}, 500));
  }
}

// The text is built by hand: the front end reads it as it has always been written, with a blank after the colon
// and after each comma.
std::string TVaskKestroMonUnitsCollection::GetControllerUnits(std::int32_t aControllerID) {
  if (aControllerID <= 0) return "[]";
  auto proc = Database().CreateStoredProc();
  proc->SetStoredProcName("GET_MONUNITS_FROM_CID");
  proc->SetParam("CONTROLLER_ID", std::int64_t{aControllerID});
  proc->Open();
  std::string result = "[";
  for (; !proc->Eof(); proc->Next()) {
    if (result.size() > 1) result += ", ";
    result += "{\"monunit_id\": " + proc->FieldByName("MONUNIT_ID") + "}";
  }
  Database().FreeStoredProc(std::move(proc));
  return result + "]";
}
