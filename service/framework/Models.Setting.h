#pragma once

#include "framework/Models.Base.h"

// One row of t_settings: "key" (read-only) and "value".
class TVaskKestroSetting : public TVaskKestroModel {
 public:
  using TVaskKestroModel::TVaskKestroModel;

 protected:
  void InitModelName() override;
  void RegisterModelProps() override;
};
