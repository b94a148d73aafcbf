/*
 * Sets up the shared log collection for the user log's model as "userlog" and refuses updates.
 */
#include "resources/Classes.UserLog.h"

#include "resources/Models.UserLog.h"

TVaskKestroUserLog::TVaskKestroUserLog()
    : TVaskKestroLogCollection("userlog", TVaskKestroModelClass::Of<TVaskKestroModelUserLog>()) {}

PVaskKestroCommResponse TVaskKestroUserLog::ProcessUPDATERequest(const nlohmann::ordered_json&) {
  return NewResponse(405);
}
