#pragma once

#include <string>

#include "framework/Models.Base.h"

// One permission key of the web front end (a row of t_permissions). The service gives it no meaning.
class TVaskKestroPermission : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::TVaskKestroModel;

  std::string Key() const { return GetPropValue("key"); }
};
