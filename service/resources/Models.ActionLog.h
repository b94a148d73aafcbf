#pragma once

#include "resources/Classes.LogBase.h"

// One row of t_action_log.
class TVaskKestroModelActionLog : public TVaskKestroLogModel {
 public:
  using TVaskKestroLogModel::TVaskKestroLogModel;

 protected:
  void InitModelName() override;
  void RegisterModelProps() override;
};
