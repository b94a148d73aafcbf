#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QGridLayout;
class TVaskKestroFormMain;

// What the backup and the restore dialog share: the owner's settings, the controls that a run disables, and
// a run of the services manager with its output window. The dialog cannot be closed while a run goes on.
class TServicesForm : public QDialog {
  Q_OBJECT
 public:
  TServicesForm(TVaskKestroFormMain& owner, const QString& caption);
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A labelled edit with a small button beside it, in the next row of the controls.
  QLineEdit* AddFileRow(const QString& label, const char* editName, const char* buttonName,
                        std::function<void()> onButton);
  // Runs the action with its output window; raises the server's failure.
  void RunServices(const QString& caption,
                   const std::function<void(const std::function<void(const std::string&)>&)>& action);

  TVaskKestroFormMain& fOwner;

 protected:
  virtual void btnOKClick() = 0;

 private:
  QWidget* fControls;
  QGridLayout* fGrid;
  bool fRunning = false;
};

// "Database backup": the configured database into a backup file, by the database server.
class TBackupForm : public TServicesForm {
  Q_OBJECT
 public:
  explicit TBackupForm(TVaskKestroFormMain& owner);

 protected:
  void btnOKClick() override;

 private:
  void Button1Click();

 private:
  QLineEdit* BFName;
};
