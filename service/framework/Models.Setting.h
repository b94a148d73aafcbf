#pragma once

#include "framework/Models.Base.h"

// One row of t_settings: "key" (read-only) and "value".
class TVaskKestroSetting : public TVaskKestroModel {
 public:
  // Its fields, declared once: its name, its property list and its directory unit come from here.
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::TVaskKestroModel;
};
