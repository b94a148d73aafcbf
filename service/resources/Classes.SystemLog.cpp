/*
 * Sets up the shared log collection for the system log's model as "systemlog" and refuses PUT
 * requests.
 */
#include "resources/Classes.SystemLog.h"

#include "resources/Models.SystemLog.h"

TVaskKestroSystemLog::TVaskKestroSystemLog()
    : TVaskKestroLogCollection("systemlog", TVaskKestroModelClass::Of<TVaskKestroModelSystemLog>()) {}

PVaskKestroCommResponse TVaskKestroSystemLog::ProcessPUTRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}
