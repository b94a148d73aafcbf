#pragma once

#include "framework/Models.Base.h"

// One row of t_settings: "key" (read-only) and "value".
class TVaskKestroSetting : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::TVaskKestroModel;
};
