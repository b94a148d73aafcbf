/*
 * Uses the loading hook and the destructor to empty the session table, so no stored row is ever
 * read back here. An update takes the key from the body and hands both to ApplyUpdate; a failure
 * there is logged and turned into an error response.
 */
#include "resources/Collections.Sessions.h"

#include "firebird/Firebird.h"
#include "framework/Classes.Database.h"
#include "framework/Classes.ModelPropsDirectory.h"
#include "framework/Classes.ServiceRegistry.h"
#include "framework/Classes.Shortcut.h"
#include "resources/Models.Session.h"

TVaskKestroSessionsCollection::TVaskKestroSessionsCollection()
    : TVaskKestroBaseCollection("session", TVaskKestroModelClass::Of<TVaskKestroSession>()) {}

TVaskKestroSessionsCollection::~TVaskKestroSessionsCollection() {
  // Without a database there is nothing to create a query on, so the cleanup is skipped.
  if (!TVaskKestroServiceRegistry::Database) return;
  // An exception that leaves a destructor ends the program, so a failed deletion stops at the log.
  try {
    DeleteStoredSessions();
  } catch (const std::exception& e) {
    TVaskKestroShortcut::LogToFile(std::string("Sessions could not be removed from the database: ") + e.what(),
                                   llError);
  }
}

void TVaskKestroSessionsCollection::LoadItems() { DeleteStoredSessions(); }

void TVaskKestroSessionsCollection::DeleteStoredSessions() {
  auto query = Database().CreateQuery();
  query->SetSQL("DELETE FROM t_user_sessions");
  query->Execute();
}

PVaskKestroCommResponse TVaskKestroSessionsCollection::ProcessUPDATERequest(const nlohmann::ordered_json& aData) {
  // A body without the primary key names no session, which is why the answer is 404.
  if (!HasPrimaryKey(aData)) return NewResponse(404);
  std::string id;
  try {
    id = JsonMemberText(aData.at(Directory().GetPrimaryKey(fModelResponsibleFor)));
  } catch (const std::exception& e) {
    TVaskKestroShortcut::LogToFile(std::string("Session update process data error: ") + e.what(), llError);
  }
  try {
    return ApplyUpdate(aData, id);
  } catch (const std::exception& e) {
    TVaskKestroShortcut::LogToFile(std::string("Session update process response error: ") + e.what(), llError);
    return ErrorResponse(e, true, true);
  }
}
