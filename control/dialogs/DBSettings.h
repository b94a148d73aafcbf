#pragma once

#include <QDialog>
#include <QGroupBox>

#include "maintenance/PanelDatabase.h"

class QLineEdit;
class QPushButton;
class IPanelContext;
class TSettingsEdit;

// " Database settings ": the four settings with which both programs reach the database, with a "..." picker for
// the database file and "Test connection".
class TDatabaseFields : public QGroupBox {
  Q_OBJECT
 public:
  TDatabaseFields(QWidget* parent, const std::string& settingsFolder);

  void SetValues(const QString& address, const QString& user, const QString& password, const QString& path);
  TPanelConnectionParams Params() const;
  // Connects with the fields (off the GUI thread) and disconnects; raises the client's failure.
  void TestDBConnection(bool aSilent);
  // Stores the fields into the settings through edit (which writes the settings file).
  void Store(TSettingsEdit& edit) const;

 private slots:
  void btnTestDBConnClick();
  void btnDBPathClick();

 private:
  std::string fSettingsFolder;
  QLineEdit* editDBAddress;
  QLineEdit* editDBUser;
  QLineEdit* editDBPass;
  QLineEdit* editDBPath;
};

// "Database settings": starts with the installation's defaults, not the stored values; Save stores them only
// after a connection with them worked.
class TDBSettingsForm : public QDialog {
  Q_OBJECT
 public:
  explicit TDBSettingsForm(IPanelContext& context);

 private slots:
  void btnSaveClick();

 private:
  IPanelContext& fContext;
  TDatabaseFields* fFields;
};
