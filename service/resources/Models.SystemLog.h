/*
 * Gives the shared log model base the layout of t_system_log, nothing else.
 */
#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_system_log.
class TVaskKestroModelSystemLog : public TVaskKestroLogModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroLogModel::TVaskKestroLogModel;
};
