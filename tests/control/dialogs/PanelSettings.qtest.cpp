// The settings dialogs: the controller colours and the service settings (with the web server's port and the
// super-user account), against a settings file of their own and fake services on loopback.
#include <QCheckBox>
#include <QColorDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

#include "FakeHttpServer.h"
#include "Forms.Main.h"
#include "HttpClient.h"
#include "PanelDatabaseFixture.h"
#include "QtTestSupport.h"
#include "dialogs/AutoBackup.h"
#include "dialogs/ControllerSettings.h"
#include "dialogs/DBSettings.h"
#include "dialogs/ServiceSettings.h"
#include "maintenance/PanelDatabase.h"
#include "vask/Utils.h"

namespace {

// Collects the message texts in the order the responder saw them. Tests compare the whole list, so
// a missing, extra or reordered message fails them too.
QStringList Contents(const TDialogResponder& responder) {
  QStringList texts;
  for (const auto& s : responder.Seen) texts << s.content;
  return texts;
}

// Answers the next colour dialog: picks color, or cancels when it is invalid.
void AnswerColorDialog(QColor color) {
  // Must be called before the click that opens the dialog. The click does not return while the
  // modal dialog is up, so the zero timer is queued first and fires inside the dialog's own event
  // loop, where the dialog is already the active modal widget.
  QTimer::singleShot(0, [color] {
    auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog != nullptr);
    if (!color.isValid()) return dialog->reject();
    dialog->setCurrentColor(color);
    dialog->accept();
  });
}

}  // namespace

// The tests share one data folder, one settings file and, when available, one database server; the
// fixture base supplies fFolder, fData, fServer and fDb. Each test first writes the files it
// needs, so nothing depends on what an earlier one left. After a save, results are read back
// through a new settings helper, a query or the raw bytes of the file, not from the dialog that
// wrote them.
class PanelSettingsQTest : public QObject, private TPanelDatabaseFixture {
  Q_OBJECT
 private:
  QTemporaryDir fCerts;

  // Replaces the whole settings file, so keys from an earlier test do not linger. The body goes
  // between the conf tags as it stands and must be well-formed XML. This has to run before a form
  // or settings helper that should see it is created.
  void WriteSettings(const QString& body) {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf>" + body + "</conf>\n").toUtf8());
  }
  static QString Colors(const QString& attributes) {
    return "<controllers><Vintor><alarms><colors " + attributes + "/></alarms></Vintor></controllers>";
  }
  static QString Port(quint16 port) { return QStringLiteral("<httpServer port=\"%1\"/>").arg(port); }
  QString CertFolder() const { return fCerts.path() + "/cert"; }

  QString WebConfig() const { return fData.path() + "/httpd.conf"; }
  // The password is a parameter so that a test can write a wrong one while the other values stay
  // right. All four values go into a single arg call, which substitutes them in one pass: a
  // percent sign followed by a digit inside a value is not taken for a placeholder.
  QString Database(const QString& password) const {
    return QString("<database address=\"%1\" user=\"%2\" pass=\"%3\" path=\"%4\"/>")
        .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User), password,
             QString::fromStdString(fDb->Path()));
  }
  QString WebServer() const { return QString("<webServer configFile=\"%1\"/>").arg(WebConfig()); }
  void WriteWebConfig(const QByteArray& content) {
    QFile f(WebConfig());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
  }
  // A file that cannot be opened gives a marker instead of an empty array, so a comparison can
  // tell it from a file that exists and is empty.
  QByteArray WebConfigContent() const {
    QFile f(WebConfig());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // Connects with the fixture's own values, whatever the settings file says, so the helpers below
  // can prepare and check rows even when a test wrote a wrong password to the file.
  TPanelConnectionParams Params() const {
    return {fServer->Host, fServer->User, fServer->Password, fDb->Path(), fFolder.toStdString()};
  }
  void Exec(const std::string& sql) const { ExecStatements(Params(), {sql}); }
  std::string Value(const std::string& sql) const { return QueryValue(Params(), sql); }
  // The service settings dialog opened on the settings file as given, saved after change(dialog); the fake
  // service must hear the restart.
  QStringList SaveServiceSettings(const QString& settingsBody, const std::function<void(QDialog&)>& change,
                                  const std::function<void()>& afterOpen = {}) {
    // The fake service comes first because its port, known once it is listening, has to be in the
    // settings file before the form reads it. That is how the restart request sent by the save
    // ends up here.
    TFakeHttpServer service(CertFolder(), TVaskKestroSettings::SSLCertPassword);
    // The fake service's port joins an httpServer element of the body.
    const QString httpServer = QStringLiteral("<httpServer port=\"%1\" ").arg(service.Port());
    // A body with its own httpServer element gets the port as a further attribute, so that one
    // element holds both: altPort="0" becomes port="N" altPort="0". Otherwise a separate element
    // is appended. The copy is needed because replace changes the string in place.
    WriteSettings(settingsBody.contains("<httpServer ") ? QString(settingsBody).replace("<httpServer ", httpServer)
                                                        : settingsBody + Port(service.Port()));
    // The responder stands before the form and the dialog because opening the dialog can already
    // raise messages, such as the one for an unreachable database. Those come first in the
    // returned list, ahead of the save's own.
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TVaskKestroFormServiceSettings dialog(form);
    dialog.show();
    // Runs after the dialog has read its values and before they are edited. A test can change the
    // database behind the dialog's back here and later see whether the save overwrote that change.
    if (afterOpen) afterOpen();
    // A check that fails inside change leaves only that function; the save below still runs and
    // the test goes on to its own comparisons.
    change(dialog);
    dialog.findChild<QPushButton*>("btnSave")->click();
    // Failures are reported as an extra entry behind the real messages, so the caller's comparison
    // fails and prints both. The request list must match exactly: a second request, or a different
    // one, also counts as no restart.
    if (dialog.result() != QDialog::Accepted) return Contents(responder) << "<still open>";
    if (service.Requests != QStringList{"TRACE /reboot"}) return Contents(responder) << "<no restart>";
    return Contents(responder);
  }

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    testsupport::MakeTestCertificates(CertFolder().toStdString(), TVaskKestroSettings::SSLCertPassword);
    // May leave fServer null when no test server can be had. Tests that use the database check for
    // that and skip themselves with the reason; the others still run.
    testsupport::StartServerWithDatabase(fServer, fDb);
  }
  void cleanupTestCase() { ShutdownPanelDatabase(); }

  // Colours are 0x00BBGGRR integers; state 2 ("no colour" by default) is shown, never changed, and survives.
  void TheControllerColoursAreStoredAsTheFileKeepsThem_data() {
    // An empty string in the first column means the file gets no colors element at all, so the
    // form has to fall back on its defaults. The second column is what the form must then hold for
    // state 2.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("state2");
    QTest::newRow("defaults") << QString() << int(TVaskKestroSettings::NoColor);
    // 255 is 0x0000FF, which is pure red in this layout because red sits in the lowest byte.
    QTest::newRow("state 2 coloured in the file") << "state2=\"255\" state5=\"536870911\"" << 255;
  }
  void TheControllerColoursAreStoredAsTheFileKeepsThem() {
    QFETCH(QString, stored);
    QFETCH(int, state2);
    TFakeHttpServer service(CertFolder(), TVaskKestroSettings::SSLCertPassword);
    WriteSettings(Port(service.Port()) + (stored.isEmpty() ? QString() : Colors(stored)));
    TDialogResponder responder;
    TVaskKestroFormMain form;
    // Set beforehand so that the check after the save proves the save cleared the flag, rather
    // than finding it false from the start.
    form.SetSettingsModified(true);
    const std::vector<int> before = form.Settings().VintorAlarmColors();
    QCOMPARE(before[2], state2);
    TVaskKestroFormControllerSettings dialog(form);
    dialog.show();
    QVERIFY(!dialog.findChild<TColorPanel*>("pState2")->isEnabled());
    QCOMPARE(dialog.findChild<TColorPanel*>("pState1")->Value(), before[1]);

    // The three channels differ so that a swapped byte order shows: blue 0x56 goes to the top,
    // green 0x34 to the middle and red 0x12 to the bottom, giving the 0x563412 expected below.
    AnswerColorDialog(QColor(0x12, 0x34, 0x56));  // red 0x12, green 0x34, blue 0x56
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState0"), Qt::LeftButton);
    AnswerColorDialog(QColor());  // cancelled: unchanged
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState1"), Qt::LeftButton);
    AnswerColorDialog(Qt::white);
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState6"), Qt::LeftButton);
    // No answer is queued before this click, unlike the others, because the disabled panel must
    // not react to it.
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState2"), Qt::LeftButton);  // disabled: no dialog opens
    dialog.findChild<QPushButton*>("btnSave")->click();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(service.Requests, QStringList{"TRACE /reloadcontrolersettings"});
    QCOMPARE(Contents(responder), QStringList{"Success"});
    QVERIFY(!form.SettingsModified());
    // Starting from the colours read before the edits makes the final comparison cover the
    // untouched states as well: state 1 with its cancelled dialog, the disabled state 2 and the
    // rest. Only entries 0 and 6 may differ.
    std::vector<int> expected = before;
    expected[0] = 0x563412;
    expected[6] = 0xFFFFFF;
    // A new helper reads the file again, so the comparison sees what was stored and not what the
    // form holds in memory.
    TVaskKestroSettingsHelper file;
    QCOMPARE(file.VintorAlarmColors(), expected);
  }

  void TheControllerColoursAreSavedWhenTheServiceIsNotReached() {
    // With nothing answering on this port the reload request fails, while writing the settings
    // file is unaffected. The test separates the two outcomes.
    const quint16 closed = ClosedPort();
    WriteSettings(Port(closed));
    TDialogResponder responder;
    TVaskKestroFormMain form;
    {
      TVaskKestroFormControllerSettings dialog(form);
      dialog.show();
      AnswerColorDialog(QColor(1, 2, 3));
      QTest::mouseClick(dialog.findChild<TColorPanel*>("pState3"), Qt::LeftButton);
      dialog.findChild<QPushButton*>("btnCancel")->click();
    }
    // Cancelling has to leave both places alone. This line checks the file; the second dialog,
    // opened on the same form, then shows that the picked colour did not stay in the form's
    // settings either.
    QCOMPARE(TVaskKestroSettingsHelper().VintorAlarmColors(), TVaskKestroSettings::DefaultVintorAlarmColors());
    TVaskKestroFormControllerSettings dialog(form);
    dialog.show();
    QCOMPARE(dialog.findChild<TColorPanel*>("pState3")->Value(), TVaskKestroSettings::DefaultVintorAlarmColors()[3]);
    AnswerColorDialog(QColor(1, 2, 3));
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState3"), Qt::LeftButton);
    dialog.findChild<QPushButton*>("btnSave")->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QStringList texts = Contents(responder);
    QCOMPARE(texts.size(), 2);
    // Only the start is compared, since the reason for the failed connection follows on the next
    // line of the message and can vary.
    QVERIFY(texts[0].startsWith("Error while rebooting Kestro Service!\n"));
    QCOMPARE(texts[1], QString("The settings were saved successfully, but the Kestro Service has to be rebooted "
                               "manually!"));
    // QColor(1, 2, 3) is stored with blue 3 on top, green 2 in the middle and red 1 at the bottom:
    // 0x030201.
    QCOMPARE(TVaskKestroSettingsHelper().VintorAlarmColors()[3], 0x030201);
  }

  // Every Listen line gets the port with its address and arguments kept; the rest of the file, line endings
  // included, stays byte for byte; the file is not written when the port did not change.
  void TheWebServerPortIsRewrittenInPlace_data() {
    QTest::addColumn<QByteArray>("before");
    // The port the field must display when the dialog opens, which is checked before the new one
    // is set.
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("messages");
    const QStringList restart{"You must restart your computer before the new setting will take effect.", "Success"};
    // The commented-out Listen 80 must neither be rewritten nor be taken for the current port. The
    // bracketed IPv6 address has colons of its own, so only the part behind the last one may
    // change. The last line has no line end and must not gain one.
    QTest::newRow("CR LF, address, ServerName")
        << QByteArray(
               "# Listen 80\r\nListen 8181\r\nListen 127.0.0.1:8181 http\r\nListen [::1]:8181\r\n"
               "ServerName localhost:8181\r\nListen 8181\r\nDocumentRoot \"/srv/www\"")
        << 8181 << 9090
        << QByteArray(
               "# Listen 80\r\nListen 9090\r\nListen 127.0.0.1:9090 http\r\nListen [::1]:9090\r\n"
               "ServerName localhost:9090\r\nListen 9090\r\nDocumentRoot \"/srv/www\"")
        << restart;
    // The current port must be found behind an address, since the first Listen line has one, and
    // behind a tab as well as a space. The empty line between the two stays.
    QTest::newRow("LF, no ServerName, address first")
        << QByteArray("ServerRoot /srv\nListen 10.0.0.5:8282\n\nListen\t8282\n") << 8282 << 8383
        << QByteArray("ServerRoot /srv\nListen 10.0.0.5:8383\n\nListen\t8383\n") << restart;
    // The new port is three digits shorter than the old one, so the text behind it moves up; each
    // line must still keep its own ending, CR LF for the first and LF for the last.
    QTest::newRow("mixed endings kept") << QByteArray("Listen 8181\r\nUser www\nListen 8181\n") << 8181 << 1
                                        << QByteArray("Listen 1\r\nUser www\nListen 1\n") << restart;
    // With the same port there is no request to restart the computer, only the final success
    // message.
    QTest::newRow("port unchanged") << QByteArray("Listen 8282\r\n") << 8282 << 8282 << QByteArray("Listen 8282\r\n")
                                    << QStringList{"Success"};
    // The failed port update is reported, yet the other settings are still saved and the service
    // restarted, which is why "Success" follows the error.
    QTest::newRow("no Listen line: nothing to update")
        << QByteArray("ServerName localhost:8181\r\n") << 8181 << 9090 << QByteArray("ServerName localhost:8181\r\n")
        << QStringList{"Error while saving web application settings! " + WebConfig() + " holds no \"Listen\" line.",
                       "Success"};
  }
  void TheWebServerPortIsRewrittenInPlace() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    QFETCH(QByteArray, before);
    QFETCH(int, shown);
    QFETCH(int, port);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, messages);
    WriteWebConfig(before);
    // The file's time is set back a minute so that a rewrite would show in it, even one with
    // identical content or on a file system with coarse time stamps.
    const QDateTime written = QDateTime::currentDateTime().addSecs(-60);
    {
      QFile f(WebConfig());
      // Setting the time needs an open file, and ReadWrite opens it without truncating the
      // content. The block closes it before the dialog gets to read it.
      QVERIFY(f.open(QIODevice::ReadWrite) && f.setFileTime(written, QFileDevice::FileModificationTime));
    }
    const QStringList seen =
        SaveServiceSettings(Database(QString::fromStdString(fServer->Password)) + WebServer(), [&](QDialog& dialog) {
          auto* field = dialog.findChild<QSpinBox*>("editApachePort");
          QVERIFY(field->isEnabled());
          QCOMPARE(field->value(), shown);
          field->setValue(port);
        });
    QCOMPARE(seen, messages);
    QCOMPARE(WebConfigContent(), after);
    // Identical bytes alone would not prove that nothing was written; the unchanged time does.
    // This covers the unchanged port and the file without a Listen line.
    if (before == after) QCOMPARE(QFileInfo(WebConfig()).lastModified(), written);
  }

  void AMissingWebServerFileDisablesItsPort() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    // Removes the file an earlier test may have left. The result is ignored because the file may
    // well not exist.
    QFile::remove(WebConfig());
    const QStringList seen =
        SaveServiceSettings(Database(QString::fromStdString(fServer->Password)) + WebServer(), [](QDialog& dialog) {
          QVERIFY(!dialog.findChild<QSpinBox*>("editApachePort")->isEnabled());
          QVERIFY(!dialog.findChild<QLabel*>("labelApachePort")->isEnabled());
        });
    // The first message comes from opening the dialog, the second from the save. The extra
    // parentheses keep the macro from splitting the list at its comma.
    QCOMPARE(seen, (QStringList{"Web application settings not found", "Success"}));
    QVERIFY(!QFile::exists(WebConfig()));
  }

  // The super user's row is written only for a changed e-mail or a typed password, with the values bound.
  void TheSuperUserIsWrittenOnlyWhenAsked_data() {
    QTest::addColumn<QString>("mail");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("storedMail");
    QTest::addColumn<QString>("storedPassword");
    // Finding this address after the save means the e-mail was left alone; finding another one
    // means it was written.
    const QString other = "someone.else@example.com";  // written into the row after the dialog read it
    // The hash is compared in lower case, the form the row must hold.
    const QString hash = QString::fromStdString(SHA512Hex("n3w Pa$$'")).toLower();
    QTest::newRow("nothing changed: no update") << "admin@example.com"
                                                << "" << other << "old";
    // The typed text differs from the shown one only in its capitals, yet it counts as a change.
    // The lower-case address replaces the one put in behind the dialog's back, which proves an
    // update took place.
    QTest::newRow("capitals of the same address") << "Admin@Example.com"
                                                  << ""
                                                  << "admin@example.com"
                                                  << "old";
    QTest::newRow("quote, capitals, dotted I") << "O'Brien.İI@Example.COM"
                                               << ""
                                               << "o'brien.İi@example.com"
                                               << "old";
    // The e-mail must keep the value put in behind the dialog's back: a new password alone does
    // not write back the address the dialog had read.
    QTest::newRow("password only") << "admin@example.com"
                                   << "n3w Pa$$'" << other << hash;
    QTest::newRow("both") << "ROOT@example.com"
                          << "n3w Pa$$'"
                          << "root@example.com" << hash;
  }
  void TheSuperUserIsWrittenOnlyWhenAsked() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    QFETCH(QString, mail);
    QFETCH(QString, password);
    QFETCH(QString, storedMail);
    QFETCH(QString, storedPassword);
    // Every row of data starts from the same account, because the previous one may have changed
    // both columns.
    Exec("update t_users set f_email = 'admin@example.com', f_password = 'old' where id = 0");
    WriteWebConfig("Listen 8181\n");
    const QStringList seen = SaveServiceSettings(
        Database(QString::fromStdString(fServer->Password)) + WebServer(),
        [&](QDialog& dialog) {
          QVERIFY(dialog.findChild<QLineEdit*>("editSUMail")->isEnabled());
          QCOMPARE(dialog.findChild<QLineEdit*>("editSUMail")->text(), QString("admin@example.com"));
          // The password field opens empty although the row has a password, so an empty field on
          // saving means no change.
          QCOMPARE(dialog.findChild<QLineEdit*>("editSUPassword")->text(), QString());
          dialog.findChild<QLineEdit*>("editSUMail")->setText(mail);
          dialog.findChild<QLineEdit*>("editSUPassword")->setText(password);
        },
        [&] { Exec("update t_users set f_email = 'someone.else@example.com' where id = 0"); });
    QCOMPARE(seen, QStringList{"Success"});
    QCOMPARE(QString::fromStdString(Value("select f_email from t_users where id = 0")), storedMail);
    QCOMPARE(QString::fromStdString(Value("select f_password from t_users where id = 0")), storedPassword);
    // A SHA-512 digest has 512 bits, four to a hex digit, hence 128 digits. This checks the
    // expected value itself, so a helper returning something else cannot pass merely by matching
    // on both sides.
    if (storedPassword != "old") QVERIFY(QRegularExpression("^[0-9a-f]{128}$").match(storedPassword).hasMatch());
  }

  // With the database unreachable the super user cannot be edited, but the settings that point at the right
  // database still save.
  void WrongDatabaseSettingsCanBeCorrected() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    WriteWebConfig("Listen 8181\n");
    const QStringList seen = SaveServiceSettings(Database("wrong") + WebServer(), [&](QDialog& dialog) {
      QVERIFY(!dialog.findChild<QLineEdit*>("editSUMail")->isEnabled());
      QVERIFY(!dialog.findChild<QLineEdit*>("editSUPassword")->isEnabled());
      // Only the password is corrected, and in the same dialog that failed to connect: the save
      // must use the newly typed values, not the ones it was opened with.
      dialog.findChild<QLineEdit*>("editDBPass")->setText(QString::fromStdString(fServer->Password));
    });
    QCOMPARE(seen, (QStringList{"Could not connect to the database", "Success"}));
    QCOMPARE(TVaskKestroSettingsHelper().DBPass(), fServer->Password);
  }

  // Every edited field reaches its setting; a value beyond a field's range is shown as its bound and kept as
  // the file has it unless the field is edited.
  void TheServiceSettingsAreStored() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    WriteWebConfig("Listen 8181\n");
    // The fake service picks its port at run time, so the shown value is carried out of the lambda
    // and compared with the file after the save.
    quint16 https = 0;
    const QStringList seen =
        SaveServiceSettings(Database(QString::fromStdString(fServer->Password)) + WebServer() +
                                "<dataCollector><timeouts connect=\"70000\" read=\"1000\"/></dataCollector>"
                                "<report maxQueryRowCount=\"10\"/>",
                            [&](QDialog& dialog) {
                              QVERIFY(!dialog.findChild<QSpinBox*>("editHTTPPort")->isEnabled());
                              https = static_cast<quint16>(dialog.findChild<QSpinBox*>("editHTTPPort")->value());
                              // The file has 70000, above the field's upper bound, and 10 for the
                              // row count below, under its lower bound of 1000. The fields show
                              // the bounds, but as neither is edited, the file must still hold
                              // 70000 and 10 afterwards.
                              QCOMPARE(dialog.findChild<QSpinBox*>("editDCTimeoutConn")->value(), 65500);
                              QCOMPARE(dialog.findChild<QSpinBox*>("editRecordsCountBuffer")->value(), 1000);
                              // This field is edited, so its bound does count: the spin box cuts
                              // 70000 down to 65500, and that is what gets stored.
                              dialog.findChild<QSpinBox*>("editHTTPAltPort")->setValue(70000);
                              dialog.findChild<QLineEdit*>("editFileExportPath")->setText("/srv/exports");
                              dialog.findChild<QCheckBox*>("cbSimultaneousReports")->setChecked(true);
                            });
    QCOMPARE(seen, QStringList{"Success"});
    TVaskKestroSettingsHelper file;
    QCOMPARE(file.ServerDefaultPort(), https);
    QCOMPARE(int(file.ServerSecondaryPort()), 65500);
    QCOMPARE(file.FileExportPath(), std::string("/srv/exports"));
    QCOMPARE(int(file.DataCollectorTimeoutConn()), 70000);
    QCOMPARE(int(file.DataCollectorTimeoutRead()), 1000);
    QCOMPARE(int(file.ReportMaxQueryRowCount()), 10);
    QVERIFY(file.SimultaneousReports());
  }

  // Saved without edits, the file keeps what the dialog could not show: the switched-off plain-HTTP port (0)
  // and values above the fields' ranges. The restart request goes to the port the file names.
  void SavingWithoutEditsKeepsTheFilesValues() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    WriteWebConfig("Listen 8181\n");
    const QStringList seen =
        SaveServiceSettings(Database(QString::fromStdString(fServer->Password)) + WebServer() +
                                "<httpServer altPort=\"0\"/><dataCollector><timeouts connect=\"70000\" "
                                "read=\"99999\"/></dataCollector><report maxQueryRowCount=\"100000\"/>",
                            [&](QDialog& dialog) {
                              auto* alt = dialog.findChild<QSpinBox*>("editHTTPAltPort");
                              // Zero is a value of its own here, displayed as "off" and not raised
                              // to the lowest usable port.
                              QCOMPARE(alt->value(), 0);
                              QCOMPARE(alt->text(), QString("off"));
                              QCOMPARE(dialog.findChild<QSpinBox*>("editDCTimeoutRead")->value(), 65500);
                            });
    QCOMPARE(seen, QStringList{"Success"});
    TVaskKestroSettingsHelper file;
    QCOMPARE(int(file.ServerSecondaryPort()), 0);
    QCOMPARE(int(file.DataCollectorTimeoutConn()), 70000);
    QCOMPARE(int(file.DataCollectorTimeoutRead()), 99999);
    QCOMPARE(int(file.ReportMaxQueryRowCount()), 100000);
  }

  // A number typed outside a field's range becomes the nearer bound when the field is left; a text that is no
  // number, the lower bound.
  void TypedNumbersGoToTheNearerBound_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("shown");
    QTest::newRow("port above the range") << "editHTTPAltPort"
                                          << "70000" << 65500;
    QTest::newRow("port 0: off") << "editHTTPAltPort"
                                 << "0" << 0;
    QTest::newRow("port far above") << "editApachePort"
                                    << "123456789" << 65500;
    QTest::newRow("connect time-out below") << "editDCTimeoutConn"
                                            << "200" << 500;
    QTest::newRow("read time-out above") << "editDCTimeoutRead"
                                         << "99999" << 65500;
    // Nothing is typed after the field has been cleared, so it is left empty and falls back to its
    // lower bound.
    QTest::newRow("buffer emptied") << "editRecordsCountBuffer"
                                    << "" << 1000;
    QTest::newRow("in range") << "editRecordsCountBuffer"
                              << "4321" << 4321;
  }
  void TypedNumbersGoToTheNearerBound() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(int, shown);
    // Nothing is saved in this test, so no service has to answer.
    WriteSettings(Port(ClosedPort()));
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TVaskKestroFormServiceSettings dialog(form);
    dialog.show();
    auto* box = dialog.findChild<QSpinBox*>(field);
    QVERIFY(box != nullptr);
    box->setEnabled(true);  // the web server's port is disabled without its configuration file
    box->setFocus();
    box->selectAll();
    // The old number is deleted first; otherwise the typed digits could be added to it.
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, typed);
    // The event is sent straight to the field, so the correction on leaving it does not depend on
    // the test window being active on the desktop.
    QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(box, &leave);
    QCOMPARE(box->value(), shown);
  }

  // Cancel writes nothing, also after a save that failed (the settings file cannot be replaced): neither
  // then nor when the panel closes.
  void CancelAfterAFailedSaveWritesNothing_data() {
    QTest::addColumn<QString>("kind");
    // The button's object name is part of the data because the backup schedule's save button is
    // named differently from the others.
    QTest::addColumn<QString>("saveButton");
    QTest::newRow("service settings") << "services"
                                      << "btnSave";
    QTest::newRow("controller settings") << "controllers"
                                         << "btnSave";
    QTest::newRow("database connection") << "database"
                                         << "btnSave";
    QTest::newRow("backup schedule") << "schedule"
                                     << "Button2";
  }
  void CancelAfterAFailedSaveWritesNothing() {
    QFETCH(QString, kind);
    QFETCH(QString, saveButton);
    if (kind == "database" && !fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    const QString file = fFolder + "Korvane.xml";
    QString error;
    if (QFileInfo(file).isDir()) QVERIFY(QDir(file).removeRecursively());  // left by a failed run
    WriteSettings(Port(ClosedPort()) + "<report fileExportPath=\"/srv/before\"/>");
    // The same object is opened three times: to read the starting content, to put it back and to
    // read the end result. It has to be closed in between.
    QFile original(file);
    QByteArray before;
    {
      TDialogResponder responder;
      TVaskKestroFormMain form;  // adds the debug keys to the file
      QVERIFY(original.open(QIODevice::ReadOnly));
      // Read only after the form exists, since creating it changes the file; an earlier copy would
      // differ from the end result even with nothing saved.
      before = original.readAll();
      original.close();
      // Declared after the form, so it is destroyed before the form it refers to.
      std::unique_ptr<QDialog> dialog;
      if (kind == "controllers") {
        dialog = std::make_unique<TVaskKestroFormControllerSettings>(form);
        dialog->show();
        AnswerColorDialog(QColor(1, 2, 3));
        QTest::mouseClick(dialog->findChild<TColorPanel*>("pState3"), Qt::LeftButton);
      } else if (kind == "services") {
        dialog = std::make_unique<TVaskKestroFormServiceSettings>(form);
        dialog->show();
        dialog->findChild<QSpinBox*>("editHTTPAltPort")->setValue(9000);
        dialog->findChild<QLineEdit*>("editFileExportPath")->setText("/srv/cancelled");
      } else if (kind == "database") {
        dialog = std::make_unique<TDBSettingsForm>(form);
        dialog->show();
        // These values do connect, so the save gets past the database and fails on the settings
        // file alone.
        dialog->findChild<QLineEdit*>("editDBAddress")->setText(QString::fromStdString(fServer->Host));
        dialog->findChild<QLineEdit*>("editDBUser")->setText(QString::fromStdString(fServer->User));
        dialog->findChild<QLineEdit*>("editDBPass")->setText(QString::fromStdString(fServer->Password));
        dialog->findChild<QLineEdit*>("editDBPath")->setText(QString::fromStdString(fDb->Path()));
      } else {
        dialog = std::make_unique<TAutoBackupForm>(form);
        dialog->show();
        dialog->findChild<QLineEdit*>("BFName")->setText("/srv/cancelled");
      }
      // A folder in the file's place: the save cannot replace it.
      QVERIFY(QFile::remove(file));
      // The subfolder keeps the folder from being empty, so it cannot be removed or replaced like
      // a plain file.
      QVERIFY(QDir().mkpath(file + "/held"));
      dialog->findChild<QPushButton*>(saveButton)->click();
      // A failed save must leave the dialog open with its edits, so that the user can try again or
      // cancel.
      QVERIFY(dialog->isVisible());
      const QStringList texts = Contents(responder);
      QVERIFY2(!texts.isEmpty() && texts.last().contains("Korvane.xml"), qPrintable(texts.join('|')));
      error = texts.last();
      dialog->findChild<QPushButton*>("btnCancel")->click();
      QVERIFY(!dialog->isVisible());
      // The order matters: the folder has to go before the file can be created again, and the old
      // content must be back before the form is destroyed. From then on the file can be written
      // normally, so a cancelled edit still held by the form would reach it and show in the final
      // comparison.
      QVERIFY(QDir(file).removeRecursively());
      QVERIFY(original.open(QIODevice::WriteOnly));
      original.write(before);
      original.close();
    }  // the panel closes: its settings are saved on the way out
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(QString(original.readAll()), QString(before));
    // The settings dialogs give the reason on a line of its own.
    if (kind == "services" || kind == "controllers")
      QVERIFY2(error.startsWith("Error while saving settings!\n"), qPrintable(error));
  }
};

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PanelSettingsQTest)
#include "PanelSettings.qtest.moc"
