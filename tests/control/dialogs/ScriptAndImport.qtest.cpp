// The SQL script editor and the import of readings against a Firebird server on loopback, and the data-log
// upload to a fake service.
#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <filesystem>
#include <memory>
#include <optional>

#include "FakeHttpServer.h"
#include "Forms.Main.h"
#include "HttpClient.h"
#include "PanelDatabaseFixture.h"
#include "QtTestSupport.h"
#include "dialogs/ImportSensorsData.h"
#include "dialogs/ScriptExecutive.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"
#include "vask/Classes.Settings.h"
#include "widgets/RunProgress.h"

namespace {

// Returns only the content text of the dialogs, in the order they were shown; the instruction line
// is left out, so tests that need it read Seen directly.
QStringList Contents(const TDialogResponder& responder) {
  QStringList texts;
  for (const auto& s : responder.Seen) texts << s.content;
  return texts;
}

// QVERIFY leaves only this helper when the file can't be opened: the test is marked as failed, yet
// its caller goes on. The bytes go out untranslated, and f closes on return, so the file is
// complete before anything reads it.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The text as the export writes its scripts: UTF-16 little-endian after the byte-order mark, lines ending in
// CR LF.
QByteArray Utf16Script(const QStringList& lines) {
  // The length is given because these two bytes are the byte-order mark, low byte first.
  QByteArray bytes("\xFF\xFE", 2);
  for (const QString& line : lines) {
    const QString text = line + "\r\n";
    // Writes UTF-16 code units one at a time, low byte before high byte: the degree sign, U+00B0,
    // becomes B0 00 and the letter A becomes 41 00. A character outside the basic plane is two
    // units and needs no case of its own.
    for (QChar c : text)
      bytes.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
  }
  return bytes;
}

// Switches the C library and Qt to German (decimal comma, dates "13.12.26") while it lives; the locale is made
// in a folder of its own when the machine has none installed.
class TGermanLocale {
 public:
  // The string that setlocale returns may be overwritten by a later call, so it is copied into
  // fOld before the first change. If de_DE.UTF-8 can't be set, localedef builds it in fFolder
  // under that same name, LOCPATH points the C library there, and only then is setlocale tried
  // again. Without localedef the second try fails too and fActive stays false, while Qt's default
  // locale still turns German. A test must therefore ask Active() before it relies on the C
  // library.
  TGermanLocale() {
    fOldQt = QLocale();
    fOld = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
      QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", fFolder.path() + "/de_DE.UTF-8"});
      qputenv("LOCPATH", fFolder.path().toUtf8());
      fActive = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    } else {
      fActive = true;
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  // Runs on scope exit as well when a failed check returns early from the test, so later tests
  // don't inherit the decimal comma. fFolder is a member and outlives this body, so a locale built
  // there still exists while the old one is put back.
  ~TGermanLocale() {
    std::setlocale(LC_ALL, fOld.c_str());
    qunsetenv("LOCPATH");
    QLocale::setDefault(fOldQt);
  }
  bool Active() const { return fActive; }

 private:
  QTemporaryDir fFolder;
  std::string fOld;
  QLocale fOldQt;
  bool fActive = false;
};

// The 17 columns are in the order of the VALUES list in ExportedReading; a change to one needs the
// same change in the other.
constexpr const char* ExportColumns =
    R"("ID", "F_ITEM_ID", "F_SEQ", "F_VALUE", "F_VALUE_BIN", "F_UNIT", "F_MULTIPLIER", "F_OFFSET", )"
    R"("F_PULSE_WIDTH", "F_CONTROL", "F_ALARM", "F_ALARM_STATE", "F_MIN", "F_MAX", "F_HYS", "F_TS", "F_LOG_TYPE")";

// Reading n of the export script: every kind of value it writes.
QString ExportedReading(int n) {
  // The test for 7 comes first, so 21 gives the quoted text and not NULL. Reading 1 gives '0.1', 3
  // gives NULL and 7 gives the text with a doubled quote, the SQL form of a single one.
  const QString text = n % 7 == 0   ? "'it''s °C'"
                       : n % 3 == 0 ? "NULL"
                                    : QStringLiteral("'%1.%2'").arg(n / 10).arg(n % 10);
  // Successive arg calls fill the lowest marker left, so their order must follow the numbers;
  // neither the column list nor the text holds a percent sign that could be taken for one. Reading
  // 1000 gets day 1 + 1000 % 28 = 21, hour 16, minute 40 and milliseconds 000: '21.12.2026
  // 16:40:07.000', with log type 0. The day stays within 1 to 28.
  return QStringLiteral(
             "INSERT INTO t_items_data (%1) VALUES (%2, 1, NULL, %3, NULL, 'C', '1', '-0.5', NULL, NULL, "
             "'0', '0', '-10', '50', '0.5', '%4.12.2026 %5:%6:07.%7', %8);")
      .arg(ExportColumns)
      .arg(n)
      .arg(text)
      .arg(1 + n % 28, 2, 10, QChar('0'))
      .arg(n % 24, 2, 10, QChar('0'))
      .arg(n % 60, 2, 10, QChar('0'))
      .arg(n % 1000, 3, 10, QChar('0'))
      .arg(n % 2);
}

// What the database answers for reading n, as "f_value|f_offset|f_ts|f_log_type".
std::string StoredReading(int n) {
  // The cases and their order mirror ExportedReading, with the doubled quote stored as one and
  // NULL shown as "<null>", the word the test's query puts in its place.
  const std::string value = n % 7 == 0   ? "it's °C"
                            : n % 3 == 0 ? "<null>"
                                         : std::to_string(n / 10) + "." + std::to_string(n % 10);
  // The server prints four fraction digits where the script gives three, hence the 0 after %03d.
  // Reading 1 becomes "0.1|-0.5|2026-12-02 01:01:07.0010|1". Only integers are formatted, so the
  // text is the same while the German locale is set.
  char ts[40];
  std::snprintf(ts, sizeof ts, "2026-12-%02d %02d:%02d:07.%03d0", 1 + n % 28, n % 24, n % 60, n % 1000);
  return value + "|-0.5|" + ts + "|" + std::to_string(n % 2);
}

}  // namespace

// The tests share one server and one database. Controller 1 and item 1 are stored once and stay;
// readings are emptied before each test, so the counts and id lists describe that test alone. Item
// 999 has no row, which makes an insert that names it the standard failing statement here.
class ScriptAndImportQTest : public QObject, private TPanelDatabaseFixture {
  Q_OBJECT
 private:
  // Holds the certificate files under the prefix "cert", which the fake service is started with.
  QTemporaryDir fCerts;
  std::string fDbPath;  // the parent's in a child of RunTestInChild

  // An empty password stands for the server's own, so a wrong one must be passed as text. The path
  // comes from fDbPath and not from fDb, because a child process opens no fDb of its own.
  TPanelConnectionParams Params(const std::string& password = {}) const {
    return {fServer->Host, fServer->User, password.empty() ? fServer->Password : password, fDbPath,
            fFolder.toStdString()};
  }
  // Runs the current test function again in a child on this suite's server and database.
  int RunInChild() const {
    // The child finds the database through KORVANE_TEST_DB, which initTestCase reads back; the
    // server's host, user and password travel the same way.
    QProcessEnvironment env;
    env.insert("KORVANE_TEST_FB_SERVER", QString::fromStdString(fServer->Host));
    env.insert("KORVANE_TEST_FB_USER", QString::fromStdString(fServer->User));
    env.insert("KORVANE_TEST_FB_PASSWORD", QString::fromStdString(fServer->Password));
    env.insert("KORVANE_TEST_DB", QString::fromStdString(fDbPath));
    // QtTest selects a single data row by "function:tag", for example
    // "AScriptThatEndsItsTransactionNeverEndsThePanel:rollback". Without the tag the child would
    // run all the rows of the function, and a crash in one would fail the others.
    QString function = QTest::currentTestFunction();
    if (QTest::currentDataTag() != nullptr) function += QString(":") + QTest::currentDataTag();
    return RunTestInChild(function, env);
  }
  // Value and Exec are handed connection parameters, not the connection under test, so what they
  // see of a script is what it has committed.
  std::string Value(const std::string& sql) const { return QueryValue(Params(), sql); }
  void Exec(const std::string& sql) const { ExecStatements(Params(), {sql}); }
  std::string Count() const { return Value("select count(*) from t_items_data"); }
  // Must run before the main form is built if a test needs another port or password. The defaults
  // suit tests that send nothing to the service; an empty password means the server's own.
  void WriteSettings(quint16 port = 1, const QString& password = {}) {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The four strings are passed in one arg call, which replaces %2 to %5 together: a percent
    // sign inside a password or path is not taken for a marker.
    f.write(QString("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><httpServer port=\"%1\"/><database "
                    "address=\"%2\" user=\"%3\" pass=\"%4\" path=\"%5\"/></conf>\n")
                .arg(port)
                .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User),
                     password.isEmpty() ? QString::fromStdString(fServer->Password) : password,
                     QString::fromStdString(fDbPath))
                .toUtf8());
  }
  QString File(const QString& name) const { return fData.path() + "/" + name; }
  // The import dialog run on the file: the messages it showed.
  QStringList Import(const QString& file, TDialogResponder& responder,
                     const std::function<void(QDialog&)>& meanwhile = {}) {
    // The responder has to exist before the click, since the dialogs opened on the way are
    // answered by it while click() is still running. When click() returns, the import has ended.
    TVaskKestroFormMain form;
    TImportSensorsDataForm dialog(form);
    dialog.show();
    dialog.findChild<QLineEdit*>("DBEditEh1")->setText(file);
    // The timer can fire only if the import lets the event loop run, so a call of meanwhile is
    // itself a sign that the window is being served. It is called about every 5 ms, before the
    // progress shows too, and has to check for that itself.
    QTimer probe;
    if (meanwhile) {
      connect(&probe, &QTimer::timeout, this, [&] { meanwhile(dialog); });
      probe.start(5);
    }
    dialog.findChild<QPushButton*>("Button2")->click();
    probe.stop();
    // Holds all that this responder has seen, so a second Import with the same responder also
    // returns the messages of the first.
    return Contents(responder);
  }

 private slots:
  // The child of RunTestInChild takes over the parent's server and path and returns early: the
  // controller and the item are already stored, and a second insert of id 1 would collide. In the
  // parent fDbPath is set before Exec, which connects through it, and the controller goes in
  // before the item that refers to it. With no server to be had, the skip here skips the whole
  // suite.
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    testsupport::MakeTestCertificates(fCerts.path().toStdString() + "/cert", TVaskKestroSettings::SSLCertPassword);
    if (InTestChild()) {
      fServer = testsupport::TestServer();
      fDbPath = qEnvironmentVariable("KORVANE_TEST_DB").toStdString();
      return;
    }
    if (!testsupport::StartServerWithDatabase(fServer, fDb)) QSKIP(testsupport::NoTestServerReason().c_str());
    fDbPath = fDb->Path();
    Exec("insert into t_controllers (id) values (1)");
    Exec("insert into t_items (id, f_controller_id) values (1, 1)");
  }

  // Runs before each test function and each data row, in a child as well. It undoes a wrong
  // password or a service port left in the settings by the test before. A parent's check after its
  // child therefore sees what the child's test stored, not what came before it.
  void init() {
    WriteSettings();
    Exec("delete from t_items_data");
  }

  // Committed statement by statement: the first stays, the failing second is told, the third never runs.
  void TheEditorStopsAtTheFirstFailingStatement() {
    TDialogResponder responder;
    responder.ThenPress(100);  // "Yes, execute the script"
    responder.ThenPress(100);  // Yes
    auto editor = TScriptExecutiveForm::CreateAndInit(nullptr, Params());
    QVERIFY(editor != nullptr);
    editor->show();
    auto* text = editor->findChild<QPlainTextEdit*>("RichEdit1");
    const QString script =
        "insert into t_items_data (id, f_item_id, f_value) values (1, 1, 'first');\n"
        "insert into t_items_data (id, f_item_id, f_value) values (2, 999, 'no such item');\n"
        "insert into t_items_data (id, f_item_id, f_value) values (3, 1, 'third');\n";
    text->setPlainText(script);
    editor->findChild<QAction*>("ToolButton3")->trigger();

    QCOMPARE(Value("select list(f_value) from t_items_data"), std::string("first"));
    // Two answers were queued, but three dialogs appear: the task dialog, the yes/no question and
    // the error box for the second statement.
    QCOMPARE(responder.Seen.size(), 3);
    QCOMPARE(responder.Seen[0].instruction, QString("Are you sure you want to execute the script?"));
    QCOMPARE(responder.Seen[0].buttons, (QStringList{"Yes, execute the script", "Cancel"}));
    QCOMPARE(responder.Seen[2].instruction, QString("Error"));
    // The failing statement is quoted without its semicolon after the server's own text, which is
    // not compared because its wording belongs to the server.
    QVERIFY2(responder.Seen[2].content.endsWith(
                 "\n\ninsert into t_items_data (id, f_item_id, f_value) values (2, 999, 'no such item')"),
             qPrintable(responder.Seen[2].content));
    QCOMPARE(text->toPlainText(), script);  // to be corrected and run again

    // Corrected, the script runs whole.
    text->setPlainText("delete from t_items_data;\n" + script.mid(script.indexOf('\n') + 1).replace("999", "1"));
    // The run asks both questions again, so it needs two more answers.
    responder.ThenPress(100);
    responder.ThenPress(100);
    editor->findChild<QAction*>("ToolButton3")->trigger();
    QCOMPARE(Contents(responder).last(), QString("Script executed successfully"));
    // LIST promises no order of its own, so the rows are sorted in a derived table first. The
    // script lost its first line to the delete and had 999 replaced by 1, which leaves readings 2
    // and 3.
    QCOMPARE(Value("select list(f_value, ',') from (select f_value from t_items_data order by id)"),
             std::string("no such item,third"));
  }

  // A long statement held the editor, which ignored Close and Esc: Cancel (and Esc) end it at once and roll it
  // back, the statements before it stay committed, and the editor runs the next script on a new connection.
  void TheEditorsCancelEndsTheStatementRunning_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "button";
    QTest::newRow("Esc") << "esc";
  }
  // The block holds semicolons of its own, so the script switches the terminator to ^ around it;
  // otherwise it would be cut at the first one. The loop compares against cast('now' ...), which
  // is read afresh on each turn, and so lasts 60 seconds unless cancelled.
  void TheEditorsCancelEndsTheStatementRunning() {
    QFETCH(QString, how);
    Exec("delete from t_items_data");
    TDialogResponder responder;
    responder.ThenPress(100);
    responder.ThenPress(100);
    auto editor = TScriptExecutiveForm::CreateAndInit(nullptr, Params());
    QVERIFY(editor != nullptr);
    editor->show();
    auto* text = editor->findChild<QPlainTextEdit*>("RichEdit1");
    // The second statement stores a reading and then keeps the server busy for a minute.
    text->setPlainText(
        "insert into t_items_data (id, f_item_id, f_value) values (1, 1, 'kept');\n"
        "set term ^;\n"
        "execute block as declare t timestamp; begin\n"
        "  insert into t_items_data (id, f_item_id, f_value) values (2, 1, 'rolled back');\n"
        "  t = dateadd(60 second to cast('now' as timestamp));\n"
        "  while (cast('now' as timestamp) < t) do t = t;\n"
        "end^\n"
        "set term ;^\n");
    // The clock starts when the progress is first seen, not when the script is started.
    // cancelledAt stays at -1 until the cancel is sent, which makes it both the guard against a
    // second one and the proof that one was sent.
    QElapsedTimer running;
    qint64 cancelledAt = -1;
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
      auto* progress = editor->findChild<TRunProgress*>();
      if (!progress->isVisible()) return;
      if (!running.isValid()) running.start();
      // A full second is left for the first insert to be committed and the block to be under way;
      // a cancel before that could end the script with nothing kept.
      if (cancelledAt >= 0 || running.elapsed() < 1000) return;
      cancelledAt = running.elapsed();
      if (how == "esc") {
        QTest::keyClick(editor.get(), Qt::Key_Escape);
      } else {
        auto* button = progress->findChild<QPushButton*>("cancelRun");
        // A failure here leaves only the lambda. The run would then go on, and the 30-second limit
        // below would fail the test.
        QVERIFY(button != nullptr);
        button->click();
      }
    });
    probe.start(5);
    // Returns only when the script has ended, so the probe does its work inside this call.
    editor->findChild<QAction*>("ToolButton3")->trigger();
    probe.stop();
    QVERIFY(cancelledAt >= 0);
    QVERIFY2(running.elapsed() < 30000, "the statement ran on");  // a minute, uncancelled
    // Esc must end the run and not close the window.
    QVERIFY(editor->isVisible());
    QCOMPARE(Contents(responder).last(),
             QString("The script was cancelled. The statement that was running has been rolled back; the statements "
                     "before it stay committed."));
    // Reading 2 was inserted in the same statement as the loop, so its absence shows that the
    // whole statement was undone.
    QCOMPARE(Value("select list(f_value) from t_items_data"), std::string("kept"));

    text->setPlainText("insert into t_items_data (id, f_item_id, f_value) values (3, 1, 'next');\n");
    responder.ThenPress(100);
    responder.ThenPress(100);
    editor->findChild<QAction*>("ToolButton3")->trigger();
    QCOMPARE(Contents(responder).last(), QString("Script executed successfully"));
    // The reading kept from the cancelled script and the one just added, so both the earlier
    // commit and the later run count.
    QCOMPARE(Value("select count(*) from t_items_data"), std::string("2"));
  }

  // A statement that ends the transaction in the engine (a ROLLBACK above all) freed the transaction the panel
  // then committed, and the panel died (the embedded engine's SIGSEGV): run in a child, so that a crash fails
  // here. The editor commits each statement; the script runner of the import and the update keeps the
  // transaction to the script.
  void AScriptThatEndsItsTransactionNeverEndsThePanel_data() {
    QTest::addColumn<bool>("editor");
    QTest::addColumn<bool>("embedded");  // a fresh database of the child's own, else the suite's on the server
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("stored");
    const auto insert = [](int id) {
      return QStringLiteral("insert into t_items_data (id, f_item_id) values (%1, 1);\n").arg(id);
    };
    // The editor has committed each insert before the rollback that follows it, so there is
    // nothing left to undo and both readings stay.
    const QString rollbacks = insert(1) + "rollback;\n" + insert(2) + "Rollback Work;\n";
    QTest::newRow("editor rollback") << true << false << rollbacks << "1,2";
    QTest::newRow("editor rollback, embedded") << true << true << rollbacks << "1,2";
    QTest::newRow("editor commit retain")
        << true << false << insert(1) + "commit retain;\n" + insert(2) + "rollback retain;\n" + insert(3) << "1,2,3";
    // The runner keeps one transaction across statements: reading 1 goes with the rollback, 2 is
    // stored by the commit, and 3 is left open until the caller commits.
    QTest::newRow("rollback") << false << false << insert(1) + "rollback;\n" + insert(2) + "commit;\n" + insert(3)
                              << "2,3";
    QTest::newRow("rollback, embedded") << false << true
                                        << insert(1) + "rollback;\n" + insert(2) + "commit;\n" + insert(3) << "2,3";
    QTest::newRow("rollback work") << false << false << insert(1) + "rollback work;\n" + insert(2) << "2";
    // COMMIT RETAIN stores reading 1 and the work goes on; the closing ROLLBACK takes back only
    // reading 2.
    QTest::newRow("commit retain") << false << false << insert(1) + "commit retain;\n" + insert(2) + "rollback;\n"
                                   << "1";
    QTest::newRow("rollback retain") << false << false << insert(1) + "rollback retain;\n" + insert(2) << "2";
    // Going back to s1 undoes reading 2 alone, since 1 came before the savepoint and 3 comes after
    // the return to it.
    QTest::newRow("savepoint") << false << false
                               << insert(1) + "savepoint s1;\n" + insert(2) + "rollback to savepoint s1;\n" + insert(3)
                               << "1,3";
  }
  // This body runs twice. The parent starts the child and expects exit code 0, which a crash or a
  // failed check in the child would not give, then reads the stored ids from the shared database.
  // The child does the work below. An embedded database belongs to the child alone, so its ids are
  // checked there, on the last line.
  void AScriptThatEndsItsTransactionNeverEndsThePanel() {
    QFETCH(bool, editor);
    QFETCH(bool, embedded);
    QFETCH(QString, script);
    QFETCH(QString, stored);
    const std::string storedIds = "select list(id) from (select id from t_items_data order by id)";
    if (!InTestChild()) {
      QCOMPARE(RunInChild(), 0);
      if (!embedded) QCOMPARE(QString::fromStdString(Value(storedIds)), stored);
      return;
    }
    TPanelConnectionParams params = Params();
    // Declared outside the if so that the database outlives the script and the final query; params
    // holds only its path.
    std::optional<testsupport::TestDatabase> own;
    if (embedded) {
      own.emplace();
      // The empty first field is the host: with none, the embedded engine opens the file. The new
      // database lacks the suite's rows, so the controller and the item that the readings refer to
      // are stored first.
      params = {"", testsupport::TestDatabase::User, "", own->Path(), fFolder.toStdString()};
      ExecStatements(params, {"insert into t_controllers (id) values (1)",
                              "insert into t_items (id, f_controller_id) values (1, 1)"});
    }
    if (editor) {
      TDialogResponder responder;
      responder.ThenPress(100);
      responder.ThenPress(100);
      auto form = TScriptExecutiveForm::CreateAndInit(nullptr, params);
      QVERIFY(form != nullptr);
      form->findChild<QPlainTextEdit*>("RichEdit1")->setPlainText(script);
      form->findChild<QAction*>("ToolButton3")->trigger();
      QCOMPARE(Contents(responder).last(), QString("Script executed successfully"));
    } else {
      // What follows the script's last transaction command is the caller's to commit.
      TPanelConnection connection(params);
      connection.Connect();
      QVERIFY(RunScript(connection, script.toStdString()));
      // Holds even where the script ends in a command that closes the transaction: the row "commit
      // retain" finishes with a rollback, and the runner must still hand back an open transaction,
      // or the commit below would have nothing to work on.
      QVERIFY(connection.InTransaction());
      connection.Commit();
    }
    if (embedded) QCOMPARE(QString::fromStdString(QueryValue(params, storedIds)), stored);
  }

  // A statement that returns rows stopped the script ("No SQLDA for output values provided") and what followed
  // never ran: it runs, its rows are dropped, and the script goes on.
  void AStatementThatReturnsRowsRunsAndTheScriptGoesOn_data() {
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("stored");
    QTest::newRow("count") << "select count(*) from t_items_data;"
                           << "1,2";
    QTest::newRow("many rows") << "select * from rdb$relations;"
                               << "1,2";
    QTest::newRow("no row") << "select id from t_items_data where id < 0;"
                            << "1,2";
    QTest::newRow("returning") << "insert into t_items_data (id, f_item_id) values (5, 1) returning id;"
                               << "1,2,5";
    // The block returns two rows by its two suspends. It needs ^ as terminator for its inner
    // semicolons, and the semicolon is restored so that the insert that follows is recognised.
    QTest::newRow("rows of a block") << "set term ^ ;\nexecute block returns (n integer) as begin n = 1; suspend; "
                                        "n = 2; suspend; end^\nset term ; ^"
                                     << "1,2";
  }
  // The statement stands between the inserts of readings 1 and 2. Reading 2 in the stored list
  // proves that the script went on after the rows; the row "returning" also shows that the
  // statement itself took effect, with reading 5.
  void AStatementThatReturnsRowsRunsAndTheScriptGoesOn() {
    QFETCH(QString, statement);
    QFETCH(QString, stored);
    TDialogResponder responder;
    responder.ThenPress(100);
    responder.ThenPress(100);
    auto editor = TScriptExecutiveForm::CreateAndInit(nullptr, Params());
    QVERIFY(editor != nullptr);
    editor->findChild<QPlainTextEdit*>("RichEdit1")
        ->setPlainText("insert into t_items_data (id, f_item_id) values (1, 1);\n" + statement +
                       "\ninsert into t_items_data (id, f_item_id) values (2, 1);\n");
    editor->findChild<QAction*>("ToolButton3")->trigger();
    QCOMPARE(Contents(responder).last(), QString("Script executed successfully"));
    QCOMPARE(QString::fromStdString(Value("select list(id) from (select id from t_items_data order by id)")), stored);
  }

  // 100 is the button that agrees and 101 the one that declines; -1 closes the task dialog with
  // Esc. A question of 0 means that the second dialog must not appear at all.
  void TheEditorRunsNothingUnlessConfirmedTwice_data() {
    QTest::addColumn<int>("taskDialog");
    QTest::addColumn<int>("question");
    QTest::newRow("cancel") << 101 << 0;
    QTest::newRow("closed") << -1 << 0;
    QTest::newRow("no") << 100 << 101;
  }
  void TheEditorRunsNothingUnlessConfirmedTwice() {
    QFETCH(int, taskDialog);
    QFETCH(int, question);
    TDialogResponder responder;
    if (taskDialog < 0)
      responder.Then(&TDialogResponder::PressEsc);
    else
      responder.ThenPress(taskDialog);
    if (question > 0) responder.ThenPress(question);
    auto editor = TScriptExecutiveForm::CreateAndInit(nullptr, Params());
    QVERIFY(editor != nullptr);
    editor->findChild<QPlainTextEdit*>("RichEdit1")
        ->setPlainText("insert into t_items_data (id, f_item_id) values (1, 1);");
    editor->findChild<QAction*>("ToolButton3")->trigger();
    // Declining or closing the first dialog ends the matter, so the second is counted only in the
    // row "no".
    QCOMPARE(responder.Seen.size(), question > 0 ? 2 : 1);
    QCOMPARE(Count(), std::string("0"));
  }

  void TheEditorLoadsAFileInPlaceOfItsText() {
    TDialogResponder responder;
    auto editor = TScriptExecutiveForm::CreateAndInit(nullptr, Params());
    QVERIFY(editor != nullptr);
    auto* text = editor->findChild<QPlainTextEdit*>("RichEdit1");
    text->setPlainText("select 1 from rdb$database;");
    // The degree sign shows whether the UTF-16 text is decoded properly, and the CR LF line ends
    // must arrive as plain line feeds. The text already in the editor is replaced without a
    // question.
    WriteBytes(File("load.sql"), Utf16Script({"-- °C", "commit;"}));
    editor->LoadFromFile(File("load.sql"));
    QCOMPARE(text->toPlainText(), QString("-- °C\ncommit;\n"));
    QVERIFY(responder.Seen.isEmpty());
  }

  // From the menu, as the administrator meets it.
  void AWrongPasswordOpensNoEditor() {
    WriteSettings(1, "wrong");
    TDialogResponder responder;
    TVaskKestroFormMain form;
    // Building the main form may show dialogs of its own, so the count is taken after it and only
    // what the menu action adds is compared.
    const qsizetype before = responder.Seen.size();
    form.findChild<QAction*>("miScriptExec")->trigger();
    QCOMPARE(responder.Seen.size(), before + 1);
    QVERIFY2(responder.Seen.last().content.startsWith("Error establishing database connection\n"),
             qPrintable(responder.Seen.last().content));
    QVERIFY(form.findChild<TScriptExecutiveForm*>() == nullptr);
  }

  // A script as the export writes it, read back on a machine set to German, while the dialog shows how far it
  // is and the GUI thread keeps serving the window.
  void AnExportScriptIsImportedUnderAGermanLocale() {
    // More than two blocks of 1000, so the file has COMMITs after readings 1000 and 2000 and one
    // at the end: 2500 inserts and 3 commits give the 2503 statements expected in the progress
    // text.
    const int rows = 2500;
    QStringList lines{"/*",
                      "   EXPORT DATE: 13.12.26 10:00:00",
                      "   TABLE NAME: t_items_data",
                      QStringLiteral("   RECORDS: %1").arg(rows),
                      "*/",
                      ""};
    for (int n = 1; n <= rows; ++n) {
      lines << ExportedReading(n);
      if (n % 1000 == 0) lines << "COMMIT;";
    }
    lines << "COMMIT;";
    WriteBytes(File("export.sql"), Utf16Script(lines));
    TGermanLocale german;
    QVERIFY(german.Active());
    // Checks that both the C library and Qt really write a decimal comma now. If either did not,
    // the import would pass without having met the German setting.
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 1.5);
    QCOMPARE(QString(number), QString("1,5"));
    QCOMPARE(QLocale().toString(1.5), QString("1,5"));

    TDialogResponder responder;
    // ticks counts the probe's calls while the progress is visible; it stays 0 if the GUI thread
    // is blocked for the whole import. Equal texts in a row are kept once.
    int ticks = 0;
    QStringList progress;
    const QStringList texts = Import(File("export.sql"), responder, [&](QDialog& dialog) {
      auto* shown = dialog.findChild<TRunProgress*>();
      if (shown == nullptr || !shown->isVisible()) return;
      ++ticks;
      const QString now = shown->findChild<QLabel*>("progressText")->text();
      if (progress.isEmpty() || progress.last() != now) progress << now;
    });
    QCOMPARE(texts, (QStringList{"The import operation may take a very long time",
                                 "The import has been completed successfully"}));
    QVERIFY(ticks > 0);
    // The total is grouped in the German way, with a point. The number before it depends on the
    // last moment the probe fired, so only the two ends of the text are compared.
    QVERIFY2(progress.last().startsWith("Imported ") && progress.last().endsWith(" of 2.503 statements"),
             qPrintable(progress.join(" / ")));
    QCOMPARE(Count(), std::to_string(rows));
    // In SQL a concatenation with NULL is NULL as a whole, so f_value needs the coalesce for
    // readings such as 3.
    const std::string row =
        "select coalesce(f_value, '<null>') || '|' || f_offset || '|' || f_ts || '|' || "
        "f_log_type from t_items_data where id = ";
    // The samples cover the three kinds of value (1 a number, 3 NULL, 7 a quote), the rows around
    // the first COMMIT (999 to 1001), the row at the second, and the last row of the file.
    for (int n : {1, 3, 7, 999, 1000, 1001, 2000, 2500}) QCOMPARE(Value(row + std::to_string(n)), StoredReading(n));
    QCOMPARE(Value("select count(*) from t_items_data where f_unit = 'C' and f_min = '-10' and f_seq is null"),
             std::to_string(rows));
  }

  // An export cut at a line boundary (a full disk, a copy broken off) passes every line check: only the count
  // in its header shows that readings are missing. Nothing of a short file runs; a file that holds them all runs,
  // its final COMMIT missing or not.
  void AnExportCutShortIsRefusedWhole_data() {
    QTest::addColumn<int>("stated");
    QTest::addColumn<int>("written");
    QTest::addColumn<bool>("finalCommit");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("tail");  // a last line broken off, "" for none
    const QString success = "The import has been completed successfully";
    QTest::newRow("cut after a commit") << 2500 << 1000 << false
                                        << "The file is incomplete: it holds 1000 of the 2500 records stated in its "
                                           "header. Nothing has been imported."
                                        << "";
    // 1234 readings include a COMMIT after reading 1000. Still nothing may be stored, so the count
    // has to be compared before the first statement runs.
    QTest::newRow("cut inside a block") << 2500 << 1234 << false
                                        << "The file is incomplete: it holds 1234 of the 2500 records stated in its "
                                           "header. Nothing has been imported."
                                        << "";
    // The header is whole but no reading follows, which is a shortage of 3 and not an empty
    // export.
    QTest::newRow("header only") << 3 << 0 << false
                                 << "The file is incomplete: it holds 0 of the 3 records stated in its header. "
                                    "Nothing has been imported."
                                 << "";
    // A copy broken off inside a line: the last statement is no whole insert, and was told as a forbidden one.
    QTest::newRow("cut inside the last insert")
        << 2500 << 1234 << false
        << "The file is incomplete: it ends inside a statement after 1234 of the 2500 records stated in its header. "
           "Nothing has been imported."
        << ExportedReading(1235).left(40);
    QTest::newRow("whole") << 1500 << 1500 << true << success << "";
    QTest::newRow("whole without the last commit") << 1500 << 1500 << false << success << "";
    // A stated count of 0 is met by no readings at all; the COMMIT alone makes an import that
    // succeeds.
    QTest::newRow("empty period") << 0 << 0 << true << success << "";
  }
  void AnExportCutShortIsRefusedWhole() {
    QFETCH(int, stated);
    QFETCH(int, written);
    QFETCH(bool, finalCommit);
    QFETCH(QString, message);
    QFETCH(QString, tail);
    QStringList lines{"/*",
                      "   EXPORT DATE: 13.12.26 10:00:00",
                      "   TABLE NAME: t_items_data",
                      QStringLiteral("   RECORDS: %1").arg(stated),
                      "*/",
                      ""};
    for (int n = 1; n <= written; ++n) {
      lines << ExportedReading(n);
      if (n % 1000 == 0) lines << "COMMIT;";
    }
    if (finalCommit) lines << "COMMIT;";
    // The tail is the first 40 characters of reading 1235, which break off inside the column list.
    // It counts as a broken statement, not as a reading, so the message still speaks of 1234.
    if (!tail.isEmpty()) lines << tail;
    WriteBytes(File("cut.sql"), Utf16Script(lines));
    TDialogResponder responder;
    QCOMPARE(Import(File("cut.sql"), responder),
             (QStringList{"The import operation may take a very long time", message}));
    // Only the success message begins this way. In the other rows the table must be empty, even
    // though a file with 1000 readings or more carries a COMMIT.
    QCOMPARE(Count(), std::to_string(message.startsWith("The import has") ? written : 0));
  }

  // While the file was read the line said "Checked 0 of 0 statements": it says what is done until there is a count.
  void TheProgressSaysWhatTheImportDoes() {
    // The RECORDS line is all of the header that this file has. The 20000 readings give the 5 ms
    // probe time to catch the texts of the stages.
    QStringList lines{"/*", "   RECORDS: 20000", "*/", ""};
    for (int n = 1; n <= 20000; ++n) lines << ExportedReading(n);
    lines << "COMMIT;";
    WriteBytes(File("progress.sql"), Utf16Script(lines));
    TDialogResponder responder;
    QStringList seen;
    Import(File("progress.sql"), responder, [&](QDialog& dialog) {
      auto* text = dialog.findChild<QLabel*>("progressText");
      if (text->isVisible() && (seen.isEmpty() || seen.last() != text->text())) seen << text->text();
    });
    QCOMPARE(Contents(responder).last(), QString("The import has been completed successfully"));
    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.first(), QString("Reading the file"));
    // The blank after the 0 keeps totals that merely contain zeros from matching; only a total of
    // exactly 0 is caught.
    for (const QString& text : seen) QVERIFY2(!text.contains(" of 0 "), qPrintable(text));
  }

  // An import of a million readings could only be waited for: its Cancel ends it, the blocks committed before
  // stay and the one running is rolled back.
  void AnImportEndsAtTheUsersCancel() {
    Exec("delete from t_items_data");
    QStringList lines{"/*", "   RECORDS: 30000", "*/", ""};
    for (int n = 1; n <= 30000; ++n) {
      lines << ExportedReading(n);
      if (n % 1000 == 0) lines << "COMMIT;";
    }
    WriteBytes(File("cancelled.sql"), Utf16Script(lines));
    TDialogResponder responder;
    bool cancelled = false;
    Import(File("cancelled.sql"), responder, [&](QDialog& dialog) {
      auto* text = dialog.findChild<QLabel*>("progressText");
      // Waits for the stage in which statements run, since a cancel while the file is read or
      // checked would not try the rollback. The flag lets Esc be sent once, although the probe
      // goes on firing.
      if (cancelled || !text->isVisible() || !text->text().startsWith("Imported")) return;
      cancelled = true;
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    QVERIFY(cancelled);
    QCOMPARE(Contents(responder).last(), QString("The import was cancelled. The records before its last COMMIT stay "
                                                 "imported; the rest was rolled back."));
    // How far the import gets depends on timing, so no exact number is expected. Any multiple of
    // 1000 below 30000 shows that whole blocks stayed and the open one was undone; 0 passes as
    // well, if the cancel came before the first COMMIT.
    const int count = std::stoi(Count());
    QVERIFY2(count < 30000 && count % 1000 == 0, qPrintable(QString::number(count)));
  }

  // Cut inside its header, an export passed as "completed successfully" with nothing imported; so did a file
  // without any statement.
  void AFileWithNothingWholeToImportIsRefused_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("message");
    // The comment that holds the header is not closed and the count not reached, so the file can't
    // say how many readings it should have.
    QTest::newRow("cut in the header")
        << QStringList{"/*", "   EXPORT DATE: 13.12.26 10:00:00", "   TABLE NAME: t_items_data", "   RECO"}
        << "The file is incomplete: it ends inside its header. Nothing has been imported.";
    QTest::newRow("no statement") << QStringList{"-- readings of line 2", ""}
                                  << "The file holds no statement to import. Nothing has been imported.";
  }
  // The warning about the long time comes before the file is judged, so it precedes the refusal as
  // well.
  void AFileWithNothingWholeToImportIsRefused() {
    QFETCH(QStringList, lines);
    QFETCH(QString, message);
    WriteBytes(File("nothing.sql"), Utf16Script(lines));
    TDialogResponder responder;
    QCOMPARE(Import(File("nothing.sql"), responder),
             (QStringList{"The import operation may take a very long time", message}));
    QCOMPARE(Count(), std::string("0"));
  }

  // The line check let this through: the insert passed, and the drop after it on the same line ran.
  void AnInjectedStatementIsRefusedAndNothingRuns() {
    // Plain bytes without a byte-order mark or a header, so no count is compared here. The valid
    // insert on the first line must not run either, and the final Count works only while the table
    // still exists.
    WriteBytes(File("injection.sql"),
               "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (1, 1);\n"
               "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (2, 1); DROP TABLE t_items_data;\nCOMMIT;\n");
    TDialogResponder responder;
    QCOMPARE(Import(File("injection.sql"), responder),
             (QStringList{"The import operation may take a very long time",
                          "Forbidden SQL clause found: DROP TABLE T_ITEMS_DATA"}));
    QCOMPARE(Count(), std::string("0"));
  }

  // The file has no COMMIT, yet readings 1 and 2 must stay when 3 fails; reading 4 is not tried.
  // The message names the failing statement, again without its semicolon.
  void AFailingInsertKeepsTheRowsBeforeIt() {
    WriteBytes(File("third.txt"),
               "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (1, 1);\n"
               "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (2, 1);\n"
               "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (3, 999);\n"
               "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (4, 1);\n");
    TDialogResponder responder;
    const QStringList texts = Import(File("third.txt"), responder);
    QCOMPARE(texts.size(), 2);
    QVERIFY2(texts[1].startsWith("An error occured while trying to import the data: \n"
                                 "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (3, 999)\n"),
             qPrintable(texts[1]));
    QCOMPARE(Value("select list(id) from (select id from t_items_data order by id)"), std::string("1,2"));
  }

  // The inserts run in blocks of rows: a failing row inside one stores exactly the rows before it, across a
  // COMMIT and a change of the column list.
  void AFailingRowInsideABlockKeepsExactlyTheRowsBeforeIt() {
    // Three borders fall at different places: the COMMIT after 40, the longer column list from 51
    // on, and the failing row 75 inside a run of equal inserts. The reported statement must be
    // that row, not the first of its block.
    QByteArray script;
    for (int n = 1; n <= 100; ++n) {
      const QByteArray item = n == 75 ? "999" : "1";
      script += n <= 50
                    ? "INSERT INTO t_items_data (ID, F_ITEM_ID) VALUES (" + QByteArray::number(n) + ", " + item + ");\n"
                    : "INSERT INTO t_items_data (ID, F_ITEM_ID, F_VALUE) VALUES (" + QByteArray::number(n) + ", " +
                          item + ", 'v" + QByteArray::number(n) + "');\n";
      if (n == 40) script += "COMMIT;\n";
    }
    WriteBytes(File("block.sql"), script);
    TDialogResponder responder;
    const QStringList texts = Import(File("block.sql"), responder);
    QCOMPARE(texts.size(), 2);
    QVERIFY2(texts[1].startsWith("An error occured while trying to import the data: \n"
                                 "INSERT INTO t_items_data (ID, F_ITEM_ID, F_VALUE) VALUES (75, 999, 'v75')\n"),
             qPrintable(texts[1]));
    // A count of 74 with ids from 1 to 74 leaves no gap and no row after the failing one. Of
    // these, 51 to 74 carry a value, which makes the 24 of the next line.
    QCOMPARE(Value("select count(*) || ',' || min(id) || ',' || max(id) from t_items_data"), std::string("74,1,74"));
    QCOMPARE(Value("select count(*) from t_items_data where id > 50 and f_value = 'v' || id"), std::string("24"));
  }

  void MissingFilesAreToldBeforeAnythingRuns() {
    TDialogResponder responder;
    // The result is not needed here: the responder keeps the message, and the next Import returns
    // both. Neither case gets as far as the warning about the long time.
    Import("", responder);
    QCOMPARE(Import(File("missing.sql"), responder),
             (QStringList{"Filename not specified", "The specified file does not exist"}));
  }

  // The log goes to the service unchanged, under its name without the extension, percent-encoded; the
  // service's refusals are told by their status.
  void ADataLogIsHandedToTheService_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("message");
    // The extension is recognised in capitals too, and is cut from the name that is sent.
    QTest::newRow("queued") << "A1B2C3.CSV" << 200 << "POST /A1B2C3"
                            << "The file is queued successfully!";
    // A bare # would end the path of the request and a blank would break its first line, so the
    // name must be encoded: blank as %20, # as %23 and & as %26.
    QTest::newRow("encoded") << "7 Lab #2&x.csv" << 200 << "POST /7%20Lab%20%232%26x"
                             << "The file is queued successfully!";
    QTest::newRow("no controller") << "A1B2C3.csv" << 404 << "POST /A1B2C3"
                                   << "Can't find a proper controller for the selected CSV file!\nHTTP/1.1 404 Fake";
    QTest::newRow("invalid") << "A1B2C3.csv" << 400 << "POST /A1B2C3"
                             << "The selected file is invalid!\nHTTP/1.1 400 Fake";
    QTest::newRow("not ready") << "A1B2C3.csv" << 503 << "POST /A1B2C3"
                               << "Unexpected error!\nHTTP/1.1 503 Fake";
  }
  void ADataLogIsHandedToTheService() {
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, request);
    QFETCH(QString, message);
    TFakeHttpServer service(fCerts.path() + "/cert", TVaskKestroSettings::SSLCertPassword);
    service.Status = status;
    // The service picks its port when it is started, so the settings are written after it and
    // before Import builds the main form.
    WriteSettings(service.Port());
    const QByteArray log = "A1B2C3;24.01.01;12:00:00;21,5\r\nEOF\r\n";
    WriteBytes(File(name), log);
    TDialogResponder responder;
    // One message only: a data log is sent without the warning that a script import begins with.
    QCOMPARE(Import(File(name), responder), QStringList{message});
    // A single request, also for 503: a refusal is reported and not tried again. The body must
    // match byte for byte, with the decimal comma and the CR LF untouched.
    QCOMPARE(service.Requests, QStringList{request});
    QCOMPARE(service.RequestBodies, QList<QByteArray>{log});
  }

  void NoServiceIsAnUnexpectedError() {
    const quint16 port = ClosedPort();
    WriteSettings(port);
    WriteBytes(File("A1B2C3.csv"), "EOF\r\n");
    TDialogResponder responder;
    const QStringList texts = Import(File("A1B2C3.csv"), responder);
    QCOMPARE(texts.size(), 1);
    // Nothing answers, so no status line follows; the rest is the text of the connection error,
    // and only the beginning is compared.
    QVERIFY2(texts[0].startsWith("Unexpected error!\n"), qPrintable(texts[0]));
  }
};

// Sets up the application object that the dialogs need and runs the slots. The class is declared
// in this source file, so its moc output has to be included here as well.
QTEST_MAIN(ScriptAndImportQTest)
#include "ScriptAndImport.qtest.moc"
