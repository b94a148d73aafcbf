#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_system_log.
class TVaskKestroModelSystemLog : public TVaskKestroLogModel {
 public:
  // Its fields, declared once: its name, its property list and its directory unit come from here.
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroLogModel::TVaskKestroLogModel;
};
