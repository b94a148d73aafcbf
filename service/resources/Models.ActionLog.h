#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_action_log.
class TVaskKestroModelActionLog : public TVaskKestroLogModel {
 public:
  // Its fields, declared once: its name, its property list and its directory unit come from here.
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroLogModel::TVaskKestroLogModel;
};
