/*
 * Maps HTTP method names to request types and back by exact, case-sensitive comparison: "get"
 * becomes rrtUNKNOWN, and rrtUNKNOWN turns back into an empty view.
 */
#include "framework/Classes.RouterRequestTypes.h"

TVaskKestroRouterRequestType TVaskKestroRouterRequestTypeUtils::MethodToRRTType(std::string_view aMethod) {
  if (aMethod == "GET") return rrtGET;
  if (aMethod == "PUT") return rrtPUT;
  if (aMethod == "DELETE") return rrtDELETE;
  return rrtUNKNOWN;
}

std::string_view TVaskKestroRouterRequestTypeUtils::RRTTypeToMethod(TVaskKestroRouterRequestType aType) {
  switch (aType) {
    case rrtGET: return "GET";
    case rrtPUT: return "PUT";
    case rrtDELETE: return "DELETE";
    default: return {};
  }
}
