#include "resources/Models.MonGroupUnit.h"

#include "framework/Classes.ModelPropsDirectory.h"

void TVaskKestroMonGroupUnit::InitModelName() { fModelName = "mongroupunit"; }

void TVaskKestroMonGroupUnit::RegisterModelProps() {
  if (Directory().ContainsModel(fModelName)) return;
  Directory().AddUnit(fModelName, "t_mon_group_units", "id", {"id", "group_id", "unit_id", "index"},
                      {"group_id", "unit_id", "index"}, {"id", "f_group_id", "f_unit_id", "f_index"}, {"dummy"});
}
