// The export and deletion of stored readings against a Firebird server on loopback, without a window: days
// either side of day zero, an empty period, the commits of a full thousand, deletion in the export's snapshot,
// and a file that cannot be written.
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>
#include <string>
#include <vector>

#include "DatabaseFixture.h"
#include "ItemsDataFixture.h"
#include "PanelTestSupport.h"
#include "maintenance/ItemsData.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"
#include "vask/DateTimeUtils.h"

class ItemsDataQTest : public QObject, private TItemsDataFixture {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UsePanelDataFolder(fData);
    if (!testsupport::StartServerWithDatabase(fServer, fDb)) QSKIP(testsupport::NoTestServerReason().c_str());
    FillCatalogue();
  }

  // Before 30.12.1899 a time stamp's time of day counts back from its day on the system's scale: the export
  // wrote 1850-01-01 12:00 as 02.01.1850 and 1899-12-29 18:00 as 30.12.1899 06:00. Either side of that day,
  // and the DATE and TIME columns beside them, come back as stored.
  void TimeStampsOnBothSidesOfDayZeroAreExportedAsStored() {
    const char* stamps[] = {"1850-01-01 12:00:00.000", "1899-12-29 18:00:00.000", "1899-12-29 23:59:59.999",
                            "1899-12-30 06:00:00.000", "1899-12-31 00:00:00.001", "2024-03-01 12:00:00.000"};
    std::vector<std::string> inserts{"DELETE FROM t_items_data"};
    for (int i = 0; i < int(std::size(stamps)); ++i)
      inserts.push_back("INSERT INTO t_items_data (id, f_item_id, f_ts, f_day, f_clock) VALUES (" +
                        std::to_string(i + 1) + ", 1, '" + stamps[i] + "', '" + std::string(stamps[i], 10) + "', '" +
                        std::string(stamps[i] + 11) + "')");
    {
      TPanelConnection connection(Params());
      connection.Connect();
      connection.StartTransaction();
      for (const auto& sql : inserts) connection.ExecSQL(sql);
      connection.Commit();
    }
    const std::string dump =
        "SELECT LIST(CAST(f_ts AS VARCHAR(30)) || ' ' || f_day || ' ' || f_clock, ',') FROM "
        "(SELECT * FROM t_items_data ORDER BY id)";
    const std::string before = Value(dump);
    const QString file = NewFile("sql");
    {
      TPanelConnection connection(Params());
      connection.Connect();
      QCOMPARE(ExportItemsData(connection, file.toStdString(), {}, false), qint64(std::size(stamps)));
    }
    const QStringList lines = ScriptLines(file);
    for (const char* written : {"'01.01.1850 12:00:00.000', 0, NULL, NULL, NULL, '01.01.1850', '12:00:00.000');",
                                "'29.12.1899 18:00:00.000', 0, NULL, NULL, NULL, '29.12.1899', '18:00:00.000');",
                                "'29.12.1899 23:59:59.999'", "'30.12.1899 06:00:00.000'", "'31.12.1899 00:00:00.001'"})
      QVERIFY2(lines.filter(written).size() == 1, written);
    Exec({"DELETE FROM t_items_data"});
    QByteArray utf8 = QString(lines.join("\n")).toUtf8();
    TPanelConnection connection(Params());
    connection.Connect();
    QVERIFY(RunScript(connection, std::string_view(utf8.constData(), utf8.size())));
    connection.Commit();
    QCOMPARE(Value(dump), before);
  }

  void AnEmptyPeriodWritesTheHeaderOnly() {
    Refill();
    const QString file = NewFile("sql");
    TPanelConnection connection(Params());
    connection.Connect();
    QCOMPARE(ExportItemsData(connection, file.toStdString(), {EncodeDate(2030, 1, 1), std::nullopt}, true), 0);
    const QStringList lines = ScriptLines(file);
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[3], QString("   RECORDS: 0"));
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string("2503"));
  }

  // Exactly 1,000 rows: the 1,000th INSERT is followed by two COMMITs. The period runs from the start.
  void AThousandRowsEndInTwoCommits() {
    Refill();
    Exec({"DELETE FROM t_items_data WHERE id > 1100"});
    const QString file = NewFile("sql");
    TPanelConnection connection(Params());
    connection.Connect();
    QCOMPARE(ExportItemsData(connection, file.toStdString(), {std::nullopt, EncodeDate(2024, 3, 31)}, false), 1000);
    const QStringList lines = ScriptLines(file);
    QCOMPARE(lines.size(), 6 + 1000 + 2);
    QCOMPARE(lines.mid(1005), (QStringList{lines[1005], "COMMIT;", "COMMIT;"}));
  }

  // Deleting after the export removes what the file holds and nothing else, in the same snapshot: a reading
  // stored meanwhile in the period stays.
  void DeletionAfterExportTakesTheExportedRowsOnly() {
    Refill();
    const QString file = NewFile("sql");
    TPanelConnection connection(Params());
    connection.Connect();
    bool stored = false;
    QList<TItemsDataProgress::TStage> stages;
    const auto progress = [&](const TItemsDataProgress& p) {
      if (stages.isEmpty() || stages.last() != p.Stage) stages << p.Stage;
      if (stored || p.Done == 0) return;
      Exec({"INSERT INTO t_items_data (id, f_item_id, f_ts) VALUES (5000, 1, '2024-03-05 12:00:00')"});
      stored = true;
    };
    const TItemsDataPeriod period{EncodeDate(2024, 3, 1), EncodeDate(2024, 3, 15)};
    QCOMPARE(ExportItemsData(connection, file.toStdString(), period, true, progress), 2500);
    QVERIFY(stored);
    // Each count is told before it runs: the line says what the wait is for.
    QCOMPARE(stages, (QList<TItemsDataProgress::TStage>{TItemsDataProgress::psCount, TItemsDataProgress::psExport,
                                                        TItemsDataProgress::psCount, TItemsDataProgress::psDelete}));
    QCOMPARE(ScriptLines(file).filter("INSERT").size(), 2500);
    QCOMPARE(Ids("1 = 1"), std::string("3003 3004 3005 5000"));
  }

  // The deletion waits for the whole file: a file that cannot be written (here at its close, on a full disk)
  // ends the export with the error, and no reading is deleted.
  void AFileThatCannotBeWrittenKeepsTheRows() {
    Refill();
    TPanelConnection connection(Params());
    connection.Connect();
    const TItemsDataPeriod period{EncodeDate(2024, 3, 15), EncodeDate(2024, 3, 31)};
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ExportItemsData(connection, "/dev/full", period, true));
    QVERIFY(!connection.InTransaction());
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string("2503"));
  }

  void cleanupTestCase() { ShutdownPanelDatabase(); }
};

QTEST_GUILESS_MAIN(ItemsDataQTest)
#include "ItemsData.qtest.moc"
