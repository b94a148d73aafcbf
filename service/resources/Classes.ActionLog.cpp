/*
 * Binds the shared log collection to the action log's row model and refuses PUT without reading
 * the request.
 */
#include "resources/Classes.ActionLog.h"

#include "resources/Models.ActionLog.h"

TVaskKestroActionLog::TVaskKestroActionLog()
    : TVaskKestroLogCollection("actionlog", TVaskKestroModelClass::Of<TVaskKestroModelActionLog>()) {}

PVaskKestroCommResponse TVaskKestroActionLog::ProcessPUTRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}
