#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Forms.Main.h"
#include "QtTestSupport.h"
#include "dialogs/About.h"
#include "dialogs/TextViewer.h"
#include "maintenance/PanelDatabase.h"
#include "vask/AppUtils.h"
#include "widgets/WaitWindow.h"

namespace {

using TDialog = TVaskKestroFormMain::TDialog;

// The entries of a menu as "text" (sub-menus as "text >", separators as "-").
QStringList Entries(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions())
    out << (a->isSeparator() ? QString("-") : a->menu() != nullptr ? a->text() + " >" : a->text());
  return out;
}

QMenu* SubMenu(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a->menu();
  return nullptr;
}

class TFakeUpdate : public IVaskKestroDatabaseUpdate {
 public:
  TFakeUpdate(bool backupOk, bool updateOk) : fBackupOk(backupOk), fUpdateOk(updateOk) {}
  bool BackupBeforeUpdate(const TPanelConnectionParams&) override { return fBackupOk; }
  bool UpdateDatabase(const TPanelConnectionParams&) override { return fUpdateOk; }
  std::string LastUpdateError() const override { return "disk full"; }

 private:
  bool fBackupOk, fUpdateOk;
};

// An update whose backup works until it is cancelled (or half a minute has passed).
class TCancelledUpdate : public IVaskKestroDatabaseUpdate {
 public:
  bool BackupBeforeUpdate(const TPanelConnectionParams& db) override {
    Long = db.Cancel != nullptr && db.CallLimit > db.StatementDeadline && db.StatementDeadline.count() > 0;
    for (int i = 0; i < 3000 && db.Cancel && !db.Cancel->Cancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Cancelled = db.Cancel && db.Cancel->Cancelled();
    return false;
  }
  bool UpdateDatabase(const TPanelConnectionParams&) override { return true; }
  std::string LastUpdateError() const override { return "The backup was cancelled."; }
  std::atomic<bool> Long = false, Cancelled = false;
};

}  // namespace

class FormMainQTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir fData;
  QString fFolder, fDb;

  void WriteSettings(const QString& database) {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><httpServer port=\"1\"/>" + database + "</conf>\n")
                .toUtf8());
  }
  void UseDatabase(const QString& path) {
    WriteSettings("<database address=\"\" user=\"SYSDBA\" pass=\"unused\" path=\"" + path + "\"/>");
  }
  static QString Isql() { return "isql-fb"; }
  // Runs a script on the database the way another program of the installation would.
  void RunIsql(const QString& sql) {
    QProcess isql;
    isql.start(Isql(), {"-q", "-user", "SYSDBA", fDb});
    QVERIFY(isql.waitForStarted());
    isql.write(sql.toUtf8());
    isql.closeWriteChannel();
    QVERIFY(isql.waitForFinished(60000));
    QVERIFY2(isql.exitCode() == 0, isql.readAll().constData());
  }
  // Whether the isql holder has the database open: it answered a query on it.
  static bool HoldsTheFile(QProcess& holder) {
    holder.write("select count(*) from t_settings;\n");
    QByteArray output;
    QDeadlineTimer deadline(30000);
    while (!output.contains("COUNT") && !deadline.hasExpired() && holder.state() == QProcess::Running)
      if (holder.waitForReadyRead(100)) output += holder.readAll();
    if (!output.contains("COUNT")) qWarning() << "holder:" << output;
    return output.contains("COUNT");
  }
  void SetStoredVersion(const QString& version) {
    RunIsql(version.isNull() ? "delete from t_settings where f_key = 'DB_VERSION'; commit;"
                             : "update or insert into t_settings (f_key, f_value) values ('DB_VERSION', '" + version +
                                   "') matching (f_key); commit;");
  }

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    // This process and the isql runs below share the file as the service and the panel do.
    PrepareSharedEmbeddedEngine(fFolder.toStdString());
    fDb = fFolder + "kestro.fdb";
    QProcess create;
    create.start(KORVANE_SOURCE_DIR "/scripts/create-db", {fDb});
    QVERIFY(create.waitForFinished(120000));
    QVERIFY2(create.exitCode() == 0, create.readAll().constData());
  }

  void init() { WriteSettings(""); }

  void TheMenusHoldTheirCommandsInOrder() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    QCOMPARE(form.windowTitle(), QString("Korvane Control"));
    QList<QMenu*> menus;
    QStringList titles;
    for (QAction* a : form.menuBar()->actions()) {
      menus << a->menu();
      titles << a->text();
    }
    QCOMPARE(titles, (QStringList{"Settings", "Maintenance", "Help"}));
    QCOMPARE(Entries(menus[0]), (QStringList{"Service settings", "Controller settings", "-", "Exit"}));
    QCOMPARE(Entries(menus[1]), (QStringList{"Database >", "Items data >", "System log", "-", "Check system health"}));
    QCOMPARE(Entries(SubMenu(menus[1], "Database")),
             (QStringList{"Backup", "Restore", "-", "Script executive", "-", "Configure auto backup"}));
    QCOMPARE(Entries(SubMenu(menus[1], "Items data")), (QStringList{"Export", "Import", "-", "Delete"}));
    QCOMPARE(Entries(menus[2]), QStringList{"About"});
    QVERIFY(responder.Seen.isEmpty());  // no database configured: no database access, no question
  }

  void DatabaseCommandsNeedCompleteDatabaseSettings_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("dialog");
    QTest::addColumn<bool>("needsDatabase");
    QTest::newRow("Backup") << "Backup1" << int(TDialog::Backup) << true;
    QTest::newRow("Restore") << "Restore1" << int(TDialog::Restore) << true;
    QTest::newRow("Script executive") << "miScriptExec" << int(TDialog::ScriptExecutive) << true;
    QTest::newRow("Import") << "miDataImport" << int(TDialog::DataImport) << true;
    QTest::newRow("Delete") << "miDataDelete" << int(TDialog::DataDelete) << true;
    QTest::newRow("System log") << "Systemlog1" << int(TDialog::SystemLog) << true;
    QTest::newRow("Export") << "miDataExport" << int(TDialog::DataExport) << false;
    QTest::newRow("Configure auto backup") << "miAutoBackup" << int(TDialog::AutoBackup) << false;
    QTest::newRow("Controller settings") << "miControlleSettings" << int(TDialog::ControllerSettings) << false;
    QTest::newRow("Check system health") << "miSysHealth" << int(TDialog::SysHealth) << false;
  }
  void DatabaseCommandsNeedCompleteDatabaseSettings() {
    QFETCH(QString, action);
    QFETCH(int, dialog);
    QFETCH(bool, needsDatabase);
    TDialogResponder responder;
    TVaskKestroFormMain form;
    auto* command = form.findChild<QAction*>(action);
    QVERIFY(command != nullptr);
    form.SetDialogFactory(static_cast<TDialog>(dialog), nullptr);
    QVERIFY(!command->isEnabled());  // no dialog of that kind: greyed out
    int opened = 0;
    form.SetDialogFactory(static_cast<TDialog>(dialog), [&](TVaskKestroFormMain& owner) {
      ++opened;
      auto d = std::make_unique<QDialog>(&owner);
      QTimer::singleShot(0, d.get(), &QDialog::accept);
      return d;
    });
    QVERIFY(command->isEnabled());
    command->trigger();
    QCOMPARE(opened, needsDatabase ? 0 : 1);
    QCOMPARE(responder.Seen.size(), needsDatabase ? 1 : 0);
    if (needsDatabase) QCOMPARE(responder.Seen[0].content, QString("Missing important database settings"));
  }

  void AFailingDialogIsShownAndTheFormGoesOn() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    form.SetDialogFactory(TDialog::DataExport, [](TVaskKestroFormMain&) -> std::unique_ptr<QDialog> {
      throw std::runtime_error("Export folder missing");
    });
    form.findChild<QAction*>("miDataExport")->trigger();
    QCOMPARE(responder.Seen.size(), 1);
    QCOMPARE(responder.Seen[0].instruction, QString("Error"));
    QCOMPARE(responder.Seen[0].content, QString("Export folder missing"));
  }

  void ServiceSettingsAsksForTheDatabaseFirst() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    QStringList opened;
    auto factory = [&](const QString& name, bool accept) {
      return [&opened, name, accept](TVaskKestroFormMain& owner) {
        opened << name;
        auto d = std::make_unique<QDialog>(&owner);
        QTimer::singleShot(0, d.get(), accept ? &QDialog::accept : &QDialog::reject);
        return d;
      };
    };
    form.SetDialogFactory(TDialog::DatabaseSettings, factory("database", false));
    form.SetDialogFactory(TDialog::ServiceSettings, factory("service", true));
    form.findChild<QAction*>("miServiceSettings")->trigger();
    QCOMPARE(opened, QStringList{"database"});  // cancelled: nothing further
    form.SetDialogFactory(TDialog::DatabaseSettings, factory("database", true));
    form.findChild<QAction*>("miServiceSettings")->trigger();
    QCOMPARE(opened, (QStringList{"database", "database", "service"}));
  }

  void ExitClosesTheWindow() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    form.show();
    QVERIFY(form.isVisible());
    form.findChild<QAction*>("miExit")->trigger();
    QVERIFY(!form.isVisible());
  }

  void AboutShowsTheVersionsAndTheDocuments() {
    TAboutForm about(nullptr);
    QCOMPARE(about.findChild<QLabel*>("lblName")->text(), QString("Korvane"));
    QCOMPARE(about.findChild<QLabel*>("lblFileVersion")->text(), QString("v" KORVANE_VERSION));
    // No service program beside this one: its line is not shown.
    QVERIFY(about.findChild<QLabel*>("lblServerVersion")->isHidden());
    QVERIFY(about.findChild<QLabel*>("Label1")->isHidden());

    // A missing document opens the viewer with its caption and no text.
    bool viewerSeen = false;
    QTimer::singleShot(0, [&] {
      auto* info = qobject_cast<TInfoForm*>(QApplication::activeModalWidget());
      QVERIFY(info != nullptr);
      viewerSeen = info->windowTitle() == "Acknowledgments" && info->Text().isEmpty();
      QTest::keyClick(info, Qt::Key_Escape);
    });
    about.show();
    QTest::mouseClick(about.findChild<QLabel*>("Label5"), Qt::LeftButton);
    QVERIFY(viewerSeen);
    QVERIFY(about.isVisible());  // a link does not close the dialog
    QTest::mouseClick(about.findChild<QLabel*>("Label2"), Qt::LeftButton);
    QVERIFY(!about.isVisible());  // plain text does
  }

  // The viewer wraps the documents at its own width: a line it has to wrap ends its paragraph, or the text
  // reads ragged (a long line, then a short one).
  void TheDocumentsWrapAtTheViewersWidth_data() {
    QTest::addColumn<QString>("document");
    QTest::newRow("licence") << "LicenseAgreement.txt";
    QTest::newRow("acknowledgments") << "Acknowledgments.txt";
  }
  void TheDocumentsWrapAtTheViewersWidth() {
    QFETCH(QString, document);
    TInfoForm info(nullptr);
    info.LoadInfo(document, QStringLiteral(KORVANE_SOURCE_DIR "/control/") + document);
    info.show();
    QVERIFY(QTest::qWaitForWindowExposed(&info));
    auto* text = info.findChild<QPlainTextEdit*>("RichEdit1");
    QVERIFY(text->document()->blockCount() > 3);
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
      const bool paragraphGoesOn = block.next().isValid() && !block.next().text().isEmpty();
      QVERIFY2(block.lineCount() == 1 || !paragraphGoesOn, qPrintable(block.text()));
    }
  }

  void TheStoredVersionDecidesWhatThePanelAsks_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("messages");  // instructions of the messages shown, in order
    QTest::newRow("current") << "1.9" << QStringList{};
    QTest::newRow("current with a blank") << "1.9 " << QStringList{};
    QTest::newRow("older") << "1.5" << QStringList{"Confirm"};
    QTest::newRow("leading zero") << "01.9" << QStringList{"Confirm"};
    QTest::newRow("empty") << "" << QStringList{"Confirm"};
    QTest::newRow("no row") << QString() << QStringList{"Confirm"};
    QTest::newRow("newer") << "2.0" << QStringList{"Error"};
    QTest::newRow("newer minor") << "1.10" << QStringList{"Error"};
  }
  void TheStoredVersionDecidesWhatThePanelAsks() {
    QFETCH(QString, version);
    QFETCH(QStringList, messages);
    SetStoredVersion(version);
    UseDatabase(fDb);
    TDialogResponder responder;  // Esc to every message: no update
    TVaskKestroFormMain form;
    form.CheckDatabaseVersion();
    QStringList shown;
    for (const auto& s : responder.Seen) shown << s.instruction;
    QCOMPARE(shown, messages);
    if (!messages.isEmpty() && messages[0] == "Confirm")
      QCOMPARE(responder.Seen[0].content,
               QString("The database version does not match. Do you want to run the update script?"));
    QVERIFY(!form.EndRequested());
    SetStoredVersion("1.9");
  }

  void ADatabaseThatCannotBeReachedIsNoOutdatedOne() {
    UseDatabase(fFolder + "missing.fdb");
    TDialogResponder responder;
    TVaskKestroFormMain form;
    form.CheckDatabaseVersion();
    QCOMPARE(responder.Seen.size(), 1);
    QCOMPARE(responder.Seen[0].instruction, QString("Error"));
    QVERIFY(responder.Seen[0].content.startsWith("Error when trying to extract the DB version!"));
  }

  // A database server that took the connection and never answered held the window's creation, so no window
  // showed for minutes: the window shows first, and the check fails as a message at the deadline.
  void AMuteDatabaseServerKeepsNoWindowFromTheUser() {
    TMuteServer mute;
    WriteSettings("<database address=\"" + QString::fromStdString(mute.Address()) +
                  "\" user=\"SYSDBA\" pass=\"unused\" path=\"/srv/kestro.fdb\"/>");
    SetPanelCallDeadlineForTest(std::chrono::seconds(1));
    TDialogResponder responder;
    TVaskKestroFormMain form;
    QCOMPARE(mute.Taken(), size_t{0});  // nothing asked before the window shows
    // While the check waits, the window takes clicks; only the commands that work on the database are off. (The
    // check waits in an event loop of its own: a timer looks in from there.)
    const char* const database[] = {"Backup1",      "Restore1",     "miScriptExec", "miDataExport",
                                    "miDataImport", "miDataDelete", "Systemlog1",   "miServiceSettings"};
    const char* const others[] = {"miAbout", "miExit", "miSysHealth", "miControlleSettings"};
    bool looked = false, enabled = false;
    QStringList wrong;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&] {
      if (looked || mute.Taken() == 0 || !responder.Seen.isEmpty()) return;
      looked = true;
      enabled = form.isEnabled();
      for (const char* name : database)
        if (form.findChild<QAction*>(name)->isEnabled()) wrong << name;
      for (const char* name : others)
        if (!form.findChild<QAction*>(name)->isEnabled()) wrong << name;
    });
    probe.start(10);
    form.show();
    QTRY_VERIFY_WITH_TIMEOUT(!responder.Seen.isEmpty(), 30000);
    SetPanelCallDeadlineForTest(PanelCallDeadline);
    QVERIFY(form.isVisible());
    QCOMPARE(mute.Taken(), size_t{1});
    QCOMPARE(responder.Seen.size(), 1);
    // Said as it happened: the server took the connection and never answered.
    const QString& content = responder.Seen[0].content;
    QVERIFY2(content.startsWith("Error when trying to extract the DB version!"), qPrintable(content));
    QVERIFY2(content.contains("did not answer"), qPrintable(content));
    QVERIFY2(!content.contains("rejected"), qPrintable(content));
    QVERIFY(!form.EndRequested());
    QVERIFY(looked);
    QVERIFY(enabled);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(", ")));
    for (const char* name : database) QVERIFY2(form.findChild<QAction*>(name)->isEnabled(), name);
  }

  // The wait window of an update had no way out while the server worked: its Cancel reaches the update, whose
  // connections run as long work, and the failed update ends the panel as any failed one does.
  void TheUpdateIsCancelledFromItsWaitWindow() {
    SetStoredVersion("1.5");
    UseDatabase(fDb);
    TDialogResponder responder;
    TVaskKestroFormMain form;
    auto update = std::make_unique<TCancelledUpdate>();
    TCancelledUpdate* seen = update.get();
    form.SetDatabaseUpdate(std::move(update));
    responder.ThenPress(100);  // Yes
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
      auto* wait = form.findChild<TWaitForm*>();
      if (wait == nullptr || !wait->isVisible()) return;
      auto* cancel = wait->findChild<QPushButton*>("btnCancel");
      QVERIFY(cancel != nullptr);
      cancel->click();
      probe.stop();
    });
    probe.start(50);
    form.CheckDatabaseVersion();
    probe.stop();
    SetStoredVersion("1.9");
    QVERIFY(seen->Long);
    QVERIFY(seen->Cancelled);
    QCOMPARE(responder.Seen.size(), 2);
    QVERIFY2(responder.Seen[1].content.startsWith("Failed to create database backup. The application cannot continue."),
             qPrintable(responder.Seen[1].content));
    QVERIFY(responder.Seen[1].content.endsWith("The backup was cancelled."));
    QVERIFY(form.EndRequested());
    // The program's end was asked for outside its main loop; a run of the main loop clears that again.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
  }

  void TheUpdateRunsAfterYesAndAsksForARestart() {
    SetStoredVersion("1.5");
    UseDatabase(fDb);
    TDialogResponder responder;
    TVaskKestroFormMain form;
    form.SetDatabaseUpdate(std::make_unique<TFakeUpdate>(true, true));
    responder.ThenPress(100);  // Yes
    form.CheckDatabaseVersion();
    QStringList texts;
    for (const auto& s : responder.Seen) texts << s.content.section('\n', 0, 0);
    // Nothing listens on the service port: the restart fails and the panel says so.
    QCOMPARE(texts, (QStringList{"The database version does not match. Do you want to run the update script?",
                                 "The database updated successfully", "Error while rebooting Kestro Service!",
                                 "Kestro Service should be restarted manually!"}));
    QVERIFY(!form.EndRequested());
    SetStoredVersion("1.9");
  }

  void AFailedBackupEndsTheProgram() {
    SetStoredVersion("1.5");
    UseDatabase(fDb);
    TDialogResponder responder;
    TVaskKestroFormMain form;
    form.SetDatabaseUpdate(std::make_unique<TFakeUpdate>(false, true));
    responder.ThenPress(100);
    form.CheckDatabaseVersion();
    QCOMPARE(responder.Seen.size(), 2);
    QCOMPARE(responder.Seen[1].content, QString("Failed to create database backup. The application cannot "
                                                "continue.\n\nError message: disk full"));
    QVERIFY(form.EndRequested());
    SetStoredVersion("1.9");
    // The program's end was asked for outside its main loop; a run of the main loop clears that again.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
  }

  // The service holds the file open with its embedded engine while the panel reads it. Started as scripts/run
  // starts it, the engine shares the file; started without the shared configuration (the exclusive mode), it
  // keeps the panel out, and the panel says it cannot reach the database instead of opening the file beside it.
  void ThePanelBesideARunningServiceEngine_data() {
    QTest::addColumn<bool>("exclusive");
    QTest::newRow("shared engine") << false;
    QTest::newRow("exclusive engine") << true;
  }
  void ThePanelBesideARunningServiceEngine() {
    QFETCH(bool, exclusive);
    UseDatabase(fDb);
    QProcess holder;
    if (exclusive) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.remove("FIREBIRD");
      env.insert("FIREBIRD_LOCK", fData.path() + "/other-lock");
      holder.setProcessEnvironment(env);
    }
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start(Isql(), {"-q", "-user", "SYSDBA", fDb});
    QVERIFY(holder.waitForStarted());
    QVERIFY(HoldsTheFile(holder));
    {
      TDialogResponder responder;
      TVaskKestroFormMain form;
      form.CheckDatabaseVersion();
      QStringList shown;
      for (const auto& s : responder.Seen) shown << s.content.section('!', 0, 0);
      QCOMPARE(shown, exclusive ? QStringList{"Error when trying to extract the DB version"} : QStringList{});
    }
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(30000));
  }

  void cleanupTestCase() { ShutdownPanelDatabase(); }
};

QTEST_MAIN(FormMainQTest)
#include "FormMain.qtest.moc"
