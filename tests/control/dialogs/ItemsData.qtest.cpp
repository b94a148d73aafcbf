// Export, deletion and re-import of stored readings, and the system log export, against a Firebird server on
// loopback, through the dialogs as the administrator uses them. The export's own cases without a window are in
// maintenance/.
#include <QCheckBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QtTest>
#include "widgets/RunProgress.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <locale>
#include <memory>
#include <optional>

#include "DatabaseFixture.h"
#include "Forms.Main.h"
#include "ItemsDataFixture.h"
#include "QtTestSupport.h"
#include "TestSupport.h"
#include "dialogs/DelSensorsData.h"
#include "dialogs/ExportSensorsData.h"
#include "dialogs/SystemLog.h"
#include "maintenance/ItemsData.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"

namespace {

// The records of a semicolon-separated file, fields unquoted: a quoted field may hold ";", quotes and breaks.
QList<QStringList> CsvRecords(const QString& text) {
  QList<QStringList> records;
  QStringList record;
  QString field;
  bool quoted = false, any = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    any = true;
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"', ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      record << field, field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      record << field, field.clear(), ++i;
      records << record, record.clear(), any = false;
    } else {
      field += c;
    }
  }
  if (any) records << (record << field);
  return records;
}

// The dialog with its save dialog answered: the file it is given (cancelled when empty), and what was asked.
template <class Form>
class TAnswered : public Form {
 public:
  TAnswered(TVaskKestroFormMain& owner, QString file) : Form(owner), fFile(std::move(file)) {}
  int Shown = 0;
  QStringList Asked;  // title, filter, default suffix

 protected:
  QString AskSaveFileName(const QString& title, const QString& filter, const QString& suffix) override {
    ++Shown;
    Asked = QStringList{title, filter, suffix};
    return fFile;
  }

 private:
  QString fFile;
};

// The whole process in German: the C library (from a locale built into the test's folder when the system has
// none), the C++ global locale and Qt's default. Restored when it goes.
class TGermanLocale {
 public:
  explicit TGermanLocale(const QString& folder) : fOldC(std::setlocale(LC_ALL, nullptr)), fOldQt(QLocale()) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
      const QString target = folder + "/locale";
      QDir().mkpath(target);
      const std::string command = "localedef -c -i de_DE -f UTF-8 '" + target.toStdString() + "/de_DE.UTF-8'";
      if (std::system(command.c_str()) == 0) fLocPath.emplace("LOCPATH", target.toStdString());
      std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    Active = std::string(probe) == "2,5";
    if (Active) std::locale::global(std::locale(std::setlocale(LC_ALL, nullptr)));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  ~TGermanLocale() {
    std::setlocale(LC_ALL, fOldC.c_str());
    std::locale::global(std::locale::classic());
    QLocale::setDefault(fOldQt);
  }
  bool Active = false;

 private:
  std::string fOldC;
  QLocale fOldQt;
  std::optional<testsupport::ScopedEnv> fLocPath;
};

}  // namespace

class ItemsDataQTest : public QObject, private TItemsDataFixture {
  Q_OBJECT
 private:
  void UseTestDatabase() {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QString("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><database address=\"%1\" user=\"%2\" "
                    "pass=\"%3\" path=\"%4\"/></conf>\n")
                .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User),
                     QString::fromStdString(fServer->Password), QString::fromStdString(fDb->Path()))
                .toUtf8());
  }
  // Runs the export dialog for the period of the fill; the messages it showed.
  QStringList ExportThroughDialog(const QString& file, bool deleteAfter, TDialogResponder& responder,
                                  QStringList* progress = nullptr) {
    TVaskKestroFormMain form;
    TAnswered<TExportSensorsDataForm> dialog(form, file);
    dialog.show();
    dialog.findChild<QCheckBox*>("DateTimePicker1Checked")->setChecked(true);
    dialog.findChild<QDateEdit*>("DateTimePicker1")->setDate(QDate(2024, 3, 1));
    dialog.findChild<QDateEdit*>("DateTimePicker2")->setDate(QDate(2024, 3, 15));
    dialog.findChild<QCheckBox*>("CheckBox1")->setChecked(deleteAfter);
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
      auto* shown = dialog.findChild<TRunProgress*>();
      if (progress == nullptr || !shown->isVisible()) return;
      const QString now = shown->findChild<QLabel*>("progressText")->text();
      if (progress->isEmpty() || progress->last() != now) *progress << now;
    });
    probe.start(2);
    dialog.findChild<QPushButton*>("Button2")->click();
    QStringList texts;
    for (const auto& s : responder.Seen) texts << s.content;
    if (dialog.Shown > 0) texts << "asked: " + dialog.Asked.join(" | ");
    return texts;
  }

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    if (!testsupport::StartServerWithDatabase(fServer, fDb)) QSKIP(testsupport::NoTestServerReason().c_str());
    FillCatalogue();
    UseTestDatabase();
  }

  // The script: header, the period's rows from 00:00 of the first day to 00:00 of the last, "COMMIT;" after
  // every 1,000th INSERT and at the end; every kind of value written with "." and ":" also in German; and
  // the script run by the panel's script runner brings back the very same rows.
  void ExportWritesTheScriptThatBringsTheRowsBack_data() {
    QTest::addColumn<bool>("german");
    QTest::newRow("C locale") << false;
    QTest::newRow("German locale") << true;
  }
  void ExportWritesTheScriptThatBringsTheRowsBack() {
    QFETCH(bool, german);
    Refill();
    std::optional<TGermanLocale> locale;
    if (german) {
      locale.emplace(fData.path());
      QVERIFY2(locale->Active, "no German locale for the C library");
    }
    const std::string period = "f_ts >= '2024-03-01' and f_ts <= '2024-03-15'";
    const QStringList before = Rows(period);
    QCOMPARE(before.size(), 2500);
    const QString file = NewFile("sql");
    TDialogResponder responder;
    QStringList progress;
    QCOMPARE(ExportThroughDialog(file, false, responder, &progress),
             (QStringList{"2500 records exported", "asked: File name | SQL file (*.sql) | sql"}));
    QVERIFY(!progress.isEmpty());  // the window painted the progress while the rows were written
    // Counts read as the import's do, grouped as the locale groups them.
    if (german) QVERIFY2(progress.contains("Exporting readings: 2.500 of 2.500"), qPrintable(progress.join(" / ")));

    const QStringList lines = ScriptLines(file);
    QCOMPARE(lines.size(), 6 + 2500 + 3);
    QCOMPARE(lines[0], QString("/*"));
    QVERIFY2(QRegularExpression(R"(^   EXPORT DATE: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$)").match(lines[1]).hasMatch(),
             qPrintable(lines[1]));
    QCOMPARE(lines.mid(2, 4), (QStringList{"   TABLE NAME: t_items_data", "   RECORDS: 2500", "*/", ""}));
    QStringList commits;
    int inserts = 0;
    for (qsizetype i = 6; i < lines.size(); ++i) {
      if (lines[i].startsWith("INSERT INTO t_items_data (")) {
        ++inserts;
        QVERIFY2(lines[i].endsWith(");"), qPrintable(lines[i]));
      } else {
        QCOMPARE(lines[i], QString("COMMIT;"));
        commits << QString::number(inserts);
      }
    }
    QCOMPARE(commits, (QStringList{"1000", "2000", "2500"}));
    QCOMPARE(lines.filter("VALUES (101, "), QStringList{FirstLine});
    QVERIFY(lines.filter("VALUES (135, 3, NULL, NULL, NULL, 'it''s', ").size() == 1);  // apostrophe, NULL value
    QVERIFY(lines.filter("'01.03.2024 00:00:00.000'").size() == 1);                    // the first midnight
    QVERIFY(lines.filter("'15.03.2024 00:00:00.000'").size() == 1);                    // the last one, kept
    QVERIFY(lines.filter("'15.03.2024 00:00:00.001'").isEmpty());
    QVERIFY(lines.filter("'29.02.2024 23:59:59.999'").isEmpty());
    QVERIFY(lines.filter("F_TWICE").isEmpty());

    Exec({"DELETE FROM t_items_data WHERE " + period});
    QByteArray utf8 = QString(lines.join("\n")).toUtf8();
    TPanelConnection connection(Params());
    connection.Connect();
    QVERIFY(RunScript(connection, std::string_view(utf8.constData(), utf8.size())));
    connection.Commit();
    QCOMPARE(Rows(period), before);
  }

  // The system log's period and its time column on both sides of 30.12.1899: the pickers' moments bound the
  // query to the second, the file shows each row's own day and hour.
  void SystemLogBeforeDayZeroKeepsDayAndHour() {
    const auto insert = [](int id, const char* ts) {
      return "INSERT INTO t_system_log (id, f_ts, f_type, f_text) VALUES (" + std::to_string(id) + ", '" + ts +
             "', 1, 'r" + std::to_string(id) + "')";
    };
    Exec({"DELETE FROM t_system_log", insert(1, "1850-01-01 11:59:58"), insert(2, "1850-01-01 11:59:59"),
          insert(3, "1899-12-29 18:00:00"), insert(4, "1899-12-30 06:00:00"), insert(5, "1899-12-30 06:00:01")});
    const QString file = NewFile("csv");
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TAnswered<TVaskKestroFormSystemLog> dialog(form, file);
    dialog.findChild<QDateEdit*>("editFromDate")->setDate(QDate(1850, 1, 1));
    dialog.findChild<QTimeEdit*>("editFromTime")->setTime(QTime(11, 59, 59));
    dialog.findChild<QDateEdit*>("editToDate")->setDate(QDate(1899, 12, 30));
    dialog.findChild<QTimeEdit*>("editToTime")->setTime(QTime(6, 0, 0));
    dialog.findChild<QPushButton*>("Button2")->click();
    QCOMPARE(responder.Seen.size(), 1);
    QCOMPARE(responder.Seen[0].content, QString("System log exported successfully!"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<QStringList> records = CsvRecords(QString::fromUtf8(f.readAll()));
    QCOMPARE(records.size(), 4);
    records.removeFirst();
    std::sort(records.begin(), records.end());
    QCOMPARE(records, (QList<QStringList>{{"2", "01.01.50 11:59:59", "1", "", "", "", "r2"},
                                          {"3", "29.12.99 18:00:00", "1", "", "", "", "r3"},
                                          {"4", "30.12.99 06:00:00", "1", "", "", "", "r4"}}));
  }

  void TheExportDialogAsksTwiceBeforeDeleting_data() {
    QTest::addColumn<int>("taskButton");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("cancelled") << 101 << true << false;
    QTest::newRow("no to the question") << 100 << false << false;
    QTest::newRow("yes twice") << 100 << true << true;
  }
  void TheExportDialogAsksTwiceBeforeDeleting() {
    QFETCH(int, taskButton);
    QFETCH(bool, yes);
    QFETCH(bool, deleted);
    Refill();
    TDialogResponder responder;
    responder.ThenPress(taskButton);
    if (taskButton == 100) responder.ThenPress(yes ? 100 : 101);
    const QString file = NewFile("sql");
    const QStringList texts = ExportThroughDialog(file, true, responder);
    QCOMPARE(responder.Seen[0].instruction, QString("Are you sure you want to delete the data after export?"));
    QCOMPARE(responder.Seen[0].buttons, (QStringList{"Yes, delete the data", "Cancel"}));
    QCOMPARE(texts.size(), deleted ? 4 : (taskButton == 100 ? 2 : 1));
    if (deleted) QCOMPARE(texts[2], QString("2500 records exported"));
    QCOMPARE(QFile::exists(file), deleted);
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string(deleted ? "3" : "2503"));
  }

  // The line under a run shows the whole of the longest texts the runs write, in every dialog of fixed size.
  void TheProgressLineHoldsItsWholeText_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("count");  // done and total
    QTest::newRow("deletion") << "delete"
                              << "Deleting 60,004 readings" << qint64(0);
    QTest::newRow("deletion of millions") << "delete"
                                          << "Deleting 123,456,789 readings" << qint64(0);
    QTest::newRow("export") << "export"
                            << "Exporting readings" << qint64(123456789);
    QTest::newRow("system log") << "systemlog"
                                << "Connecting to the database" << qint64(0);
  }
  void TheProgressLineHoldsItsWholeText() {
    QFETCH(QString, dialog);
    QFETCH(QString, text);
    QFETCH(qint64, count);
    TVaskKestroFormMain form;
    std::unique_ptr<QDialog> shown;
    if (dialog == "delete") shown = std::make_unique<TDelSensorsDataForm>(form);
    if (dialog == "export") shown = std::make_unique<TExportSensorsDataForm>(form);
    if (dialog == "systemlog") shown = std::make_unique<TVaskKestroFormSystemLog>(form);
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    shown->findChild<TRunProgress*>()->Show(text, count, count);
    QCoreApplication::processEvents();
    auto* line = shown->findChild<QLabel*>("progressText");
    const QString written = line->text();
    const QRect room = line->contentsRect();
    const QRect needed = line->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                          int(Qt::TextWordWrap | Qt::AlignLeft), written);
    QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
             qPrintable(QStringLiteral("%1x%2 needed, %3x%4 there")
                            .arg(needed.width())
                            .arg(needed.height())
                            .arg(room.width())
                            .arg(room.height())));
  }

  // With the server frozen under an export or a deletion, the dialog ignored Close and Esc and the work went on
  // until the server woke: Cancel, Esc and the window's close end it at once, and nothing it did stays. Without a
  // cancel, a server that stops answering fails the run once the deadline has passed since its last answer.
  void ARunOnAFrozenServerEnds_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");
    const QString exportCancelled =
        "The export was cancelled. Nothing was deleted, and the incomplete file was removed.";
    const QString deletionCancelled = "The deletion was cancelled. No records were deleted.";
    QTest::newRow("export, Cancel") << "export"
                                    << "button" << exportCancelled;
    QTest::newRow("export, window closed") << "export"
                                           << "close" << exportCancelled;
    QTest::newRow("deletion, Esc") << "delete"
                                   << "esc" << deletionCancelled;
    QTest::newRow("deletion, Cancel") << "delete"
                                      << "button" << deletionCancelled;
    QTest::newRow("export, no cancel") << "export"
                                       << "deadline"
                                       << "The database server stopped answering";
    QTest::newRow("deletion, no cancel") << "delete"
                                         << "deadline"
                                         << "The database server stopped answering";
  }
  void ARunOnAFrozenServerEnds() {
    QFETCH(QString, dialog);
    QFETCH(QString, how);
    QFETCH(QString, message);
    const auto privateServer = testsupport::PrivateTestServer();
    if (!privateServer || privateServer->Host != fServer->Host) QSKIP("the test server is not this test's to freeze");
    Refill();
    const QString file = NewFile("sql");
    SetPanelCallDeadlineForTest(std::chrono::seconds(2));
    TDialogResponder responder;
    if (dialog == "delete") responder.ThenPress(100), responder.ThenPress(100);
    TVaskKestroFormMain form;
    std::unique_ptr<QDialog> shown;
    if (dialog == "export") shown = std::make_unique<TAnswered<TExportSensorsDataForm>>(form, file);
    if (dialog == "delete") shown = std::make_unique<TAnswered<TDelSensorsDataForm>>(form, file);
    shown->show();
    // Frozen as the run starts (the attach, a count or the statement itself waits then); thawed 20 s later at
    // the latest, so a run that does not end on its own ends then, too late.
    QElapsedTimer frozen;
    bool thawed = false, cancelled = false;
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
      auto* progress = shown->findChild<TRunProgress*>();
      // Without a cancel, once attached: the attach has a limit of its own.
      const QString text = progress->findChild<QLabel*>("progressText")->text();
      const bool attached = !text.isEmpty() && !text.startsWith("Connecting");
      if (!frozen.isValid() && progress->isVisible() && (how != "deadline" || attached)) {
        testsupport::SignalTestServer(SIGSTOP);
        frozen.start();
      }
      if (!frozen.isValid() || thawed) return;
      if (!cancelled && how != "deadline" && frozen.elapsed() > 500) {
        cancelled = true;
        if (how == "button") {
          auto* button = progress->findChild<QPushButton*>("cancelRun");
          QVERIFY(button != nullptr && button->isVisible() && button->isEnabled());
          button->click();
        }
        if (how == "esc") QTest::keyClick(shown.get(), Qt::Key_Escape);
        if (how == "close") shown->close();
      }
      if (frozen.elapsed() > 20000) {
        testsupport::SignalTestServer(SIGCONT);
        thawed = true;
      }
    });
    probe.start(2);
    shown->findChild<QPushButton*>("Button2")->click();
    probe.stop();
    if (!thawed) testsupport::SignalTestServer(SIGCONT);
    SetPanelCallDeadlineForTest(PanelCallDeadline);
    QVERIFY(frozen.isValid());
    QVERIFY2(!thawed, "the run waited for the server");
    QVERIFY(shown->isVisible());  // the dialog tells the outcome and stays
    QCOMPARE(responder.Seen.size(), dialog == "delete" ? 3 : 1);
    QVERIFY2(responder.Seen.last().content.startsWith(message), qPrintable(responder.Seen.last().content));
    QVERIFY(!shown->findChild<TRunProgress*>()->isVisible());
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string("2503"));
    if (dialog == "export" && how != "deadline") QVERIFY(!QFile::exists(file));
  }

  // A run that fails leaves no count behind it: the message tells the outcome.
  void AFailedExportLeavesNoProgressBehind() {
    Refill();
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TAnswered<TExportSensorsDataForm> dialog(form, "/dev/full");
    dialog.show();
    dialog.findChild<QPushButton*>("Button2")->click();
    QCOMPARE(responder.Seen.size(), 1);  // the error
    QCOMPARE(dialog.findChild<QLabel*>("progressText")->text(), QString());
    QVERIFY(!dialog.findChild<TRunProgress*>()->isVisible());
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string("2503"));
  }

  void ThePeriodMustEndAfterItStarts() {
    TDialogResponder responder;
    TVaskKestroFormMain form;
    TAnswered<TExportSensorsDataForm> dialog(form, "");
    QVERIFY(!dialog.findChild<QCheckBox*>("DateTimePicker1Checked")->isChecked());
    QVERIFY(dialog.findChild<QCheckBox*>("DateTimePicker2Checked")->isChecked());
    QCOMPARE(dialog.findChild<QDateEdit*>("DateTimePicker2")->date(), QDate::currentDate().addMonths(-12));
    dialog.findChild<QCheckBox*>("DateTimePicker1Checked")->setChecked(true);
    dialog.findChild<QPushButton*>("Button2")->click();  // both on the same day
    QCOMPARE(responder.Seen.size(), 1);
    QCOMPARE(responder.Seen[0].content, QString("Incorrect period"));
    QCOMPARE(dialog.Shown, 0);
  }

  // Up to the start of the chosen day: its midnight reading goes, a millisecond later stays. The count is
  // told once the deletion is committed.
  void DeletionReachesMidnightOfTheChosenDayOnly() {
    Refill();
    TDialogResponder responder;
    responder.ThenPress(100);
    responder.ThenPress(100);
    std::string countWhenTold;
    responder.Then([&](TTaskDialogForm& d) {
      countWhenTold = Value("SELECT COUNT(*) FROM t_items_data");
      d.accept();
    });
    UseTestDatabase();
    TVaskKestroFormMain form;
    TDelSensorsDataForm dialog(form);
    dialog.show();
    QCOMPARE(dialog.findChild<QDateEdit*>("DateTimePicker1")->date(), QDate::currentDate().addMonths(-12));
    dialog.findChild<QDateEdit*>("DateTimePicker1")->setDate(QDate(2024, 3, 15));
    dialog.findChild<QPushButton*>("Button2")->click();
    QCOMPARE(responder.Seen.size(), 3);
    QCOMPARE(responder.Seen[0].instruction, QString("Are you sure you want to delete the data?"));
    QCOMPARE(responder.Seen[2].content, QString("2501 records deleted"));
    QCOMPARE(countWhenTold, std::string("2"));
    QCOMPARE(Ids("1 = 1"), std::string("3004 3005"));
    QVERIFY(dialog.isVisible());  // open for another date
  }

  void DeletionAsksTwice_data() {
    QTest::addColumn<int>("taskButton");
    QTest::newRow("cancelled") << 101;
    QTest::newRow("no to the question") << 100;
  }
  void DeletionAsksTwice() {
    QFETCH(int, taskButton);
    Refill();
    TDialogResponder responder;
    responder.ThenPress(taskButton);
    responder.ThenPress(101);
    TVaskKestroFormMain form;
    TDelSensorsDataForm dialog(form);
    dialog.findChild<QDateEdit*>("DateTimePicker1")->setDate(QDate(2030, 1, 1));
    dialog.findChild<QPushButton*>("Button2")->click();
    QCOMPARE(responder.Seen.size(), taskButton == 100 ? 2 : 1);
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string("2503"));
  }

  // The default period is today, 00:00:00 to 23:59:59: a row half a second later is not exported. Every record
  // keeps its seven fields; a text with ";", quotes or line breaks is quoted and comes back whole.
  void SystemLogExportKeepsOneRecordPerRow() {
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    const QString yesterday = QDate::currentDate().addDays(-1).toString("yyyy-MM-dd");
    const auto insert = [](int id, const QString& ts, const QString& values) {
      return QStringLiteral(
                 "INSERT INTO t_system_log (id, f_ts, f_type, f_controller_id, f_item_id, f_user_id, "
                 "f_text) VALUES (%1, '%2', %3)")
          .arg(id)
          .arg(ts, values)
          .toStdString();
    };
    Exec({"DELETE FROM t_system_log", insert(1, today + " 00:00:00", "1, 2, 3, 4, 'Controller offline'"),
          insert(2, today + " 12:30:05.250", "2, NULL, NULL, NULL, 'a;b \"quoted\"\r\nnext line'"),
          insert(3, today + " 23:59:59", "1, 7, NULL, 1, NULL"),
          insert(4, today + " 23:59:59.500", "1, 7, NULL, 1, 'too late'"),
          insert(5, yesterday + " 23:59:59", "1, 7, NULL, 1, 'too early'")});
    TDialogResponder responder;
    const QString file = NewFile("csv");
    TVaskKestroFormMain form;
    TAnswered<TVaskKestroFormSystemLog> dialog(form, file);
    dialog.show();
    QCOMPARE(dialog.findChild<QTimeEdit*>("editToTime")->time(), QTime(23, 59, 59, 999));
    dialog.findChild<QPushButton*>("Button2")->click();
    QCOMPARE(dialog.Asked, (QStringList{"File name", "Comma separated values (*.csv)", ""}));
    QCOMPARE(responder.Seen.size(), 1);
    QCOMPARE(responder.Seen[0].content, QString("System log exported successfully!"));

    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    QVERIFY(text.endsWith("\r\n"));
    const QList<QStringList> records = CsvRecords(text);
    QCOMPARE(records.size(), 4);
    QCOMPARE(records[0].join(';'), QString("id;time;type;controller_id;item_id;user_id;text"));
    for (const auto& record : records) QCOMPARE(record.size(), 7);
    const QString day = QDate::currentDate().toString("dd.MM.yy");
    QCOMPARE(records[1], (QStringList{"1", day + " 00:00:00", "1", "2", "3", "4", "Controller offline"}));
    QCOMPARE(records[2], (QStringList{"2", day + " 12:30:05", "2", "", "", "", "a;b \"quoted\"\r\nnext line"}));
    QCOMPARE(records[3], (QStringList{"3", day + " 23:59:59", "1", "7", "", "1", ""}));
  }

  void SystemLogMessages() {
    Exec({"DELETE FROM t_system_log"});
    TVaskKestroFormMain form;
    TAnswered<TVaskKestroFormSystemLog> dialog(form, "");
    {
      TDialogResponder responder;
      dialog.findChild<QTimeEdit*>("editFromTime")->setTime(QTime(12, 0));
      dialog.findChild<QTimeEdit*>("editToTime")->setTime(QTime(11, 59, 59));
      dialog.findChild<QPushButton*>("Button2")->click();
      QCOMPARE(responder.Seen.size(), 1);
      QCOMPARE(responder.Seen[0].content, QString("Invalid datetime period!"));
    }
    {
      TDialogResponder responder;
      dialog.findChild<QTimeEdit*>("editToTime")->setTime(QTime(12, 0));  // equal ends are a period
      dialog.findChild<QPushButton*>("Button2")->click();
      QCOMPARE(responder.Seen.size(), 1);
      QCOMPARE(responder.Seen[0].content, QString("No records found!"));
    }
    QCOMPARE(dialog.Shown, 0);
  }
};

QTEST_MAIN(ItemsDataQTest)
#include "ItemsData.qtest.moc"
