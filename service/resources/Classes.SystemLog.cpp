#include "Classes.SystemLog.h"

#include "Models.SystemLog.h"

TVaskKestroSystemLog::TVaskKestroSystemLog()
    : TVaskKestroLogCollection("systemlog", TVaskKestroModelClass::Of<TVaskKestroModelSystemLog>()) {}

PVaskKestroCommResponse TVaskKestroSystemLog::ProcessPUTRequest(const TVaskKestroRouterRequest&) {
  return NewResponse(405);
}
