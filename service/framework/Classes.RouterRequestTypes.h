#pragma once

#include <string_view>

enum TVaskKestroRouterRequestType { rrtUNKNOWN = 0, rrtGET = 1, rrtPUT = 2, rrtDELETE = 3 };

// The request type of an HTTP method name ("GET", "PUT", "DELETE", exact) and back; every other method is
// rrtUNKNOWN, whose name is empty.
class TVaskKestroRouterRequestTypeUtils {
 public:
  TVaskKestroRouterRequestTypeUtils() = delete;

  static TVaskKestroRouterRequestType MethodToRRTType(std::string_view aMethod);
  static std::string_view RRTTypeToMethod(TVaskKestroRouterRequestType aType);
};
