#pragma once

#include "framework/Collections.Base.h"

// The permission keys of the web front end (t_permissions), read, created, changed and deleted through the
// base operations. A new permission reaches every administrator and a deleted one leaves every user through
// the listeners of the users and the user permissions; its stored assignments go with its row.
class TVaskKestroPermissionsCollection : public TVaskKestroBaseCollection {
 public:
  // Build through TVaskKestroBaseCollection::New.
  TVaskKestroPermissionsCollection();

 protected:
  void LoadItems() override;
  void DeleteStoredItem(TFbQuery& aQuery, const std::string& aKeyText) override;
};
