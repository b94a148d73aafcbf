#pragma once

#include "resources/Classes.LogBase.h"

// The action log: events of the controllers, written by TVaskKestroShortcut::ActionLog and read page by page.
class TVaskKestroActionLog : public TVaskKestroLogCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroActionLog();

 protected:
  // Rows are written by the service only: 405.
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;
};
