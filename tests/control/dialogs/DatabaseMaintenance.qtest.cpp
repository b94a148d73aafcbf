// The panel's database dialogs against a Firebird server on loopback: the connection dialog, the update of an
// older database from the main form, backup and restore with their output window, and the automatic-backup
// schedule.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "Forms.Main.h"
#include "PanelDatabaseFixture.h"
#include "QtTestSupport.h"
#include "dialogs/AutoBackup.h"
#include "dialogs/Backup.h"
#include "dialogs/DBSettings.h"
#include "dialogs/Restore.h"
#include "maintenance/DBUpdate.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/PanelServices.h"
#include "vask/AppUtils.h"
#include "widgets/ServicesOutput.h"
#include "widgets/WaitWindow.h"

namespace fs = std::filesystem;

namespace {

// Drives the panel's dialogs as a user would, by filling fields and clicking buttons found by
// object name, and then checks the messages shown, the settings file and the database itself. A
// TDialogResponder answers the modal dialogs and records them, which is why a click on a button
// can run a whole backup or restore before it returns. While such a click is pending, a QTimer in
// the test watches the dialog, kills or freezes the server, or presses Cancel. The tests share one
// server and one database, and the settings file is reset before each of them.
constexpr const char* Scripts = KORVANE_SOURCE_DIR "/db/update/";

// The texts of the recorded dialogs in the order they came up, so that one comparison checks their
// number, order and wording.
QStringList Contents(const TDialogResponder& responder) {
  QStringList texts;
  for (const auto& s : responder.Seen) texts << s.content;
  return texts;
}

}  // namespace

// Server, database and data folder are set up once and shared, so changes one test makes to the
// database are seen by later ones. RestoreRefusals, for example, reads back DB_VERSION 1.9, which
// BackupAndRestoreRoundTrip writes. A test that depends on a value should set it itself or keep
// its place in the order.
class DatabaseMaintenanceQTest : public QObject, private TPanelDatabaseFixture {
  Q_OBJECT
 private:
  // An empty path stands for the shared test database; any other path is a file on the same server
  // with the same login.
  TPanelConnectionParams Params(const std::string& path = {}) const {
    return {fServer->Host, fServer->User, fServer->Password, path.empty() ? fDb->Path() : path, fFolder.toStdString()};
  }
  // Reads with the test's own parameters and not through the settings file, so a check holds even
  // when that file names another database or none.
  std::string Value(const std::string& sql, const std::string& path = {}) const {
    return QueryValue(Params(path), sql);
  }
  // The key goes into the statement as it is, so it must not contain a quote.
  std::string Setting(const std::string& key, const std::string& path = {}) const {
    return Value("select f_value from t_settings where f_key = '" + key + "'", path);
  }

  // A backup with enough readings that a server restoring it is still writing them when it is killed. Made
  // once: its 200,000 rows are the heaviest set-up of the suite, and a loaded machine took a minute over them.
  std::string ReadingsBackup(TPanelServices& services, const std::string& small) {
    // Later calls return the file made by the first one and use neither argument.
    if (fReadings) return fReadings->path().toStdString() + "/readings.fbk";
    fReadings.emplace();
    QFile::setPermissions(fReadings->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const std::string source = fReadings->path().toStdString() + "/source.fdb";
    // Starting from a restore of the small backup gives the new file the tables it needs and
    // leaves the shared database untouched.
    services.Restore(small, source, false, 8192);
    // The loop runs inside the server as one statement, which spares 200,000 round trips. It
    // writes ids 0 to 199999 with the values v0 to v199999; the delete before it keeps these ids
    // from meeting rows that came with the backup.
    ExecStatements(Params(source), {"delete from t_items_data",
                                    "execute block as declare i integer = 0; begin while (i < 200000) do begin "
                                    "insert into t_items_data (id, f_item_id, f_value) values (:i, 1, 'v' || "
                                    ":i); i = i + 1; end end"});
    // source.fdb stays beside the backup, because ABackupOnAFrozenServerEnds uses it as the
    // database to back up.
    services.Backup(source, fReadings->path().toStdString() + "/readings.fbk");
    return fReadings->path().toStdString() + "/readings.fbk";
  }
  // Empty until ReadingsBackup is first called. From then on the folder lives as long as the test
  // object, so the tests that need a long run share its files.
  std::optional<QTemporaryDir> fReadings;
  void Exec(std::initializer_list<std::string> statements) const { ExecStatements(Params(), statements); }
  // No value deletes the row, which is not the same as storing an empty text. With a value the row
  // is inserted or, when the key exists, overwritten.
  void SetSetting(const std::string& key, const std::optional<std::string>& value) const {
    if (value)
      Exec({"update or insert into t_settings (f_key, f_value) values ('" + key + "', '" + *value +
            "') matching (f_key)"});
    else
      Exec({"delete from t_settings where f_key = '" + key + "'"});
  }
  void WriteSettings(const QString& database) {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Port 1 is there so that no service answers: tests that make the panel restart the service
    // count on that failing.
    f.write(("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><httpServer port=\"1\"/>" + database + "</conf>\n")
                .toUtf8());
  }
  // The settings naming the test database on the test server.
  void UseTestDatabase() {
    // Tests call this before they build the main form, so that the form starts with this database.
    WriteSettings(QString("<database address=\"%1\" user=\"%2\" pass=\"%3\" path=\"%4\"/>")
                      .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User),
                           QString::fromStdString(fServer->Password), QString::fromStdString(fDb->Path())));
  }
  // Null until a run has opened its output window, which lets a test tell a refused run from one
  // that was started and failed.
  static TfrmVerbose* VerboseWindow(QWidget& dialog) { return dialog.findChild<TfrmVerbose*>(); }

 private slots:
  // The data folder is redirected before anything writes settings. A skip here skips the whole
  // suite. Item 1 belongs to controller 1, so the controller goes in first; the readings the tests
  // insert belong to item 1.
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    if (!testsupport::StartServerWithDatabase(fServer, fDb)) QSKIP(testsupport::NoTestServerReason().c_str());
    Exec({"insert into t_controllers (id) values (1)", "insert into t_items (id, f_controller_id) values (1, 1)"});
  }

  // Runs before each test and each data row, so every one of them starts with a settings file that
  // names no database.
  void init() { WriteSettings(""); }

  // Save tests the dialog's own fields silently first: only a connection that works is stored.
  void TheConnectionDialogSavesOnlyWhatConnects_data() {
    // Data functions run after initTestCase, so the server and the database can already be used
    // for the rows.
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("saved");
    QTest::newRow("works") << QString::fromStdString(fServer->Password) << QString::fromStdString(fDb->Path()) << true;
    QTest::newRow("wrong password") << "wrong" << QString::fromStdString(fDb->Path()) << false;
    QTest::newRow("no database path") << QString::fromStdString(fServer->Password) << "" << false;
    QTest::newRow("missing database") << QString::fromStdString(fServer->Password)
                                      << QString::fromStdString(fDb->Path() + ".missing") << false;
  }
  void TheConnectionDialogSavesOnlyWhatConnects() {
    QFETCH(QString, password);
    QFETCH(QString, path);
    QFETCH(bool, saved);
    // Created before the form, so it is in place for any message raised from then on. A modal
    // dialog that nobody answered would block the test.
    TDialogResponder responder;
    TVaskKestroFormMain form;
    // Set by hand so that its reset can be seen: a successful save clears the flag and a refused
    // one leaves it.
    form.SetSettingsModified(true);
    TDBSettingsForm dialog(form);
    dialog.show();
    const auto edit = [&](const char* name) { return dialog.findChild<QLineEdit*>(name); };
    // Always the installation's defaults, never the stored values.
    QCOMPARE(edit("editDBAddress")->text(), QString("127.0.0.1"));
    QCOMPARE(edit("editDBUser")->text(), QString("sysdba"));
    QCOMPARE(edit("editDBPass")->text(), QString("quillbrox"));
    QCOMPARE(edit("editDBPath")->text(), QString());
    edit("editDBAddress")->setText(QString::fromStdString(fServer->Host));
    edit("editDBUser")->setText(QString::fromStdString(fServer->User));
    edit("editDBPass")->setText(password);
    edit("editDBPath")->setText(path);
    dialog.findChild<QPushButton*>("btnSave")->click();

    // Acceptance, closing and the cleared flag go together. After a refusal the dialog stays open
    // with the fields as typed, ready for another try.
    QCOMPARE(dialog.result() == QDialog::Accepted, saved);
    QCOMPARE(dialog.isVisible(), !saved);
    QCOMPARE(form.SettingsModified(), !saved);
    if (saved) {
      QVERIFY(responder.Seen.isEmpty());  // silent
    } else {
      QCOMPARE(responder.Seen.size(), 1);
      QCOMPARE(responder.Seen[0].instruction, QString("Error"));
      QVERIFY(responder.Seen[0].content.startsWith("Could not connect to the database!\n"));
    }
    // A new helper reads the file again, so this checks what was stored and not what the form
    // holds in memory. After a refusal the file still has no database element, and the defaults
    // come back.
    TVaskKestroSettingsHelper stored;
    QCOMPARE(stored.DBPath(), saved ? path.toStdString() : std::string());
    QCOMPARE(stored.DBServer(), saved ? fServer->Host : std::string("127.0.0.1"));
    QCOMPARE(stored.DBPass(), saved ? password.toStdString() : std::string("quillbrox"));
  }

  void TestConnectionSaysSoAndStoresNothing() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TDBSettingsForm dialog(form);
    // The user field is left at the dialog's default, so that default has to be a valid login on
    // the test server.
    dialog.findChild<QLineEdit*>("editDBAddress")->setText(QString::fromStdString(fServer->Host));
    dialog.findChild<QLineEdit*>("editDBPass")->setText(QString::fromStdString(fServer->Password));
    dialog.findChild<QLineEdit*>("editDBPath")->setText(QString::fromStdString(fDb->Path()));
    dialog.findChild<QPushButton*>("btnTestDBConn")->click();
    QCOMPARE(Contents(responder), QStringList{"Successfully connected to database"});
    QVERIFY(TVaskKestroSettingsHelper().DBPath().empty());
  }

  // The whole road from the main form: backup, validation, the scripts from 15-16 on with the time-zone fix,
  // on a machine two hours east of Greenwich, while the wait window shows.
  void AnOldDatabaseIsBackedUpAndBroughtToTheCurrentVersion() {
    // The sign in a POSIX TZ value is reversed: -2 means two hours ahead of UTC, which is the 120
    // minutes expected further down. The C library picks the change up at tzset.
    testsupport::ScopedEnv tz("TZ", "<+02>-2");
    tzset();
    // An old version makes the form offer the update. The time-zone row is removed so that the
    // value found afterwards can only come from the update.
    SetSetting("DB_VERSION", "1.5");
    SetSetting("TIME_ZONE_INT", std::nullopt);
    // One reading at noon and one at half past midnight: moving the second back two hours also has
    // to change its date.
    Exec({"delete from t_items_data",
          "insert into t_items_data (f_item_id, f_value, f_ts) values (1, '21.5', '2024-03-10 12:00:00')",
          "insert into t_items_data (f_item_id, f_value, f_ts) values (1, '21.7', '2024-03-10 00:30:00')"});
    UseTestDatabase();
    TDialogResponder responder;
    TVaskKestroFormMain form;
    auto update = std::make_unique<TVaskKestroDBUpdate>(Scripts);
    // Ownership goes to the form in the next line; this pointer stays valid while the form lives
    // and is used later to ask for the backup's name.
    TVaskKestroDBUpdate* updateRef = update.get();
    form.SetDatabaseUpdate(std::move(update));
    int waitTicks = 0;  // the GUI thread served the wait window while the server worked
    QTimer probe;
    // The timer can only fire while the GUI thread handles events, so a single tick with the wait
    // window visible shows that the thread was not blocked.
    connect(&probe, &QTimer::timeout, this, [&] {
      if (auto* wait = form.findChild<TWaitForm*>(); wait != nullptr && wait->isVisible()) ++waitTicks;
    });
    probe.start(5);
    // The answer is queued beforehand, because the call below returns only after the question and
    // the whole update are done.
    responder.ThenPress(100);  // Yes
    form.CheckDatabaseVersion();
    probe.stop();
    tzset();

    QStringList texts = Contents(responder);
    // Only the first line of each message is compared; the lines after it carry details.
    for (auto& t : texts) t = t.section('\n', 0, 0);
    // The last two messages are expected, since no service listens on port 1. The update counts as
    // successful all the same, and the panel is not asked to end.
    QCOMPARE(texts, (QStringList{"The database version does not match. Do you want to run the update script?",
                                 "The database updated successfully", "Error while rebooting Kestro Service!",
                                 "Kestro Service should be restarted manually!"}));
    QVERIFY(!form.EndRequested());
    QVERIFY(waitTicks > 0);
    QCOMPARE(Setting("DB_VERSION"), std::string("1.9"));
    QCOMPARE(Setting("TIME_ZONE_INT"), std::string("120"));
    // Local time became UTC: 12:00 minus two hours is 10:00 on the same day, and 00:30 becomes
    // 22:30 on the day before.
    QCOMPARE(Value("select count(*) from t_items_data where f_ts = '2024-03-10 10:00:00'"), std::string("1"));
    QCOMPARE(Value("select count(*) from t_items_data where f_ts = '2024-03-09 22:30:00'"), std::string("1"));
    // The backup beside the database, named with its time, is there and holds the database before the update.
    const std::string backup = updateRef->BackupFileName();
    // Eight digits of date, a hyphen and six digits of time, in front of the extension.
    QVERIFY2(QRegularExpression(".*/korvane_\\d{8}-\\d{6}\\.fbk$").match(QString::fromStdString(backup)).hasMatch(),
             backup.c_str());
    QVERIFY(fs::file_size(backup) > 0);
  }

  // Backup, then restore into a new file and over an existing one; the output window fills while the server
  // works and the GUI thread keeps serving events.
  void BackupAndRestoreRoundTrip() {
    // With the current version in the database no update question comes up, so the list of dialogs
    // is still empty once the form is built.
    SetSetting("DB_VERSION", "1.9");
    // The marker tells the copies apart. The backup is taken while it says "before", and the live
    // database is changed to "after" once the backup is done.
    SetSetting("MARKER", "before");
    UseTestDatabase();
    TDialogResponder responder;
    TVaskKestroFormMain form;
    QVERIFY(responder.Seen.isEmpty());
    QTemporaryDir folder;
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString backup = folder.path() + "/round.fbk";
    {
      TBackupForm dialog(form);
      dialog.show();
      dialog.findChild<QLineEdit*>("BFName")->setText(backup);
      // Returns only when the backup has finished and its closing message has been answered, so
      // the results can be checked right away.
      dialog.findChild<QPushButton*>("btnOK")->click();
      QCOMPARE(Contents(responder), QStringList{"Database backup completed successfully"});
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      TfrmVerbose* output = VerboseWindow(dialog);
      QVERIFY(output != nullptr);
      QCOMPARE(output->windowTitle(), QString("Database backup..."));
      // More than ten lines, then a blank line and "Done.", show that the server's report arrived
      // and was closed properly.
      const QStringList lines = output->Text().split('\n');
      QVERIFY2(lines.size() > 10 && output->Text().endsWith("\n\nDone."), qPrintable(output->Text()));
      QVERIFY(lines.join('\n').contains("gbak:"));
    }
    QVERIFY(QFileInfo(backup).size() > 0);
    SetSetting("MARKER", "after");

    const std::string target = folder.path().toStdString() + "/restored.fdb";
    // Runs one restore from start to end. The list of dialogs is cleared first, so each run is
    // counted on its own, and answers are queued only when the target exists and questions will
    // come.
    const auto restore = [&](bool expectQuestions) {
      responder.Seen.clear();
      if (expectQuestions) {
        responder.ThenPress(100);  // "Yes, restore the backup"
        responder.ThenPress(100);  // Yes
      }
      TRestoreForm dialog(form);
      dialog.show();
      dialog.findChild<QLineEdit*>("BFName")->setText(backup);
      dialog.findChild<QLineEdit*>("DBFName")->setText(QString::fromStdString(target));
      int ticks = 0;
      bool linesWhileRunning = false;
      QTimer probe;
      // Disabled controls mark the time the run is under way. Ticks in that state show that the
      // GUI thread kept serving events, and text in the window shows that output arrives during
      // the run and not all at the end.
      connect(&probe, &QTimer::timeout, this, [&] {
        auto* controls = dialog.findChild<QWidget*>("controls");
        if (controls->isEnabled()) return;
        ++ticks;
        if (TfrmVerbose* output = VerboseWindow(dialog); output != nullptr && !output->Text().isEmpty())
          linesWhileRunning = true;
      });
      probe.start(2);
      dialog.findChild<QPushButton*>("btnOK")->click();
      probe.stop();
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      QVERIFY(ticks > 0);
      QVERIFY(linesWhileRunning);
      QVERIFY(VerboseWindow(dialog)->Text().endsWith("\n\nDone."));
    };
    // The target does not exist yet, so no question is asked and the success message is the only
    // dialog.
    restore(false);
    QCOMPARE(Contents(responder), QStringList{"Database restore completed successfully"});
    QCOMPARE(Setting("MARKER", target), std::string("before"));

    // Over an existing file: the task dialog, then the yes/no question, then the restore with replace.
    TPanelConnection(Params(target)).Connect();
    restore(true);
    QCOMPARE(responder.Seen.size(), 3);
    QCOMPARE(responder.Seen[0].title, QString("Korvane Control"));  // the application's, not the dialog's
    QCOMPARE(responder.Seen[0].instruction, QString("Are you sure you want to restore the backup?"));
    QCOMPARE(responder.Seen[0].buttons, (QStringList{"Yes, restore the backup", "Cancel"}));
    QVERIFY(responder.Seen[1].content.startsWith("Permanent changes will be made to the database."));
    QCOMPARE(responder.Seen[2].content, QString("Database restore completed successfully"));
    // The target holds the backup's marker again, while the active database keeps the later one.
    QCOMPARE(Setting("MARKER", target), std::string("before"));
    QCOMPARE(Setting("MARKER"), std::string("after"));
  }

  void RestoreRefusals_data() {
    QTest::addColumn<QString>("backup");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message");
    const QString active = QString::fromStdString(fDb->Path());
    // The file is never read as a backup, since each of these rows is refused before the server is
    // asked.
    const QString existing = QString::fromStdString(fDb->Path());  // any file that exists will do as "backup"
    QTest::newRow("no backup name") << ""
                                    << "/tmp/x.fdb"
                                    << "Backup file name not specified";
    QTest::newRow("no backup file") << "/nonexistent-korvane/x.fbk"
                                    << "/tmp/x.fdb"
                                    << "The backup file could not be found";
    QTest::newRow("no target") << existing << ""
                               << "Database file name not specified";
    QTest::newRow("the active database") << existing << active << "Backup cannot be restored over the active database";
    // The same file name in capitals must be refused too, even on a file system where it would be
    // a different file.
    QTest::newRow("the active database in capitals")
        << existing << QString::fromStdString(fs::path(fDb->Path()).parent_path().string()) + "/KORVANE.FDB"
        << "Backup cannot be restored over the active database";
  }
  void RestoreRefusals() {
    QFETCH(QString, backup);
    QFETCH(QString, target);
    QFETCH(QString, message);
    UseTestDatabase();
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TRestoreForm dialog(form);
    dialog.show();
    dialog.findChild<QLineEdit*>("BFName")->setText(backup);
    dialog.findChild<QLineEdit*>("DBFName")->setText(target);
    dialog.findChild<QPushButton*>("btnOK")->click();
    // One message and nothing more: the checks stop at the first reason they find, and no
    // confirmation is asked before a refusal.
    QCOMPARE(Contents(responder), QStringList{message});
    QVERIFY(dialog.isVisible());
    QVERIFY(VerboseWindow(dialog) == nullptr);  // nothing ran
    QCOMPARE(Setting("DB_VERSION"), std::string("1.9"));
  }

  // What the server reports at the end of a run that failed is shown as the failure, never as success.
  void AFailedBackupOrRestoreIsShownAsFailure() {
    UseTestDatabase();
    TDialogResponder responder;
    TVaskKestroFormMain form;
    {
      TBackupForm dialog(form);
      dialog.show();
      // The folder does not exist, which is found out only when the server tries to create the
      // file, so the run does start and an output window exists.
      dialog.findChild<QLineEdit*>("BFName")->setText("/nonexistent-korvane-folder/x.fbk");
      dialog.findChild<QPushButton*>("btnOK")->click();
      QCOMPARE(responder.Seen.size(), 1);
      QVERIFY2(responder.Seen[0].content.startsWith("Database backup failed!\n"),
               qPrintable(responder.Seen[0].content));
      QVERIFY(dialog.isVisible());
      QVERIFY(!VerboseWindow(dialog)->Text().endsWith("Done."));
    }
    responder.Seen.clear();
    QTemporaryDir folder;
    const QString garbage = folder.path() + "/garbage.fbk";
    // The file exists and so passes the panel's own check; only the server can find that it is no
    // backup.
    testsupport::WriteFile(garbage.toStdString(), std::string(4096, 'x'));
    {
      TRestoreForm dialog(form);
      dialog.show();
      dialog.findChild<QLineEdit*>("BFName")->setText(garbage);
      // A new name, so that no question comes first and the failure is the only message.
      dialog.findChild<QLineEdit*>("DBFName")->setText(folder.path() + "/new.fdb");
      dialog.findChild<QPushButton*>("btnOK")->click();
      QCOMPARE(responder.Seen.size(), 1);
      QVERIFY2(responder.Seen[0].content.startsWith("Database restore failed!\n"),
               qPrintable(responder.Seen[0].content));
      QVERIFY(dialog.isVisible());
    }
  }

  // A restore that fails leaves the folder as it was: an existing database whole (the engine's replace had
  // deleted it before finding that the file was no backup), no part of a new one. A database in use is not
  // replaced under its users. The server killed half-way through the rows stands for every failure that leaves
  // the server's file unfinished (a full disk).
  void AFailedRestoreLeavesTheFolderAsItWas_data() {
    QTest::addColumn<bool>("garbage");  // a file that is no backup, else a backup
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("inUse");
    QTest::addColumn<bool>("serverDies");
    QTest::newRow("no backup over a database") << true << true << false << false;
    QTest::newRow("over a database in use") << false << true << true << false;
    QTest::newRow("the server dies over a database") << false << true << false << true;
    QTest::newRow("the server dies in a new file") << false << false << false << true;
  }
  void AFailedRestoreLeavesTheFolderAsItWas() {
    QFETCH(bool, garbage);
    QFETCH(bool, existing);
    QFETCH(bool, inUse);
    QFETCH(bool, serverDies);
    // Killing a server that other tests or users share would break them too, so these rows need
    // one started for this suite.
    if (serverDies && !testsupport::PrivateTestServer()) QSKIP("the test server is not this test's to kill");
    UseTestDatabase();
    QTemporaryDir backups, folder;
    for (const QTemporaryDir* dir : {&backups, &folder})
      QFile::setPermissions(dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const std::string small = backups.path().toStdString() + "/small.fbk";
    const std::string target = folder.path().toStdString() + "/target.fdb";
    std::string backup = small;
    {
      TPanelServices services(fServer->Host, fServer->User, fServer->Password, fFolder.toStdString());
      services.Attach();
      services.Backup(fDb->Path(), small);
      // The small backup would be restored too quickly to be interrupted; the one with 200,000
      // readings leaves time to kill the server among the rows.
      if (serverDies) backup = ReadingsBackup(services, small);
      // The existing target gets a marker of its own, which is looked for after the failed restore
      // to prove that this very database survived.
      if (existing) {
        services.Restore(small, target, false, 8192);
        ExecStatements(Params(target), {"update or insert into t_settings (f_key, f_value) values ('MARKER', "
                                        "'kept') matching (f_key)"});
      }
      // Detached before the dialog starts its run, so the set-up's session is out of the way.
      services.Detach();
    }
    if (garbage) {
      backup = backups.path().toStdString() + "/garbage.fbk";
      testsupport::WriteFile(backup, std::string(8192, 'x'));
    }
    std::optional<TPanelConnection> user;
    // This connection stays open during the whole restore and is what makes the target a database
    // in use.
    if (inUse) {
      user.emplace(Params(target));
      user->Connect();
    }

    TDialogResponder responder;
    // Two questions come up only when the target exists, so only then are two answers queued.
    if (existing) {
      responder.ThenPress(100);
      responder.ThenPress(100);
    }
    TVaskKestroFormMain form;
    TRestoreForm dialog(form);
    dialog.show();
    dialog.findChild<QLineEdit*>("BFName")->setText(QString::fromStdString(backup));
    dialog.findChild<QLineEdit*>("DBFName")->setText(QString::fromStdString(target));
    bool killed = false;
    QTimer probe;
    // The text it waits for appears when rows are being written, which is the moment a
    // half-finished file is on disk. It stays in the window afterwards, so the flag keeps later
    // ticks from sending the signal again.
    connect(&probe, &QTimer::timeout, this, [&] {
      TfrmVerbose* output = VerboseWindow(dialog);
      if (killed || output == nullptr || !output->Text().contains("restoring data for table")) return;
      testsupport::SignalTestServer(SIGKILL);
      killed = true;
    });
    if (serverDies) probe.start(1);
    dialog.findChild<QPushButton*>("btnOK")->click();
    probe.stop();
    // Restarted before the checks, because the marker is read through the server and later tests
    // need it as well.
    if (killed) testsupport::RestartTestServer();
    // Guards the test itself: had the restore ended before the kill, the checks below would prove
    // nothing about a dying server.
    QCOMPARE(killed, serverDies);
    const QStringList texts = Contents(responder);
    // The last message is the one that counts, since the answered questions precede it when the
    // target exists.
    QVERIFY2(texts.last().startsWith("Database restore failed!\n"), qPrintable(texts.join(" / ")));
    QVERIFY(dialog.isVisible());
    // The extra connection is closed before the folder and the marker are looked at.
    user.reset();
    // Hidden and system files are listed too, so a leftover under a temporary name would be
    // noticed.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             existing ? QStringList{"target.fdb"} : QStringList{});
    if (existing) QCOMPARE(Setting("MARKER", target), std::string("kept"));
  }

  // A restore or backup could not be stopped: the dialog ignored Cancel and Esc until the server was done. Its
  // Cancel ends the run at once, and the database it would have replaced stays.
  void ARestoreEndsAtTheUsersCancel() {
    UseTestDatabase();
    QTemporaryDir backups, folder;
    for (const QTemporaryDir* dir : {&backups, &folder})
      QFile::setPermissions(dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const std::string small = backups.path().toStdString() + "/small.fbk";
    const std::string target = folder.path().toStdString() + "/target.fdb";
    std::string backup;
    {
      TPanelServices services(fServer->Host, fServer->User, fServer->Password, fFolder.toStdString());
      services.Attach();
      services.Backup(fDb->Path(), small);
      // The large backup keeps the server busy long enough for Cancel to be pressed among the
      // rows, while the target is made from the small one.
      backup = ReadingsBackup(services, small);
      services.Restore(small, target, false, 8192);
      services.Detach();
    }
    ExecStatements(Params(target),
                   {"update or insert into t_settings (f_key, f_value) values ('MARKER', 'kept') matching (f_key)"});

    TDialogResponder responder;
    responder.ThenPress(100);
    responder.ThenPress(100);
    TVaskKestroFormMain form;
    TRestoreForm dialog(form);
    dialog.show();
    dialog.findChild<QLineEdit*>("BFName")->setText(QString::fromStdString(backup));
    dialog.findChild<QLineEdit*>("DBFName")->setText(QString::fromStdString(target));
    bool cancelled = false;
    QTimer probe;
    // The click on btnOK is still pending at this point, so Cancel has to be pressed from a timer.
    // The flag is set before the button is clicked, so that a tick arriving meanwhile does not
    // press it twice.
    connect(&probe, &QTimer::timeout, this, [&] {
      TfrmVerbose* output = VerboseWindow(dialog);
      if (cancelled || output == nullptr || !output->Text().contains("restoring data for table")) return;
      cancelled = true;
      auto* button = dialog.findChild<QPushButton*>("cancelRun");
      QVERIFY(button != nullptr && button->isVisible());
      button->click();
    });
    probe.start(1);
    dialog.findChild<QPushButton*>("btnOK")->click();
    probe.stop();
    QVERIFY(cancelled);
    // A cancelled run has its own message and is not reported as a failed restore.
    QCOMPARE(Contents(responder).last(),
             QString("The restore was cancelled. An existing database file was not replaced."));
    QVERIFY(dialog.isVisible());
    // The controls are usable again, so the user can start another run from the same dialog.
    QVERIFY(dialog.findChild<QWidget*>("controls")->isEnabled());
    QCOMPARE(Setting("MARKER", target), std::string("kept"));
  }

  // With the server frozen under a backup, the dialog waited for it for good: its Cancel ends the run at once, and
  // without one a server that stops answering fails it after the deadline. Either way the last backup stays as it
  // was and nothing else is left beside it.
  void ABackupOnAFrozenServerEnds_data() {
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("message");
    QTest::newRow("Cancel") << true << "The backup was cancelled.";
    QTest::newRow("no cancel") << false
                               << "Database backup failed!\nThe database server stopped answering, or the connection "
                                  "to it was lost: the backup was stopped and not written. An existing backup file "
                                  "was kept.\n";
  }
  void ABackupOnAFrozenServerEnds() {
    QFETCH(bool, cancel);
    QFETCH(QString, message);
    const auto privateServer = testsupport::PrivateTestServer();
    // The private server must also be the one the suite is connected to; otherwise the signals
    // would freeze one server while the backup runs on another.
    if (!privateServer || privateServer->Host != fServer->Host) QSKIP("the test server is not this test's to freeze");
    QTemporaryDir backups, folder;
    for (const QTemporaryDir* dir : {&backups, &folder})
      QFile::setPermissions(dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
      TPanelServices services(fServer->Host, fServer->User, fServer->Password, fFolder.toStdString());
      services.Attach();
      const std::string small = backups.path().toStdString() + "/small.fbk";
      services.Backup(fDb->Path(), small);
      // Called for the source.fdb it leaves behind; the backup file it returns is not needed here.
      ReadingsBackup(services, small);
      services.Detach();
    }
    // The database with the readings: its backup runs long enough to be frozen amid it.
    const std::string source = fReadings->path().toStdString() + "/source.fdb";
    WriteSettings(QString("<database address=\"%1\" user=\"%2\" pass=\"%3\" path=\"%4\"/>")
                      .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User),
                           QString::fromStdString(fServer->Password), QString::fromStdString(source)));
    const QString last = folder.path() + "/last.fbk";
    {
      QFile f(last);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Plain text in place of a real backup, as the file is only compared byte by byte at the
      // end.
      f.write("the last backup");
    }
    // Shortened so that the row without a cancel fails after about two seconds, well before the 20
    // seconds at which the server is thawed.
    SetPanelCallDeadlineForTest(std::chrono::seconds(2));
    TDialogResponder responder;
    responder.ThenPress(100);  // Yes, overwrite it
    TVaskKestroFormMain form;
    TBackupForm dialog(form);
    dialog.show();
    dialog.findChild<QLineEdit*>("BFName")->setText(last);
    // Frozen once the server reports the backup under way; thawed 20 s later at the latest, so a run that does not
    // end on its own ends then, too late.
    QElapsedTimer frozen;
    bool thawed = false, cancelled = false;
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
      TfrmVerbose* output = VerboseWindow(dialog);
      // The timer is invalid until it is started, so the server is frozen once, at the first line
      // of output. A stopped process keeps its connections open and just falls silent, unlike a
      // killed one, whose connections break.
      if (!frozen.isValid() && output != nullptr && output->Text().contains("gbak:")) {
        testsupport::SignalTestServer(SIGSTOP);
        frozen.start();
      }
      if (!frozen.isValid() || thawed) return;
      // Half a second is well below the two-second deadline, so in this row the run ends by Cancel
      // and not by the timeout.
      if (cancel && !cancelled && frozen.elapsed() > 500) {
        cancelled = true;
        auto* button = dialog.findChild<QPushButton*>("cancelRun");
        QVERIFY(button != nullptr && button->isVisible());
        // One Cancel in view: the dialog's own stands back while the run's works.
        QVERIFY(!dialog.findChild<QPushButton*>("btnCancel")->isVisible());
        button->click();
      }
      if (frozen.elapsed() > 20000) {
        testsupport::SignalTestServer(SIGCONT);
        thawed = true;
      }
    });
    probe.start(1);
    dialog.findChild<QPushButton*>("btnOK")->click();
    probe.stop();
    // The server is thawed and the normal deadline put back before the first check, since a failed
    // check leaves the function at once and would hand both on to the tests that follow.
    if (!thawed) testsupport::SignalTestServer(SIGCONT);
    SetPanelCallDeadlineForTest(PanelCallDeadline);
    QVERIFY(frozen.isValid());
    // A thaw means the 20 seconds ran out with the click still pending.
    QVERIFY2(!thawed, "the run waited for the server");
    const QStringList texts = Contents(responder);
    QVERIFY2(texts.last().startsWith(message), qPrintable(texts.join(" / ")));
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.findChild<QWidget*>("controls")->isEnabled());
    QVERIFY(dialog.findChild<QPushButton*>("btnCancel")->isVisible());
    // One file in the folder, hidden ones included, shows that no partial backup was left beside
    // the old one.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"last.fbk"});
    QCOMPARE(testsupport::ReadFile(last.toStdString()), std::string("the last backup"));
  }

  // A backup that fails for want of room replaces nothing: the last backup stays as it was and no part of the
  // new one is left. A small file system takes the last backup of a small database but not the next one of a
  // grown one; mounting it needs root.
  void AFailedBackupKeepsTheLastOne() {
    if (::geteuid() != 0) QSKIP("a small file system can only be mounted by root");
    QTemporaryDir mountPoint, work;
    const std::string mounted = mountPoint.path().toStdString();
    const std::string small = work.path().toStdString() + "/small.fbk";
    const std::string source = work.path().toStdString() + "/source.fdb";
    // Open to all accounts, because the server reads and writes files here and may run under
    // another account than this test, which is root.
    QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    {
      TPanelServices services(fServer->Host, fServer->User, fServer->Password, fFolder.toStdString());
      services.Attach();
      services.Backup(fDb->Path(), small);
      // The test works on a copy, so the rows added later do not make the shared database grow.
      services.Restore(small, source, false, 8192);
      services.Detach();
    }
    // Room for the small backup and a little more.
    const auto size = (fs::file_size(small) + 128 * 1024 + 4095) / 4096 * 4096;
    const std::string options = "size=" + std::to_string(size) + ",mode=0777";
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, options.c_str()) != 0)
      QSKIP("a small file system cannot be mounted here");
    // Unmounts on every way out of the test, a failed check included. It is declared after the
    // mount point's folder and so runs before that folder is removed. The lazy unmount also works
    // while a file there is still open.
    struct TUnmount {
      std::string path;
      ~TUnmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    WriteSettings(QString("<database address=\"%1\" user=\"%2\" pass=\"%3\" path=\"%4\"/>")
                      .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User),
                           QString::fromStdString(fServer->Password), QString::fromStdString(source)));
    const QString keep = mountPoint.path() + "/keep.fbk";
    TDialogResponder responder;
    TVaskKestroFormMain form;
    // A new dialog for each run, with the same file name, so the second run meets the file of the
    // first.
    const auto backUp = [&] {
      TBackupForm dialog(form);
      dialog.show();
      dialog.findChild<QLineEdit*>("BFName")->setText(keep);
      dialog.findChild<QPushButton*>("btnOK")->click();
    };
    backUp();
    QCOMPARE(Contents(responder), QStringList{"Database backup completed successfully"});
    // The whole content is kept, because size or name alone would not show that the old backup was
    // left untouched.
    const std::string last = testsupport::ReadFile(keep.toStdString());
    QVERIFY(!last.empty());

    // About a megabyte of backup more: far beyond the room left.
    ExecStatements(Params(source), {"delete from t_items_data",
                                    "execute block as declare i integer = 0; begin while (i < 15000) do begin "
                                    "insert into t_items_data (id, f_item_id, f_value) values (:i, 1, "
                                    "rpad('v' || :i, 64, 'x')); i = i + 1; end end"});
    // The table now holds 15,000 values padded to 64 characters, 960,000 characters in all,
    // against roughly 128 KiB of spare room, so the next backup cannot fit.
    responder.Seen.clear();
    responder.ThenPress(100);  // Yes, overwrite it
    backUp();
    const QStringList texts = Contents(responder);
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts[0], QString("The backup file already exists. Do you want to overwrite it?"));
    QVERIFY2(texts[1].startsWith("Database backup failed!\n"), qPrintable(texts[1]));
    // Neither a partial file nor a temporary one remains on the full file system.
    QCOMPARE(QDir(mountPoint.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"keep.fbk"});
    QVERIFY(testsupport::ReadFile(keep.toStdString()) == last);
  }

  // A server on another machine reads both files there: the panel's look at its own disk says nothing about
  // them, so the server checks them and is never asked to replace a database. 0.0.0.0 reaches this machine's
  // test server while the panel takes it for another machine.
  void ARemoteServerChecksTheFilesItself_data() {
    QTest::addColumn<bool>("backupHere");
    QTest::addColumn<bool>("targetHere");
    QTest::newRow("a backup only the server could have") << false << false;
    QTest::newRow("an existing target") << true << true;
  }
  void ARemoteServerChecksTheFilesItself() {
    QFETCH(bool, backupHere);
    QFETCH(bool, targetHere);
    QString remote = QString::fromStdString(fServer->Host);
    QVERIFY(remote.startsWith("127.0.0.1"));
    remote.replace(0, 9, "0.0.0.0");
    WriteSettings(QString("<database address=\"%1\" user=\"%2\" pass=\"%3\" path=\"%4\"/>")
                      .arg(remote, QString::fromStdString(fServer->User), QString::fromStdString(fServer->Password),
                           QString::fromStdString(fDb->Path())));
    QTemporaryDir folder;
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const std::string backup = folder.path().toStdString() + "/remote.fbk";
    const std::string target = folder.path().toStdString() + "/target.fdb";
    // The set-up uses the loopback address; only the settings file, and with it the dialog, has
    // the other one.
    TPanelServices services(fServer->Host, fServer->User, fServer->Password, fFolder.toStdString());
    services.Attach();
    services.Backup(fDb->Path(), backup);
    if (targetHere) {
      services.Restore(backup, target, false, 8192);
      ExecStatements(Params(target), {"update or insert into t_settings (f_key, f_value) values ('MARKER', "
                                      "'kept') matching (f_key)"});
    }
    services.Detach();
    // In the first row the file exists nowhere. The panel must still pass the name on and let the
    // server fail, instead of reporting that the backup could not be found.
    const std::string named = backupHere ? backup : folder.path().toStdString() + "/missing.fbk";

    TDialogResponder responder;
    TVaskKestroFormMain form;
    // From here on only the dialogs raised by the restore itself are counted.
    responder.Seen.clear();
    TRestoreForm dialog(form);
    dialog.show();
    dialog.findChild<QLineEdit*>("BFName")->setText(QString::fromStdString(named));
    dialog.findChild<QLineEdit*>("DBFName")->setText(QString::fromStdString(target));
    dialog.findChild<QPushButton*>("btnOK")->click();
    QCOMPARE(responder.Seen.size(), 1);  // no confirmation: nothing is replaced
    QVERIFY2(responder.Seen[0].content.startsWith("Database restore failed!\n"), qPrintable(responder.Seen[0].content));
    // The counterpart of RestoreRefusals, where the missing window shows that the panel refused by
    // itself.
    QVERIFY(VerboseWindow(dialog) != nullptr);  // the server was asked
    if (targetHere) QCOMPARE(Setting("MARKER", target), std::string("kept"));
  }

  void TheScheduleDialogWritesDaysAndTime_data() {
    // The days are bits, from Monday as bit 0 to Sunday as bit 6, so 127 is the whole week.
    // Clicking Monday to Saturday off leaves 64, or 0x40; Monday to Friday gives 31, or 0x1F.
    QTest::addColumn<int>("stored");
    QTest::addColumn<QStringList>("toggle");  // check boxes clicked before Ok
    QTest::addColumn<int>("written");
    QTest::newRow("all days unchanged") << 127 << QStringList{} << 127;
    QTest::newRow("only Sunday") << 127 << QStringList{"ABKMon", "ABKTue", "ABKWed", "ABKThu", "ABKFri", "ABKSat"}
                                 << 0x40;
    QTest::newRow("only Monday") << 0x40 << QStringList{"ABKMon", "ABKSun"} << 0x01;
    QTest::newRow("weekdays") << 0x01 << QStringList{"ABKTue", "ABKWed", "ABKThu", "ABKFri"} << 0x1F;
  }
  void TheScheduleDialogWritesDaysAndTime() {
    QFETCH(int, stored);
    QFETCH(QStringList, toggle);
    QFETCH(int, written);
    TDialogResponder responder;
    TVaskKestroFormMain form;
    // Set in the form's settings in memory and not in the file, as that is where the dialog takes
    // its values from.
    form.Settings().SetDBBackupDays(static_cast<std::uint8_t>(stored));
    form.Settings().SetDBBackupDirectory("/srv/old");
    form.Settings().SetDBBackupTime(EncodeTime(0, 5, 0, 0));
    TAutoBackupForm dialog(form);
    dialog.show();
    const char* boxes[] = {"ABKMon", "ABKTue", "ABKWed", "ABKThu", "ABKFri", "ABKSat", "ABKSun"};
    // The array follows the bit order, so box d shows bit d: with 0x40 only the last one, ABKSun,
    // is checked.
    for (int d = 0; d < 7; ++d) QCOMPARE(dialog.findChild<QCheckBox*>(boxes[d])->isChecked(), (stored & (1 << d)) != 0);
    QCOMPARE(dialog.findChild<QLineEdit*>("BFName")->text(), QString("/srv/old"));
    QCOMPARE(dialog.findChild<QTimeEdit*>("DT")->time(), QTime(0, 5));
    // A click toggles, so the result depends on the stored days: from 0x40, clicking Monday and
    // Sunday gives 0x01.
    for (const auto& name : toggle) dialog.findChild<QCheckBox*>(name)->click();
    dialog.findChild<QLineEdit*>("BFName")->setText("/srv/backups");
    dialog.findChild<QTimeEdit*>("DT")->setTime(QTime(2, 30));
    dialog.findChild<QPushButton*>("Button2")->click();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Nothing listens on the service's port: the restart fails, the settings stay saved.
    QStringList texts = Contents(responder);
    QCOMPARE(texts.size(), 2);
    QVERIFY(texts[0].startsWith("Error while rebooting Kestro Service!\n"));
    QCOMPARE(texts[1], QString("The settings were saved successfully, but the Kestro Service has to be rebooted "
                               "manually!"));
    // The failed restart does not undo the save: the dialog is accepted, the flag is cleared and
    // the file holds the new values.
    QVERIFY(!form.SettingsModified());
    TVaskKestroSettingsHelper file;
    QCOMPARE(int(file.DBBackupDays()), written);
    QCOMPARE(file.DBBackupDirectory(), std::string("/srv/backups"));
    QCOMPARE(FormatDateTime("hh:nn:ss", file.DBBackupTime()), std::string("02:30:00"));
  }

  void TheScheduleDialogRefusesAnIncompleteSchedule() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    form.Settings().SetDBBackupDirectory("");
    {
      TAutoBackupForm dialog(form);
      dialog.show();
      // The first attempt still has no directory. The second has one but no day, so each click
      // meets a different refusal, and the expected texts are in that order.
      dialog.findChild<QPushButton*>("Button2")->click();
      dialog.findChild<QLineEdit*>("BFName")->setText("/srv/backups");
      for (const char* box : {"ABKMon", "ABKTue", "ABKWed", "ABKThu", "ABKFri", "ABKSat", "ABKSun"})
        dialog.findChild<QCheckBox*>(box)->setChecked(false);
      dialog.findChild<QPushButton*>("Button2")->click();
      QVERIFY(dialog.isVisible());
      // Leaves through Cancel, so that the last check also covers the changes made in the dialog
      // and then dropped.
      dialog.findChild<QPushButton*>("btnCancel")->click();
    }
    QCOMPARE(Contents(responder),
             (QStringList{"Backup directory not specified", "At least one day should be specified"}));
    // The file has no backup entry, and a helper without one reports all seven days; the cleared
    // boxes would have given 0.
    QCOMPARE(int(TVaskKestroSettingsHelper().DBBackupDays()), 127);  // nothing stored
  }

  // Runs once, after the last test, when no dialog or form uses the panel's database any more.
  void cleanupTestCase() { ShutdownPanelDatabase(); }
};

// This variant creates the QApplication that the widgets need before the first test runs.
QTEST_MAIN(DatabaseMaintenanceQTest)
#include "DatabaseMaintenance.qtest.moc"
