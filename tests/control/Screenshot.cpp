// Saves a window of the panel as a PNG (argv[1]), on a fresh data folder; scripts/panel-screenshot runs it under
// Xvfb. argv[2] names the window: main (the default), dbsettings, backup, backingup (a backup running), restore,
// autobackup, verbose, wait, controllers, services, health, scriptexec (on a fresh embedded database),
// scriptrunning, import, importing (an import half done), export, exporting (an export half done), delete,
// deleting (a deletion running), systemlog, license (the licence in the text viewer), restoreconfirm (the
// question before a restore over a file).
// The settings name a database but no password, so the panel starts without the version check. "health" runs
// the health check on the installation that KORVANE_DATA names, when set (the service started by scripts/run).
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>

#include "DatabaseFixture.h"
#include "Forms.Main.h"
#include "dialogs/AutoBackup.h"
#include "dialogs/Backup.h"
#include "dialogs/ControllerSettings.h"
#include "dialogs/DBSettings.h"
#include "dialogs/DelSensorsData.h"
#include "dialogs/ExportSensorsData.h"
#include "dialogs/ImportSensorsData.h"
#include "dialogs/Restore.h"
#include "dialogs/ScriptExecutive.h"
#include "dialogs/ServiceSettings.h"
#include "dialogs/SysHealth.h"
#include "dialogs/SystemLog.h"
#include "dialogs/TextViewer.h"
#include "maintenance/FormatSettingsPatch.h"
#include "vask/AppUtils.h"
#include "widgets/MessageDialogs.h"
#include "widgets/RunProgress.h"
#include "widgets/ServicesOutput.h"
#include "widgets/Styles.h"
#include "widgets/WaitWindow.h"

// Shows the panel's main window, brings the window named by argv[2] into a staged state, and saves
// a picture of it to argv[1]. Environment and settings file come first, then the application and
// the main form, then one branch that builds the dialog and fills it by object name. The end shows
// the target and lets a timer inside the event loop grab it and quit. The exit code is 0 once the
// picture is saved, 1 when it is not or the script dialog cannot open its database, and 2 for bad
// arguments.
int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  const QString which = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString("main");
  QTemporaryDir data;
  // True only for "health" with the variable already set. "health" without it runs on the
  // temporary folder like the other windows.
  const bool installation = which == "health" && qEnvironmentVariableIsSet("KORVANE_DATA");
  // Set before the application and the form are built, so that all later code in this process sees
  // the fresh folder.
  if (!installation) qputenv("KORVANE_DATA", data.path().toUtf8());
  QDir().mkpath(data.path() + "/Morvent/Korvane");
  QFile settings(data.path() + "/Morvent/Korvane/Korvane.xml");
  // The configFile written here is httpd.conf in the same folder, a file that only the "services"
  // branch creates.
  if (!installation && settings.open(QIODevice::WriteOnly))
    settings.write(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><database address=\"\" user=\"SYSDBA\" pass=\"\" "
        "path=\"/srv/korvane/data/Morvent/Korvane/kestro.fdb\"><backup path=\"/srv/korvane/backups\" days=\"31\" "
        "time=\"1899-12-30T02:30:00.000\"/></database><httpServer altPort=\"0\"/><webServer configFile=\"" +
        data.path().toUtf8() + "/httpd.conf\"/></conf>\n");
  // Flushes the text to disk before the main form is constructed.
  settings.close();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("Korvane Control");
  SetAppCompanyFolder("Morvent/");
  ApplicationInitialize();
  ApplyCarbonStyle(app);
  QApplication::setWindowIcon(ApplicationIcon());
  TVaskKestroFormMain main;
  main.show();
  // Declared after the main form, so a dialog is destroyed before the form it was built on.
  std::unique_ptr<QWidget> shown;
  QWidget* target = &main;
  // Starts as failure and stays so when no question is on screen at the time of the grab.
  int rcConfirm = 1;
  if (which == "dbsettings") {
    shown = std::make_unique<TDBSettingsForm>(main);
  } else if (which == "backup") {
    shown = std::make_unique<TBackupForm>(main);
    // Fields are looked up by object name, so these strings have to match the names the dialog
    // gives its widgets.
    shown->findChild<QLineEdit*>("BFName")->setText("/srv/korvane/backups/kestro.fbk");
  } else if (which == "backingup") {
    shown = std::make_unique<TBackupForm>(main);
    shown->findChild<QLineEdit*>("BFName")->setText("/srv/korvane/backups/kestro.fbk");
    // The running state is only staged here: no backup starts, the widgets are just put into the
    // state a run would give them.
    shown->findChild<QWidget*>("controls")->setEnabled(false);
    shown->findChild<QPushButton*>("btnCancel")->hide();  // as a running backup does
    shown->findChild<TRunProgress*>()->Show("Database backup...", 0, 0);
    // The empty callback is enough, since nobody presses the button; the call is there to make it
    // appear in the picture.
    shown->findChild<TRunProgress*>()->OfferCancel([] {});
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
    // The message is modal and comes up while the form is being built, so the constructor cannot
    // return until it is answered. Only a timer served by the message's own event loop can do
    // that. Other modal windows are left alone, and the timer ends with this branch.
    QObject::connect(&answer, &QTimer::timeout, [] {
      if (auto* message = qobject_cast<TTaskDialogForm*>(QApplication::activeModalWidget())) message->reject();
    });
    answer.start(50);
    // Written before the form is built, at the path the settings file gives as configFile.
    QFile web(data.path() + "/httpd.conf");
    if (web.open(QIODevice::WriteOnly)) web.write("Listen 8181\n");
    web.close();
    shown = std::make_unique<TVaskKestroFormServiceSettings>(main);
  } else if (which == "scriptexec" || which == "scriptrunning") {
    // Static, so the database outlives the dialog, which is destroyed when main returns.
    static testsupport::TestDatabase db;
    shown = TScriptExecutiveForm::CreateAndInit(
        &main, {"", testsupport::TestDatabase::User, "", db.Path(), data.path().toStdString() + "/Morvent/Korvane/"});
    // A null dialog means there is nothing to photograph, so the run ends as failed.
    if (!shown) return 1;
    shown->findChild<QPlainTextEdit*>("RichEdit1")
        ->setPlainText(
            "-- Readings of a sensor that was replaced on 1 March\n"
            "UPDATE t_items_data SET f_offset = '-0.5'\n"
            "  WHERE f_item_id = 12 AND f_ts < '01.03.2026';\n\n"
            "DELETE FROM t_items_data WHERE f_item_id = 13;\n");
    if (which == "scriptrunning") {
      // Static keeps the counters alive past this branch, while the event loop still runs. One of
      // two matches the script above, which has two statements.
      static std::atomic<size_t> done = 1, total = 2;
      shown->findChild<TRunProgress*>()->Follow(done, total, "Executed %1 statements");
      shown->findChild<TRunProgress*>()->OfferCancel([] {});
    }
  } else if (which == "import" || which == "importing") {
    shown = std::make_unique<TImportSensorsDataForm>(main);
    shown->findChild<QLineEdit*>("DBEditEh1")->setText("/srv/korvane/exports/readings-2026.sql");
    if (which == "importing") {
      // About 61 percent done, so the bar stands visibly in the middle.
      static std::atomic<size_t> done = 612345, total = 1001002;
      shown->findChild<TRunProgress*>()->Follow(done, total, "Imported %1 statements");
      // These controls are disabled one by one, where the export and delete branches disable
      // Panel1 as a whole.
      for (const char* name : {"DBEditEh1", "DBEditEh1Button", "Button2", "Button1"})
        shown->findChild<QWidget*>(name)->setEnabled(false);
    }
  } else if (which == "health") {
    shown = std::make_unique<TVaskKestroFormSysHealth>(main.Settings());
  } else if (which == "export") {
    shown = std::make_unique<TExportSensorsDataForm>(main);
  } else if (which == "delete") {
    shown = std::make_unique<TDelSensorsDataForm>(main);
  } else if (which == "systemlog") {
    shown = std::make_unique<TVaskKestroFormSystemLog>(main);
  } else if (which == "exporting") {
    // A run in the middle: the controls disabled, the bar and its text below them.
    shown = std::make_unique<TExportSensorsDataForm>(main);
    shown->findChild<QWidget*>("Panel1")->setEnabled(false);
    // 412,000 of 1,000,000 puts the bar at about 41 percent.
    shown->findChild<TRunProgress*>()->Show("Exporting readings", 412000, 1000000);
    shown->findChild<TRunProgress*>()->OfferCancel([] {});
  } else if (which == "deleting") {
    shown = std::make_unique<TDelSensorsDataForm>(main);
    shown->findChild<QWidget*>("Panel1")->setEnabled(false);
    shown->findChild<TRunProgress*>()->Show("Deleting " + ProgressNumber(60004) + " readings", 0, 0);
    shown->findChild<TRunProgress*>()->OfferCancel([] {});
  } else if (which == "license") {
    // Held by its own type first, because LoadInfo is not a member of QWidget, and then handed
    // over to the common pointer.
    auto info = std::make_unique<TInfoForm>(&main);
    info->LoadInfo("License Agreement", KORVANE_SOURCE_DIR "/control/LicenseAgreement.txt");
    shown = std::move(info);
  } else if (which == "restoreconfirm") {
    // Both files must exist: without the backup the dialog stops with a message, and only an
    // existing target raises the question. One byte each will do, as no restore is started.
    for (const char* name : {"/kestro.fbk", "/restored.fdb"}) {
      QFile file(data.path() + name);
      if (file.open(QIODevice::WriteOnly)) file.write("x");
    }
    shown = std::make_unique<TRestoreForm>(main);
    shown->findChild<QLineEdit*>("BFName")->setText(data.path() + "/kestro.fbk");
    shown->findChild<QLineEdit*>("DBFName")->setText(data.path() + "/restored.fdb");
    QPushButton* ok = shown->findChild<QPushButton*>("btnOK");
    // The click does not return while the question is open, so it is made from a timer. The second
    // timer fires 600 ms later, inside the question's event loop, and grabs it.
    QTimer::singleShot(300, ok, &QPushButton::click);
    QTimer::singleShot(900, &app, [&] {
      if (QWidget* question = QApplication::activeModalWidget()) {
        rcConfirm = question->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        // Closing the question lets the pending click return, so that the application can quit.
        question->close();
      }
      QApplication::quit();
    });
  } else if (which == "wait") {
    shown = std::make_unique<TWaitForm>(&main, [] {});
  } else if (which == "verbose") {
    // Owned by the main form as its parent, so it goes into target and not into the owning
    // pointer.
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
    // Reached for "main", which is already visible, and for "verbose", which is shown here for the
    // first time.
    target->show();
  }
  int rc = 1;
  const auto grab = [&] {
    // The image format follows from the file name's suffix, as no format is passed.
    rc = target->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    QApplication::quit();
  };
  // This window has its own timers. The common grab at 800 ms would quit before the one at 900 ms.
  if (which == "restoreconfirm") {
    QApplication::exec();
    return rcConfirm;
  }
  if (which == "health")  // once the checks are done
    QTimer::singleShot(300, &app, [&] {
      // The click returns after its handler has run, so the grab that follows shows the results.
      target->findChild<QPushButton*>("btnStart")->click();
      grab();
    });
  else
    QTimer::singleShot(800, &app, grab);
  QApplication::exec();
  return rc;
}
