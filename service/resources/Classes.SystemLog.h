#pragma once

#include "resources/Classes.LogBase.h"

// The system log: the service's own messages, written by TVaskKestroShortcut::SystemLog and read page by page.
class TVaskKestroSystemLog : public TVaskKestroLogCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroSystemLog();

 protected:
  // Rows are written by the service only: 405.
  PVaskKestroCommResponse ProcessPUTRequest(const TVaskKestroRouterRequest& aRequest) override;
};
