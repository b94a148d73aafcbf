#pragma once

#include <cstdint>
#include <string>

#include "framework/Models.Base.h"

// One permission key given to one user (a row of t_users_permissions).
class TVaskKestroUserPermission : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::TVaskKestroModel;

  // 0 when empty or not a number.
  std::int32_t UserID() const;
  void SetUserID(std::int32_t aValue) { SetPropValue("user_id", std::to_string(aValue)); }
  std::string PermissionKey() const { return GetPropValue("key"); }
  void SetPermissionKey(const std::string& aValue) { SetPropValue("key", aValue); }
};
