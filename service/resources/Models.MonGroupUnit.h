#pragma once

#include "framework/Models.Base.h"

// The placement of a monitoring unit into a monitoring group at a position (a row of t_mon_group_units). The
// service stores and serves "index"; the groups follow the placements' "group_id" and "unit_id".
class TVaskKestroMonGroupUnit : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::TVaskKestroModel;
};
