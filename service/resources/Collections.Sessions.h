#pragma once

#include "framework/Collections.Base.h"

// The web front end's login sessions for as long as the service runs. A session lives in memory: t_user_sessions
// gets its row when the session is created and loses it when it is deleted, an update changes memory only,
// and the table is emptied whenever the collection starts or stops, so no session survives a restart.
class TVaskKestroSessionsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New; the table is emptied, nothing is loaded.
  TVaskKestroSessionsCollection();
  // Empties the table; a failure is logged.
  ~TVaskKestroSessionsCollection() override;

 protected:
  void LoadItems() override;
  // The session in memory takes the body; nothing is written to the table.
  PVaskKestroCommResponse ProcessUPDATERequest(const nlohmann::ordered_json& aData) override;

 private:
  void DeleteStoredSessions();
};
