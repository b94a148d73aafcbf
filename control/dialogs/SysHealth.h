#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

#include "maintenance/PanelDatabase.h"

class QPlainTextEdit;
class QPushButton;
class TVaskKestroSettingsHelper;

// Where the health check looks, beside what the settings say.
struct TSysHealthOptions {
  std::string ProcessRoot = "/proc";  // the process table
  std::string ServiceCAFile;          // the root certificate the service's HTTPS ports must show a chain to
  long TimeoutSeconds = 60;           // per probe, for the connection and for every wait on an answer
  // The installation's: the root certificate beside the program (the system's store when there is none).
  static TSysHealthOptions Defaults();
};

// "Check system health": on "Start", checks the database server, the service's process and its three ports,
// and the web server that serves the front end, and writes what it finds line by line into a read-only report.
// The checks run off the GUI thread, so the window keeps painting while a probe waits; "Exit", Esc and the
// close button do nothing until they are done.
class TVaskKestroFormSysHealth : public QDialog {
  Q_OBJECT
 public:
  explicit TVaskKestroFormSysHealth(const TVaskKestroSettingsHelper& settings,
                                    TSysHealthOptions options = TSysHealthOptions::Defaults(),
                                    QWidget* parent = nullptr);

 public slots:
  void reject() override;

 private slots:
  void btnStartClick();

 private:
  // What the checks read, copied from the settings when they start.
  struct TTargets {
    TPanelConnectionParams Database;  // the services address with the panel's user and password
    std::uint16_t DefaultPort = 0;
    std::uint16_t SecondaryPort = 0;
    std::string WebServerConfigFile;
    std::string WebServerProcessName;
  };

  // The steps run on the checks' thread; each raises what ends the run.
  void CheckDatabaseServer(const TTargets& targets);
  void CheckServicePorts(const TTargets& targets);
  void CheckWebServer(const TTargets& targets);
  // "ok", with the process id when it is known, for the service's process; raises when it does not run.
  QString ServiceProcess(const TTargets& targets) const;
  // A GET whose failure ends the run unless the caller catches it; raises statusMessage (with "%1" for the
  // status) for an answer other than 200.
  void ExpectOk(const std::string& url, const QString& statusMessage);

  // The report changes on the GUI thread only: a change from the checks' thread is posted there, in order.
  void OnGuiThread(std::function<void()> change);
  void AddLine(const QString& text);
  void AppendToLastLine(const QString& text);

  const TVaskKestroSettingsHelper& fSettings;
  TSysHealthOptions fOptions;
  QPlainTextEdit* editVerbose;
  QPushButton* btnStart;
  QPushButton* btnExit;
};
