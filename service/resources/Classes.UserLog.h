#pragma once

#include "resources/Classes.LogBase.h"

// The user log: what users did in the web front end, which writes a row with each PUT; rows are never changed.
class TVaskKestroUserLog : public TVaskKestroLogCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroUserLog();

 protected:
  PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData) override;
};
