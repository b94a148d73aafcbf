// Saves a window of the panel as a PNG (argv[1]), on a fresh data folder; scripts/panel-screenshot runs it under
// Xvfb. argv[2] names the window: main (the default), dbsettings, backup, restore, autobackup, verbose, wait,
// controllers, services, health.
// The settings name a database but no password, so the panel starts without the version check. "health" runs
// the health check on the installation that KORVANE_DATA names, when set (the service started by scripts/run).
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "AutoBackup.h"
#include "Backup.h"
#include "ControllerSettings.h"
#include "DBSettings.h"
#include "ExtMsg.h"
#include "FormatSettingsPatch.h"
#include "Forms.Main.h"
#include "Restore.h"
#include "ServiceSettings.h"
#include "Styles.h"
#include "SysHealth.h"
#include "Wait.h"
#include "frmVerboseU.h"
#include "vask/AppUtils.h"

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  const QString which = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString("main");
  QTemporaryDir data;
  const bool installation = which == "health" && qEnvironmentVariableIsSet("KORVANE_DATA");
  if (!installation) qputenv("KORVANE_DATA", data.path().toUtf8());
  QDir().mkpath(data.path() + "/Morvent/Korvane");
  QFile settings(data.path() + "/Morvent/Korvane/Korvane.xml");
  if (!installation && settings.open(QIODevice::WriteOnly))
    settings.write(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><database address=\"\" user=\"SYSDBA\" pass=\"\" "
        "path=\"/srv/korvane/data/Morvent/Korvane/kestro.fdb\"><backup path=\"/srv/korvane/backups\" days=\"31\" "
        "time=\"1899-12-30T02:30:00.000\"/></database><webServer configFile=\"" +
        data.path().toUtf8() + "/httpd.conf\"/></conf>\n");
  settings.close();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("Korvane Control");
  SetAppCompanyFolder("Morvent/");
  ApplicationInitialize();
  ApplyCarbonStyle(app);
  QApplication::setWindowIcon(ApplicationIcon());
  TVaskKestroFormMain main;
  main.show();
  std::unique_ptr<QWidget> shown;
  QWidget* target = &main;
  if (which == "dbsettings") {
    shown = std::make_unique<TDBSettingsForm>(main);
  } else if (which == "backup") {
    shown = std::make_unique<TBackupForm>(main);
    shown->findChild<QLineEdit*>("BFName")->setText("/srv/korvane/backups/kestro.fbk");
  } else if (which == "restore") {
    shown = std::make_unique<TRestoreForm>(main);
    shown->findChild<QLineEdit*>("BFName")->setText("/srv/korvane/backups/kestro.fbk");
    shown->findChild<QLineEdit*>("DBFName")->setText("/srv/korvane/restored.fdb");
  } else if (which == "autobackup") {
    shown = std::make_unique<TAutoBackupForm>(main);
  } else if (which == "controllers") {
    shown = std::make_unique<TVaskKestroFormControllerSettings>(main);
  } else if (which == "services") {
    // No database to read the super user from: its message is answered, as the administrator would.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
      if (auto* message = qobject_cast<TTaskDialogForm*>(QApplication::activeModalWidget())) message->reject();
    });
    answer.start(50);
    QFile web(data.path() + "/httpd.conf");
    if (web.open(QIODevice::WriteOnly)) web.write("Listen 8181\n");
    web.close();
    shown = std::make_unique<TVaskKestroFormServiceSettings>(main);
  } else if (which == "health") {
    shown = std::make_unique<TVaskKestroFormSysHealth>(main.Settings());
  } else if (which == "wait") {
    shown = std::make_unique<TWaitForm>(&main);
  } else if (which == "verbose") {
    auto* verbose = new TfrmVerbose(&main);
    verbose->setWindowTitle("Database backup...");
    for (const char* line : {"gbak:readied database /srv/korvane/data/kestro.fdb for backup",
                             "gbak:creating file /srv/korvane/backups/kestro.fbk", "gbak:starting transaction",
                             "gbak:database /srv/korvane/data/kestro.fdb has a page size of 8192 bytes.",
                             "gbak:writing domains", "gbak:writing table T_SETTINGS", "gbak:   2 records written",
                             "gbak:writing table T_ITEMS_DATA", "gbak:   120433 records written",
                             "gbak:closing file, "
                             "committing, and finishing. 5242880 bytes written",
                             "", "Done."})
      verbose->Append(line);
    target = verbose;
  } else if (which != "main") {
    return 2;
  }
  if (shown) {
    target = shown.get();
    shown->show();
  } else {
    target->show();
  }
  int rc = 1;
  const auto grab = [&] {
    rc = target->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    QApplication::quit();
  };
  if (which == "health")  // once the checks are done
    QTimer::singleShot(300, &app, [&] {
      target->findChild<QPushButton*>("btnStart")->click();
      grab();
    });
  else
    QTimer::singleShot(800, &app, grab);
  QApplication::exec();
  return rc;
}
