/*
 * Describes the placement model by data alone: four properties with their table columns, "id" as
 * the key and the others required, while all behaviour is inherited.
 */
#include "resources/Models.MonGroupUnit.h"

#include "framework/Classes.ModelLayout.h"

namespace {

using enum TVaskKestroFieldFlag;

constexpr TVaskKestroModelField MonGroupUnitFields[] = {
    {"id", "id", Key},
    {"group_id", "f_group_id", Required},
    {"unit_id", "f_unit_id", Required},
    {"index", "f_index", Required},
};

}  // namespace

constinit const TVaskKestroModelLayout TVaskKestroMonGroupUnit::Layout{"mongroupunit", "t_mon_group_units",
                                                                       MonGroupUnitFields};
