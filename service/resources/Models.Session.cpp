#include "resources/Models.Session.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroSession::InitModelName() { fModelName = "session"; }

void TVaskKestroSession::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(fModelName, "t_user_sessions", "id", {"id", "payload", "last_active"}, {"id"},
                      {"id", "f_payload", "f_last_active"}, {"dummy"});
}
