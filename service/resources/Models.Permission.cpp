#include "resources/Models.Permission.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroPermission::InitModelName() { fModelName = "permission"; }

void TVaskKestroPermission::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(fModelName, "t_permissions", "key", {"key", "desc"}, {"key", "desc"}, {"f_key", "f_desc"},
                      {"dummy"});
}
