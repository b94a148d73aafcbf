#pragma once

#include <QDialog>

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class TDatabaseFields;
class TNumberField;
class IPanelContext;

// "Service Settings": the settings the service shares with the panel (ports, database, export folder, data
// collector time-outs, report limits), the web server's listening port in its configuration file, and the
// e-mail and password of the super user (row id 0 of t_users). Save writes them and asks the service to restart.
class TVaskKestroFormServiceSettings : public QDialog {
  Q_OBJECT
 public:
  explicit TVaskKestroFormServiceSettings(IPanelContext& context);

 private slots:
  void btnSaveClick();
  void editFileExportPathEditButtons0Click();

 private:
  void LoadWebServerPort();
  void LoadSuperAccount();
  void SaveServiceSettings();
  void SaveWebServerPort();
  void SaveSuperAccount();

  IPanelContext& fContext;
  TNumberField* editHTTPPort;
  TNumberField* editHTTPAltPort;
  QLabel* labelApachePort;
  TNumberField* editApachePort;
  TDatabaseFields* fDatabase;
  QLabel* labelSUMail;
  QLineEdit* editSUMail;
  QLabel* labelSUPassword;
  QLineEdit* editSUPassword;
  QLineEdit* editFileExportPath;
  TNumberField* editDCTimeoutConn;
  TNumberField* editDCTimeoutRead;
  TNumberField* editRecordsCountBuffer;
  QCheckBox* cbSimultaneousReports;
  int fOldApachePort = 0;
  std::string fOldSUMail;
};
