#pragma once

#include "framework/Models.Base.h"

// One login session of the web front end (a row of t_user_sessions); its id is the front end's own key.
class TVaskKestroSession : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::TVaskKestroModel;
};
