#pragma once

#include "dialogs/Backup.h"

// "Restore database": a backup file into a database file, never into the configured (active) database.
class TRestoreForm : public TServicesForm {
  Q_OBJECT
 public:
  explicit TRestoreForm(IPanelContext& context);

 protected:
  void btnOKClick() override;

 private:
  void Button1Click();
  void Button2Click();

  QLineEdit* BFName;
  QLineEdit* DBFName;
};
