#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_system_log.
class TVaskKestroModelSystemLog : public TVaskKestroLogModel {
 public:
  using TVaskKestroLogModel::TVaskKestroLogModel;

 protected:
  void InitModelName() override;
  void RegisterModelProps() override;
};
