/*
 * Gives the shared log model base the layout of t_user_log, nothing else.
 */
#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_user_log.
class TVaskKestroModelUserLog : public TVaskKestroLogModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroLogModel::TVaskKestroLogModel;
};
