/*
 * Checks a Korvane installation from a dialog and reports it line by line. Start copies the
 * settings into a TTargets value and runs three steps off the GUI thread in a fixed order: the
 * database server, the service's process and ports, the web server. A step writes an open line
 * such as "service running....", then completes it with "ok"; an exception that leaves a step ends
 * the run and completes the line with "fail". Changes to the report pass through OnGuiThread,
 * since a widget may only be touched on the GUI thread.
 */
#include "dialogs/SysHealth.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>

#include <filesystem>
#include <stdexcept>

#include "maintenance/PanelHttp.h"
#include "maintenance/Processes.h"
#include "maintenance/SettingsHelper.h"
#include "maintenance/WebServerConfig.h"
#include "vask/AppUtils.h"
#include "widgets/BackgroundCall.h"

namespace {

constexpr const char* ServiceProcessName = "Korvane";
// Goes before the error text of a failed HTTPS probe; the leading spaces set it off below the line
// it belongs to.
const QString CertificateHint = QStringLiteral("     *** Invalid or self signed certificate? ");

class ECheckFailed : public std::runtime_error {
 public:
  explicit ECheckFailed(const QString& message) : std::runtime_error(message.toStdString()) {}
};

std::string Url(const char* scheme, const std::string& host, int port, const char* path) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

std::string LoopbackUrl(const char* scheme, int port, const char* path) { return Url(scheme, "127.0.0.1", port, path); }

}  // namespace

TSysHealthOptions TSysHealthOptions::Defaults() {
  TSysHealthOptions options;
  // The two parts are joined without a separator, so one of them has to supply it.
  const std::string ca = AppPath() + TVaskKestroSettings::SSLRootCertFile;
  std::error_code ec;
  // With the error code, exists does not throw: a path that cannot be examined counts as missing
  // and ServiceCAFile stays empty.
  if (std::filesystem::exists(ca, ec)) options.ServiceCAFile = ca;
  return options;
}

// Keeps a reference to settings, which must therefore outlive the dialog; the options are held by
// value.
TVaskKestroFormSysHealth::TVaskKestroFormSysHealth(const TVaskKestroSettingsHelper& settings, TSysHealthOptions options,
                                                   QWidget* parent)
    : QDialog(parent), fSettings(settings), fOptions(std::move(options)) {
  setObjectName("SysHealthForm");
  setWindowTitle("Check system health");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  auto* layout = new QVBoxLayout(this);
  editVerbose = new QPlainTextEdit(this);
  editVerbose->setObjectName("editVerbose");
  editVerbose->setReadOnly(true);
  editVerbose->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(editVerbose, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnStart = new QPushButton("Start", this);
  btnStart->setObjectName("btnStart");
  btnStart->setDefault(true);
  btnExit = new QPushButton("Exit", this);
  btnExit->setObjectName("btnExit");
  btnExit->setAutoDefault(false);
  buttons->addWidget(btnStart);
  buttons->addWidget(btnExit);
  layout->addLayout(buttons);
  connect(btnStart, &QPushButton::clicked, this, &TVaskKestroFormSysHealth::btnStartClick);
  connect(btnExit, &QPushButton::clicked, this, &TVaskKestroFormSysHealth::reject);
  setFixedSize(640, 460);
}

void TVaskKestroFormSysHealth::reject() {
  // Esc and the close button as "Exit": not while the checks run.
  if (btnExit->isEnabled()) QDialog::reject();
}

void TVaskKestroFormSysHealth::btnStartClick() {
  // Filled on the GUI thread and captured by value below, so the steps do not read fSettings while
  // they run.
  TTargets targets;
  const TServicesAddress address = PanelServicesAddress(fSettings.DBServer(), fSettings.DBPath());
  targets.Database = {address.Server, fSettings.DBUser(), fSettings.DBPass(), address.Database,
                      fSettings.SettingsFolder()};
  targets.DefaultPort = fSettings.ServerDefaultPort();
  targets.SecondaryPort = fSettings.ServerSecondaryPort();
  targets.WebServerConfigFile = fSettings.WebServerConfigFile();
  targets.WebServerProcessName = fSettings.WebServerProcessName();

  editVerbose->clear();
  // reject tests this button, so disabling it also blocks Esc and the close button; the window
  // stays open while the background steps use it.
  btnExit->setEnabled(false);
  btnStart->setEnabled(false);
  try {
    // The first exception skips the rest: when the database cannot be reached, the service and the
    // web server are not checked.
    RunInBackground(nullptr, [this, targets] {
      CheckDatabaseServer(targets);
      AddLine({});
      CheckServicePorts(targets);
      AddLine({});
      CheckWebServer(targets);
    });
  } catch (const std::exception& e) {
    // Completes the line the failed step left open; the reason follows on a line of its own.
    AppendToLastLine("fail");
    AddLine(QString::fromStdString(e.what()));
  } catch (...) {
    AppendToLastLine("fail");
    AddLine("Unexpected error");
  }
  btnStart->setEnabled(true);
  btnExit->setEnabled(true);
}

void TVaskKestroFormSysHealth::CheckDatabaseServer(const TTargets& targets) {
  AddLine("=========== checking firebird database server start ===========");
  AddLine("service running....");
  TPanelConnection connection(targets.Database);
  connection.Connect();
  AppendToLastLine("ok");
}

void TVaskKestroFormSysHealth::CheckServicePorts(const TTargets& targets) {
  AddLine("=========== checking korvane service ===========");
  AddLine("service running....");
  AppendToLastLine(ServiceProcess(targets));

  // A refused HTTPS port is reported and the check goes on: most often the client does not trust the
  // service's certificate.
  const auto probeHttps = [&](int port, const QString& line, const QString& statusMessage) {
    AddLine(line);
    try {
      ExpectOk(LoopbackUrl("https", port, "/user"), statusMessage);
      AppendToLastLine("ok");
    } catch (const std::exception& e) {
      AppendToLastLine("fail");
      AddLine(CertificateHint + QString::fromStdString(e.what()));
    }
  };
  probeHttps(targets.DefaultPort, QStringLiteral("listening on https port %1 (default)....").arg(targets.DefaultPort),
             "Coult not connect to the default port! HTTP status code = %1");
  const int internalPort = TVaskKestroSettings::ServerInternalPort();
  probeHttps(internalPort, QStringLiteral("listening on https port %1 (internal)....").arg(internalPort),
             "Coult not connect to the internal port! HTTP status code = %1");

  // The service runs no plain-HTTP server when its port is 0 or the default port: nothing to probe.
  if (targets.SecondaryPort == 0 || targets.SecondaryPort == targets.DefaultPort) {
    AddLine("http port (alt) is switched off");
    return;
  }
  AddLine(QStringLiteral("listening on http port %1 (alt)....").arg(targets.SecondaryPort));
  // Not caught here, unlike the HTTPS probes: a failure ends the run and the web server is not
  // checked.
  ExpectOk(LoopbackUrl("http", targets.SecondaryPort, "/user"),
           "FATAL: Could not connect to the alt port! HTTP status code = %1");
  AppendToLastLine("ok");
}

// Decides by the owners of the listening ports first, and by the process name only when no owner
// can be seen. It raises if the lookup is conclusive and nothing listens, or if the visible owners
// include no Korvane process.
QString TVaskKestroFormSysHealth::ServiceProcess(const TTargets& targets) const {
  // Several services may run on one machine (INSTANCE, KORVANE_INTERNAL_PORT): this one is the process that
  // listens on its ports, whatever else is called Korvane.
  std::vector<int> ports{targets.DefaultPort, TVaskKestroSettings::ServerInternalPort()};
  // Port 0 means no plain HTTP server, so it is not looked up: default port 8443 and secondary
  // port 0 leave two ports in the list.
  if (targets.SecondaryPort != 0) ports.push_back(targets.SecondaryPort);
  const TPortListeners listeners = FindPortListeners(ports, fOptions.ProcessRoot);
  if (listeners.Known && !listeners.Listening) throw ECheckFailed("Korvane service is not running!");
  for (const auto& owner : listeners.Owners)
    if (owner.Named(ServiceProcessName)) return QStringLiteral("ok (pid %1)").arg(owner.Pid);
  if (!listeners.Owners.empty()) {
    const auto& other = listeners.Owners.front();
    throw ECheckFailed(QStringLiteral("Korvane service is not running! Its ports are held by %1 (pid %2).")
                           .arg(QString::fromStdString(other.Name))
                           .arg(other.Pid));
  }
  // The sockets' owners cannot be seen (they run as another user): the name has to do.
  if (!IsProcessRunning(ServiceProcessName, fOptions.ProcessRoot))
    throw ECheckFailed("Korvane service is not running!");
  return "ok";
}

void TVaskKestroFormSysHealth::CheckWebServer(const TTargets& targets) {
  AddLine("=========== checking httpd service ===========");
  AddLine("service running....");
  // A missing process is only reported; it is the port probe below that can end the run as failed.
  if (IsProcessRunning(targets.WebServerProcessName, fOptions.ProcessRoot))
    AppendToLastLine("ok");
  else
    AddLine("     *** Web server is not running! Maybe is on another host?");
  // The port as the service settings dialog shows it.
  std::error_code ec;
  // Without a configuration file the address is empty and the port is DefaultWebServerPort, so
  // loopback is probed.
  const TWebServerListen listen = std::filesystem::exists(targets.WebServerConfigFile, ec)
                                      ? ReadWebServerListen(targets.WebServerConfigFile, DefaultWebServerPort)
                                      : TWebServerListen{{}, DefaultWebServerPort};
  AddLine(QStringLiteral("listening on port %1....").arg(listen.port));
  // A server listening on one address of the machine only is asked there, not on loopback.
  ExpectOk(Url("http", listen.address.empty() ? "127.0.0.1" : listen.address, listen.port, ""),
           "FATAL: Could not connect to the web server! HTTP status code = %1");
  AppendToLastLine("ok");
}

void TVaskKestroFormSysHealth::ExpectOk(const std::string& url, const QString& statusMessage) {
  // Any status but 200 counts as a failure: an answer of 404 puts 404 in place of %1 in the
  // message.
  const long status = HttpGetStatus(url, fOptions.ServiceCAFile, fOptions.TimeoutSeconds);
  if (status != 200) throw ECheckFailed(statusMessage.arg(status));
}

// A change made on another thread is queued and may run after this call has returned, so callers
// capture its data by value.
void TVaskKestroFormSysHealth::OnGuiThread(std::function<void()> change) {
  if (QThread::currentThread() == thread())
    change();
  else
    QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

void TVaskKestroFormSysHealth::AddLine(const QString& text) {
  OnGuiThread([this, text] { editVerbose->appendPlainText(text); });
}

void TVaskKestroFormSysHealth::AppendToLastLine(const QString& text) {
  // Inserting at the end stays in the last paragraph, whereas appendPlainText in AddLine starts a
  // new one; this is how "service running...." becomes "service running....ok".
  OnGuiThread([this, text] {
    if (editVerbose->document()->isEmpty()) return;
    QTextCursor cursor(editVerbose->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
  });
}
