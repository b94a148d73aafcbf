#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_user_log.
class TVaskKestroModelUserLog : public TVaskKestroLogModel {
 public:
  using TVaskKestroLogModel::TVaskKestroLogModel;

 protected:
  void InitModelName() override;
  void RegisterModelProps() override;
};
