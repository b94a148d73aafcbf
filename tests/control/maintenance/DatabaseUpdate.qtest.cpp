// The database update against a Firebird server on loopback, without a window: the backup before it, a broken
// script, and which steps the stored version runs.
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <optional>

#include "DatabaseFixture.h"
#include "PanelTestSupport.h"
#include "TestSupport.h"
#include "maintenance/DBUpdate.h"
#include "maintenance/PanelDatabase.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Scripts = KORVANE_SOURCE_DIR "/db/update/";

}  // namespace

class DatabaseUpdateQTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir fData;
  QString fFolder;
  std::optional<testsupport::TestFbServer> fServer;
  std::unique_ptr<testsupport::TestDatabase> fDb;

  TPanelConnectionParams Params() const {
    return {fServer->Host, fServer->User, fServer->Password, fDb->Path(), fFolder.toStdString()};
  }
  std::string Setting(const std::string& key) const {
    return QueryValue(Params(), "select f_value from t_settings where f_key = '" + key + "'");
  }
  void SetSetting(const std::string& key, const std::string& value) const {
    ExecStatements(Params(), {"update or insert into t_settings (f_key, f_value) values ('" + key + "', '" + value +
                              "') matching (f_key)"});
  }

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UsePanelDataFolder(fData);
    if (!testsupport::StartServerWithDatabase(fServer, fDb)) QSKIP(testsupport::NoTestServerReason().c_str());
  }

  void ASecondBackupBeforeUpdateKeepsTheFirst() {
    TVaskKestroDBUpdate update(Scripts);
    QVERIFY2(update.BackupBeforeUpdate(Params()), update.LastUpdateError().c_str());
    const std::string first = update.BackupFileName();
    QVERIFY2(update.BackupBeforeUpdate(Params()), update.LastUpdateError().c_str());
    QVERIFY(update.BackupFileName() != first);
    QVERIFY(fs::exists(first) && fs::exists(update.BackupFileName()));
  }

  void ABackupTheServerCannotWriteFailsTheUpdate() {
    TVaskKestroDBUpdate update(Scripts);
    TPanelConnectionParams params = Params();
    params.Path = "/nonexistent-korvane-folder/kestro.fdb";  // no database, no folder for its backup
    QVERIFY(!update.BackupBeforeUpdate(params));
    QVERIFY(!update.LastUpdateError().empty());
  }

  // A refused statement rolls its script back and stops: the database stays at the last complete step.
  void ABrokenScriptLeavesTheDatabaseAsBeforeIt_data() {
    QTest::addColumn<QString>("script");  // dbUpdate_16-17.sql; null: the file is missing
    QTest::addColumn<QStringList>("fragments");
    QTest::newRow("refused statement")
        << "UPDATE t_settings SET f_value = 'x' WHERE f_key = 'TIME_ZONE_INT';\n"
           "UPDATE OR INSERT INTO t_settings (f_key, f_value) VALUES ('DB_VERSION', '1.7') MATCHING (f_key);\n"
           "-- the fault:\nINSERT INTO t_no_such_table VALUES (1);\n"
        << QStringList{"Statement at line 4:", "INSERT INTO t_no_such_table VALUES (1)", "Table unknown"};
    QTest::newRow("version not raised") << "UPDATE t_settings SET f_value = 'x' WHERE f_key = 'TIME_ZONE_INT';\n"
                                        << QStringList{"left the database version at \"1.6\" instead of \"1.7\""};
    QTest::newRow("missing file") << QString() << QStringList{"cannot be read"};
  }
  void ABrokenScriptLeavesTheDatabaseAsBeforeIt() {
    QFETCH(QString, script);
    QFETCH(QStringList, fragments);
    QTemporaryDir folder;
    for (const auto& entry : fs::directory_iterator(Scripts))
      fs::copy_file(entry.path(), fs::path(folder.path().toStdString()) / entry.path().filename());
    const QString broken = folder.path() + "/dbUpdate_16-17.sql";
    QFile::remove(broken);
    if (!script.isNull()) testsupport::WriteFile(broken.toStdString(), script.toStdString());
    SetSetting("DB_VERSION", "1.6");
    SetSetting("TIME_ZONE_INT", "60");

    TVaskKestroDBUpdate update(folder.path().toStdString() + "/");
    QVERIFY(!update.UpdateDatabase(Params()));
    const QString error = QString::fromStdString(update.LastUpdateError());
    QVERIFY2(error.startsWith("Script error: dbUpdate_16-17.sql\n"), qPrintable(error));
    for (const auto& f : fragments) QVERIFY2(error.contains(f), qPrintable(error));
    QCOMPARE(Setting("DB_VERSION"), std::string("1.6"));
    QCOMPARE(Setting("TIME_ZONE_INT"), std::string("60"));
    SetSetting("DB_VERSION", "1.9");
  }

  void TheStoredVersionDecidesWhichStepsRun_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("scripts");  // the scripts folder holds the delivered scripts (else none)
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("after");
    QTest::newRow("current: nothing runs") << "1.9" << false << ""
                                           << "1.9";
    QTest::newRow("1.8: the last step") << "1.8" << true << ""
                                        << "1.9";
    QTest::newRow("1.7 without scripts") << "1.7" << false << "Script error: dbUpdate_17-18.sql"
                                         << "1.7";
    QTest::newRow("too old") << "1.3" << true << "Unsupported database version"
                             << "1.3";
    QTest::newRow("0.9") << "0.9" << true << "Unsupported database version"
                         << "0.9";
    QTest::newRow("empty") << "" << true << "Unsupported database version"
                           << "";
    QTest::newRow("newer") << "2.0" << true << "The database version 2.0 is newer than this control panel supports"
                           << "2.0";
  }
  void TheStoredVersionDecidesWhichStepsRun() {
    QFETCH(QString, version);
    QFETCH(bool, scripts);
    QFETCH(QString, error);
    QFETCH(QString, after);
    QTemporaryDir empty;
    SetSetting("DB_VERSION", version.toStdString());
    SetSetting("TIME_ZONE_INT", "60");
    TVaskKestroDBUpdate update(scripts ? std::string(Scripts) : empty.path().toStdString() + "/");
    const bool ok = update.UpdateDatabase(Params());
    QCOMPARE(ok, error.isEmpty());
    QCOMPARE(QString::fromStdString(update.LastUpdateError()).section('\n', 0, 0), error);
    QCOMPARE(QString::fromStdString(Setting("DB_VERSION")), after);
    QCOMPARE(Setting("TIME_ZONE_INT"), std::string("60"));  // the data fix belongs to 15-16 only
    SetSetting("DB_VERSION", "1.9");
  }

  // The update to 1.9 gives each stored reading that has none the number of its value (the reports average
  // numbers), and leaves the others without.
  void TheUpdateGivesStoredReadingsTheirNumbers() {
    ExecStatements(
        Params(),
        {"update or insert into t_controllers (id) values (1) matching (id)",
         "update or insert into t_items (id, f_controller_id) values (1, 1) matching (id)", "delete from t_items_data",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, ' 21.5', '2024-03-10 12:00:00')",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, '1e3', '2024-03-10 12:01:00')",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, null, '2024-03-10 12:02:00')",
         "update t_items_data set f_value_num = null"});
    SetSetting("DB_VERSION", "1.8");
    TVaskKestroDBUpdate update(Scripts);
    QVERIFY2(update.UpdateDatabase(Params()), update.LastUpdateError().c_str());
    QCOMPARE(Setting("DB_VERSION"), std::string("1.9"));
    QCOMPARE(QueryValue(Params(), "select count(*) from t_items_data where f_value_num = 21.5"), std::string("1"));
    QCOMPARE(QueryValue(Params(), "select count(*) from t_items_data where f_value_num is null"), std::string("2"));
    ExecStatements(Params(), {"delete from t_items_data"});
  }

  void cleanupTestCase() { ShutdownPanelDatabase(); }
};

QTEST_GUILESS_MAIN(DatabaseUpdateQTest)
#include "DatabaseUpdate.qtest.moc"
