#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QGridLayout;
class TPanelServices;
class TRunProgress;
struct TServicesAddress;
class IPanelContext;

// What the backup and the restore dialog share: the panel's settings, the controls that a run disables, and
// a run of the services manager with its output window. While a run goes on, its Cancel (Esc, the window's close)
// ends it.
class TServicesForm : public QDialog {
  Q_OBJECT
 public:
  TServicesForm(IPanelContext& context, const QString& caption);
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A labelled edit with a small button beside it, in the next row of the controls.
  QLineEdit* AddFileRow(const QString& label, const char* editName, const char* buttonName,
                        std::function<void()> onButton);
  // Attaches to the configured server's services manager and runs action there, off the GUI thread, with
  // the output window captioned caption. Then tells the outcome: the message succeeded and the OK result, or
  // failed with the server's text (lost before it when the server stopped answering or the connection was lost
  // amid the action), or cancelled, the dialog staying open for another try.
  using TAction = std::function<void(TPanelServices& services, const TServicesAddress& address,
                                     const std::function<void(const std::string&)>& onLine)>;
  void RunServices(const QString& caption, const QString& failed, const QString& succeeded, const QString& cancelled,
                   const QString& lost, const TAction& action);
  virtual void btnOKClick() = 0;

  IPanelContext& fContext;

 private:
  QWidget* fControls;
  QGridLayout* fGrid;
  TRunProgress* fProgress;
  bool fRunning = false;
};

// "Database backup": the configured database into a backup file, by the database server.
class TBackupForm : public TServicesForm {
  Q_OBJECT
 public:
  explicit TBackupForm(IPanelContext& context);

 protected:
  void btnOKClick() override;

 private:
  void Button1Click();

 private:
  QLineEdit* BFName;
};
