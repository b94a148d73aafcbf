/*
 * Gives the log model the layout of the action log.
 */
#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_action_log.
class TVaskKestroModelActionLog : public TVaskKestroLogModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroLogModel::TVaskKestroLogModel;
};
