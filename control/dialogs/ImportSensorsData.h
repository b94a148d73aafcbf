#pragma once

#include <QDialog>
#include <QList>

class QLineEdit;
class TRunProgress;
class IPanelContext;

// "Import sensor's data": a controller's CSV data log (".csv") is handed to the service, which queues it as if
// the device had uploaded it; any other file is an SQL script as the readings' export writes it, checked and
// then run against the database. A script runs off the GUI thread, the dialog showing how far it is; it
// cannot be closed meanwhile.
class TImportSensorsDataForm : public QDialog {
  Q_OBJECT
 public:
  explicit TImportSensorsDataForm(IPanelContext& context);

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Button2Click();
  void DBEditEh1EditButtons0Click();
  void UploadDataLog(const QString& fileName);
  void ImportScript(const QString& fileName);
  // Runs work off the GUI thread with the controls disabled and the dialog held open.
  template <class Work>
  auto RunLocked(Work work) -> decltype(work());

  IPanelContext& fContext;
  QWidget* Panel1;
  QLineEdit* DBEditEh1;
  TRunProgress* fProgress;
  QList<QWidget*> fLockable;  // disabled while a run goes on
  bool fRunning = false;
  bool importTag = false;
};
