#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class TVaskKestroFormMain;

// "Database settings": the four settings with which both programs reach the database. Starts with the
// installation's defaults, not the stored values; Save stores them only after a connection with them worked.
class TDBSettingsForm : public QDialog {
  Q_OBJECT
 public:
  explicit TDBSettingsForm(TVaskKestroFormMain& owner);

 private slots:
  void btnTestDBConnClick();
  void btnSaveClick();
  void btnDBPathClick();

 private:
  // Connects with the dialog's fields (off the GUI thread) and disconnects; raises the client's failure.
  void TestDBConnection(bool aSilent);

  TVaskKestroFormMain& fOwner;
  QLineEdit* editDBAddress;
  QLineEdit* editDBUser;
  QLineEdit* editDBPass;
  QLineEdit* editDBPath;
};
