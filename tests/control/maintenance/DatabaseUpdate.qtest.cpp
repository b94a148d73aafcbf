// The database update against a Firebird server on loopback, without a window: the backup before it, a broken
// script, and which steps the stored version runs.
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PanelDatabaseFixture.h"
#include "PanelTestSupport.h"
#include "TestSupport.h"
#include "firebird/Firebird.Schema.h"
#include "maintenance/DBUpdate.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/ScriptRunner.h"

namespace fs = std::filesystem;

namespace {

// Runs backups and version updates through TVaskKestroDBUpdate on real databases and judges them
// by what is stored afterwards: settings, readings and the system tables. The backup, script and
// version tests share one database, fDb, whose DB_VERSION row they set to choose the starting
// point of an update. The tests of earlier schemas give a database of their own to
// CheckUpdateFrom, which compares its SchemaObjects after the update with those of fDb. Qt Test
// calls the private slots in the order they are declared, between initTestCase and
// cleanupTestCase, and a slot ending in _data supplies the rows for its namesake.
constexpr const char* Scripts = KORVANE_SOURCE_DIR "/db/update/";

// The schema object by object, one line each, sorted: tables, columns with their types, indexes and constraints,
// exceptions, sequences, procedures and functions with their parameters and sources, triggers with theirs. Names
// the engine makes up (domains of columns, indexes of constraints) stay out: they differ between equal schemas.
std::vector<std::string> SchemaObjects(const TPanelConnectionParams& params) {
  // Each query yields two columns, which the loop below relies on: the describing line, and the
  // source text or NULL. In SQL one NULL operand makes a whole concatenation NULL, hence the
  // COALESCE around what may be unset. A first column X of table T, integer, not null and without
  // a default, gives "column T.X at 0 type 8/0 length 4 scale 0 not null 1". The test of
  // RDB$SYSTEM_FLAG keeps the engine's own objects out.
  static const char* const queries[] = {
      "SELECT 'table ' || TRIM(RDB$RELATION_NAME), NULL FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'column ' || TRIM(rf.RDB$RELATION_NAME) || '.' || TRIM(rf.RDB$FIELD_NAME) || ' at ' || "
      "rf.RDB$FIELD_POSITION || ' type ' || f.RDB$FIELD_TYPE || '/' || COALESCE(f.RDB$FIELD_SUB_TYPE, 0) || "
      "' length ' || COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH) || ' scale ' || "
      "COALESCE(f.RDB$FIELD_SCALE, 0) || ' not null ' || COALESCE(rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, 0) || ' ' || "
      "COALESCE(CAST(rf.RDB$DEFAULT_SOURCE AS VARCHAR(200)), CAST(f.RDB$DEFAULT_SOURCE AS VARCHAR(200)), ''), NULL "
      "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
      "JOIN RDB$RELATIONS r ON r.RDB$RELATION_NAME = rf.RDB$RELATION_NAME WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'index ' || TRIM(i.RDB$RELATION_NAME) || ' ' || TRIM(COALESCE(c.RDB$CONSTRAINT_NAME, "
      "i.RDB$INDEX_NAME)) || ' ' || TRIM(COALESCE(c.RDB$CONSTRAINT_TYPE, '')) || ' unique ' || "
      "COALESCE(i.RDB$UNIQUE_FLAG, 0) || ' descending ' || COALESCE(i.RDB$INDEX_TYPE, 0) || ' inactive ' || "
      "COALESCE(i.RDB$INDEX_INACTIVE, 0) || ' on ' || CAST((SELECT LIST(TRIM(s.RDB$FIELD_NAME)) FROM (SELECT "
      "s.RDB$FIELD_NAME FROM RDB$INDEX_SEGMENTS s WHERE s.RDB$INDEX_NAME = i.RDB$INDEX_NAME ORDER BY "
      "s.RDB$FIELD_POSITION) s) AS VARCHAR(1000)) || COALESCE(' references ' || TRIM(ri.RDB$RELATION_NAME) || "
      "' on delete ' || TRIM(rc.RDB$DELETE_RULE), ''), NULL FROM RDB$INDICES i LEFT JOIN RDB$RELATION_CONSTRAINTS c "
      "ON c.RDB$INDEX_NAME = i.RDB$INDEX_NAME LEFT JOIN RDB$REF_CONSTRAINTS rc ON rc.RDB$CONSTRAINT_NAME = "
      "c.RDB$CONSTRAINT_NAME LEFT JOIN RDB$INDICES ri ON ri.RDB$INDEX_NAME = i.RDB$FOREIGN_KEY "
      "WHERE COALESCE(i.RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'exception ' || TRIM(RDB$EXCEPTION_NAME) || ' ' || RDB$MESSAGE, NULL FROM RDB$EXCEPTIONS "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'sequence ' || TRIM(RDB$GENERATOR_NAME), NULL FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'procedure ' || TRIM(RDB$PROCEDURE_NAME), RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'parameter ' || TRIM(p.RDB$PROCEDURE_NAME) || '.' || TRIM(p.RDB$PARAMETER_NAME) || ' ' || "
      "p.RDB$PARAMETER_TYPE || ' at ' || p.RDB$PARAMETER_NUMBER || ' type ' || f.RDB$FIELD_TYPE || ' length ' || "
      "COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH), NULL FROM RDB$PROCEDURE_PARAMETERS p JOIN RDB$FIELDS f "
      "ON f.RDB$FIELD_NAME = p.RDB$FIELD_SOURCE WHERE COALESCE(p.RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'function ' || TRIM(RDB$FUNCTION_NAME), RDB$FUNCTION_SOURCE FROM RDB$FUNCTIONS "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'argument ' || TRIM(a.RDB$FUNCTION_NAME) || '.' || TRIM(COALESCE(a.RDB$ARGUMENT_NAME, '')) || ' at ' || "
      "a.RDB$ARGUMENT_POSITION || ' type ' || f.RDB$FIELD_TYPE || ' length ' || COALESCE(f.RDB$CHARACTER_LENGTH, "
      "f.RDB$FIELD_LENGTH), NULL FROM RDB$FUNCTION_ARGUMENTS a JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = "
      "a.RDB$FIELD_SOURCE WHERE COALESCE(a.RDB$SYSTEM_FLAG, 0) = 0",
      "SELECT 'trigger ' || TRIM(RDB$TRIGGER_NAME) || ' on ' || TRIM(COALESCE(RDB$RELATION_NAME, '')) || ' type ' || "
      "RDB$TRIGGER_TYPE || ' at ' || RDB$TRIGGER_SEQUENCE || ' inactive ' || COALESCE(RDB$TRIGGER_INACTIVE, 0), "
      "RDB$TRIGGER_SOURCE FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0"};
  // A connection of its own sees what the update has committed, and nothing that another
  // connection still holds open.
  TPanelConnection connection(params);
  connection.Connect();
  connection.StartTransaction();
  std::vector<std::string> lines;
  for (const char* sql : queries) {
    auto cursor = connection.OpenCursor(sql);
    while (cursor->Next()) {
      std::string line(cursor->Text(0));
      // The source is added to the line it belongs to, so a trigger or procedure that differs only
      // in its body gives a different line. Objects without a source, and the queries that select
      // NULL here, stay at the line alone.
      if (!cursor->IsNull(1)) line += ":\n" + cursor->BlobText(1);
      lines.push_back(std::move(line));
    }
  }
  // Nothing was written, so there is nothing to commit; each cursor has gone out of scope with its
  // turn of the loop before the transaction ends.
  connection.Rollback();
  // The queries have no ORDER BY, and a database brought forward step by step may store its
  // objects in another order than one created whole. Sorting makes the two vectors comparable with
  // a plain equality.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

// Server, database and data folder come from the fixture. A failed QVERIFY or QCOMPARE returns
// from its function at once and skips the resetting of DB_VERSION at the end, so a test that
// depends on the version sets it first instead of trusting the one before.
class DatabaseUpdateQTest : public QObject, private TPanelDatabaseFixture {
  Q_OBJECT
 private:
  // The index is the link between maker and user: initTestCase fills the vector in a fixed order
  // and the update tests pick entries 0 to 3. The first schema is made twice because an update
  // changes the database it is given, and that schema is tried both as 1.8 and as 1.9.
  std::vector<std::unique_ptr<testsupport::TestDatabase>> fEarlier;  // of earlier schemas, one per update test

  // Returned by value, so a test can change the path in its copy without touching the others. It
  // can be called only after initTestCase, which sets the server, the database and the folder.
  TPanelConnectionParams Params() const {
    return {fServer->Host, fServer->User, fServer->Password, fDb->Path(), fFolder.toStdString()};
  }
  // The key goes into the SQL text as it is, so it must not contain a quote.
  std::string Setting(const std::string& key) const {
    return QueryValue(Params(), "select f_value from t_settings where f_key = '" + key + "'");
  }
  // Works whether or not the key has a row yet: matching (f_key) updates the row that is there and
  // inserts one otherwise. Key and value are placed between quotes unescaped, so neither may
  // contain one; an empty value is fine and is used for the "empty" version.
  void SetSetting(const std::string& key, const std::string& value) const {
    ExecStatements(Params(), {"update or insert into t_settings (f_key, f_value) values ('" + key + "', '" + value +
                              "') matching (f_key)"});
  }

 private slots:
  void initTestCase() {
    // Made by isql before this process's panel engine points the environment (inherited by isql) at its own
    // configuration and lock folder.
    for (const char* schema :
         {"schema-first.sql", "schema-first.sql", "schema-before-numbers.sql", "schema-before-turn-keys.sql"})
      fEarlier.push_back(std::make_unique<testsupport::TestDatabase>(testsupport::SchemaFixture(schema)));
    QVERIFY(fData.isValid());
    // The folder becomes part of Params(), so it has to be set before the first test asks for
    // parameters.
    fFolder = UsePanelDataFolder(fData);
    // A skip in initTestCase skips the test functions of the class too, so a machine without a
    // server reports a reason instead of a row of failures.
    if (!testsupport::StartServerWithDatabase(fServer, fDb)) QSKIP(testsupport::NoTestServerReason().c_str());
  }

  void ASecondBackupBeforeUpdateKeepsTheFirst() {
    TVaskKestroDBUpdate update(Scripts);
    QVERIFY2(update.BackupBeforeUpdate(Params()), update.LastUpdateError().c_str());
    // Copied before the second backup, because BackupFileName() then tells the newer name.
    const std::string first = update.BackupFileName();
    QVERIFY2(update.BackupBeforeUpdate(Params()), update.LastUpdateError().c_str());
    QVERIFY(update.BackupFileName() != first);
    // The first file is looked for only after the second backup: that is the moment at which it
    // could have been overwritten or removed.
    QVERIFY(fs::exists(first) && fs::exists(update.BackupFileName()));
  }

  void ABackupTheServerCannotWriteFailsTheUpdate() {
    TVaskKestroDBUpdate update(Scripts);
    // Host, user and password stay valid, so the path alone is what makes the backup fail.
    TPanelConnectionParams params = Params();
    params.Path = "/nonexistent-korvane-folder/kestro.fdb";  // no database, no folder for its backup
    QVERIFY(!update.BackupBeforeUpdate(params));
    // The failure is reported as false together with a text. An exception leaving
    // BackupBeforeUpdate would fail the test as well.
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
    // No statement fails here. The step is refused only because DB_VERSION is still 1.6 after the
    // script, and its change of TIME_ZONE_INT to 'x' has to be undone all the same.
    QTest::newRow("version not raised") << "UPDATE t_settings SET f_value = 'x' WHERE f_key = 'TIME_ZONE_INT';\n"
                                        << QStringList{"left the database version at \"1.6\" instead of \"1.7\""};
    // A null QString is not the same as an empty one: isNull() in the test keeps the file from
    // being written, while an empty text would create an empty script.
    QTest::newRow("missing file") << QString() << QStringList{"cannot be read"};
  }
  void ABrokenScriptLeavesTheDatabaseAsBeforeIt() {
    QFETCH(QString, script);
    QFETCH(QStringList, fragments);
    QTemporaryDir folder;
    // The delivered scripts are copied so that one can be replaced without touching the source
    // folder, and so that the replaced one is the only fault.
    for (const auto& entry : fs::directory_iterator(Scripts))
      fs::copy_file(entry.path(), fs::path(folder.path().toStdString()) / entry.path().filename());
    const QString broken = folder.path() + "/dbUpdate_16-17.sql";
    QFile::remove(broken);
    if (!script.isNull()) testsupport::WriteFile(broken.toStdString(), script.toStdString());
    // Version 1.6 makes 16-17 the first step to run. The 60 is the known value that the scripts
    // above overwrite with 'x'.
    SetSetting("DB_VERSION", "1.6");
    SetSetting("TIME_ZONE_INT", "60");

    TVaskKestroDBUpdate update(folder.path().toStdString() + "/");
    QVERIFY(!update.UpdateDatabase(Params()));
    const QString error = QString::fromStdString(update.LastUpdateError());
    // The first line names the script and the details follow after the line break, which is why
    // the fragments are searched for separately.
    QVERIFY2(error.startsWith("Script error: dbUpdate_16-17.sql\n"), qPrintable(error));
    for (const auto& f : fragments) QVERIFY2(error.contains(f), qPrintable(error));
    // In the refused case the script had already written 1.7 and 'x', so reading 1.6 and 60 here
    // shows that the whole script was rolled back, not just its last statement.
    QCOMPARE(Setting("DB_VERSION"), std::string("1.6"));
    QCOMPARE(Setting("TIME_ZONE_INT"), std::string("60"));
    SetSetting("DB_VERSION", "1.9");
  }

  void TheStoredVersionDecidesWhichStepsRun_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("scripts");  // the scripts folder holds the delivered scripts (else none)
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("after");
    // The folder is empty, so success also shows that no script is needed when the version is
    // current and the schema is whole.
    QTest::newRow("current: nothing runs") << "1.9" << false << ""
                                           << "1.9";
    QTest::newRow("1.8: the last step") << "1.8" << true << ""
                                        << "1.9";
    // The first step needed from 1.7 is 17-18. Its absence is reported by name and the version
    // stays where it was.
    QTest::newRow("1.7 without scripts") << "1.7" << false << "Script error: dbUpdate_17-18.sql"
                                         << "1.7";
    // The scripts are there in this row, so the refusal comes from the version and not from a
    // missing file.
    QTest::newRow("too old") << "1.3" << true << "Unsupported database version"
                             << "1.3";
    // The minor number is the same as in 1.9, so a check that looked at the minor number alone
    // would take this database for a current one.
    QTest::newRow("0.9") << "0.9" << true << "Unsupported database version"
                         << "0.9";
    QTest::newRow("empty") << "" << true << "Unsupported database version"
                           << "";
    // The minor number 0 is below 9, so the major number has to decide that this database is
    // newer.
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
    // Both choices end in a slash, as the folder does in the other tests.
    TVaskKestroDBUpdate update(scripts ? std::string(Scripts) : empty.path().toStdString() + "/");
    const bool ok = update.UpdateDatabase(Params());
    QCOMPARE(ok, error.isEmpty());
    // Only the first line is compared, as the details after it may vary. In the rows that succeed
    // both sides are empty, so a successful update must leave no error text behind.
    QCOMPARE(QString::fromStdString(update.LastUpdateError()).section('\n', 0, 0), error);
    QCOMPARE(QString::fromStdString(Setting("DB_VERSION")), after);
    QCOMPARE(Setting("TIME_ZONE_INT"), std::string("60"));  // the data fix belongs to 15-16 only
    SetSetting("DB_VERSION", "1.9");
  }

  // The update to 1.9 gives each stored reading that has none the number of its value (the reports average
  // numbers), and leaves the others without.
  void TheUpdateGivesStoredReadingsTheirNumbers() {
    // Parents come before children because of the references between the tables, and the old
    // readings are deleted so that the counts below are exact. The numbers are cleared last, so
    // none is there before the update, whether or not the inserts set one.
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
    // The three counts cover the three rows: ' 21.5' becomes 21.5 despite its blank, '1e3' becomes
    // 1000, and the reading without a value stays without a number.
    QCOMPARE(QueryValue(Params(), "select count(*) from t_items_data where f_value_num = 21.5"), std::string("1"));
    QCOMPARE(QueryValue(Params(), "select count(*) from t_items_data where f_value_num = 1000"), std::string("1"));
    QCOMPARE(QueryValue(Params(), "select count(*) from t_items_data where f_value_num is null"), std::string("1"));
    ExecStatements(Params(), {"delete from t_items_data"});
  }

  // Whatever earlier schema a database has, of version 1.8 or 1.9, the update leaves the schema of a new database
  // object by object, keeps its readings and gives them their numbers; and it can run again. One function each:
  // an update with its validation takes a good part of the minute a test function has.
  void TheUpdateBringsTheFirstSchemaAt18Forward() { CheckUpdateFrom(*fEarlier[0], "1.8", false); }
  // The version already says 1.9 although the schema is the first one, so the version alone cannot
  // decide here: missing objects must bring the update about. With a whole schema at 1.9 nothing
  // runs, as the "current" row above shows.
  void TheUpdateBringsTheFirstSchemaAt19Forward() { CheckUpdateFrom(*fEarlier[1], "1.9", false); }
  // This schema has no f_value_num column yet, so clearing the numbers beforehand would be
  // refused; hence false.
  void TheUpdateBrings19WithoutNumbersForward() { CheckUpdateFrom(*fEarlier[2], "1.9", false); }
  void TheUpdateBrings19WithLastingTurnRowsForward() { CheckUpdateFrom(*fEarlier[3], "1.9", true); }
  // The reverse of the tests above: the schema is complete and only the version is behind, so the
  // script runs over objects that are there already.
  void TheUpdateOfTheCurrentSchemaAt18ChangesNoObject() {
    testsupport::TestDatabase current;
    CheckUpdateFrom(current, "1.8", true);
  }

  // The panel's engine is shut down while the fixture, and with it the data folder, still exists.
  void cleanupTestCase() { ShutdownPanelDatabase(); }

 private:
  // number: the database's schema has the readings' number.
  void CheckUpdateFrom(const testsupport::TestDatabase& old, const std::string& version, bool number) {
    // The server opens this file through Params(), not this process, so it has to be given access
    // before the first statement below.
    old.ShareWithServer();
    TPanelConnectionParams params = Params();
    params.Path = old.Path();
    // A long plain decimal (more than the engine converts at once), an exponent, a text, blanks around a number.
    const std::string longValue = "1234567890123456789012345678901234567890123456789012345.6789012";
    // The version is changed by a plain update, so the schema must bring its DB_VERSION row along.
    // Each of the four readings stands for one way in which a value can or cannot become a number.
    ExecStatements(
        params,
        {"update t_settings set f_value = '" + version + "' where f_key = 'DB_VERSION'",
         "insert into t_controllers (id) values (1)",
         "insert into t_items (id, f_controller_id, f_uid2) values (1, 1, 'a')",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, '1.5E2', '2024-03-10 12:00:00')",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, '" + longValue + "', '2024-03-10 12:01:00')",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, 'abc', '2024-03-10 12:02:00')",
         "insert into t_items_data (f_item_id, f_value, f_ts) values (1, ' 21.5', '2024-03-10 12:03:00')"});
    // Leaves the readings without numbers, so that those found later were given by the update.
    // Only a schema with the column can take the statement.
    if (number) ExecStatements(params, {"update t_items_data set f_value_num = null"});

    TVaskKestroDBUpdate update(Scripts);
    QVERIFY2(update.UpdateDatabase(params), update.LastUpdateError().c_str());
    QCOMPARE(QueryValue(params, "select f_value from t_settings where f_key = 'DB_VERSION'"),
             std::string(KorvaneDBVersion));
    // fDb is the yardstick, and it is read from the same server, so both lists come from the same
    // engine.
    const std::vector<std::string> expected = SchemaObjects(Params());
    QCOMPARE(SchemaObjects(params), expected);
    // Four counts are joined into one text, so a wrong result tells which value failed: "1011"
    // would mean the long decimal. That one has 55 digits before the point, about
    // 1.23456789012345e54, and is compared within a range because a double cannot hold all its
    // digits.
    const std::string numbers =
        "select (select count(*) from t_items_data where f_value = '1.5E2' and f_value_num = 150) || "
        "(select count(*) from t_items_data where f_value = '" +
        longValue +
        "' and f_value_num between 1.2345678901234e54 and 1.2345678901235e54) || "
        "(select count(*) from t_items_data where f_value = 'abc' and f_value_num is null) || "
        "(select count(*) from t_items_data where f_value = ' 21.5' and f_value_num = 21.5) from rdb$database";
    QCOMPARE(QueryValue(params, numbers), std::string("1111"));
    // The turns' rows of an earlier build are gone: a row left there would hold its turn for ever.
    QCOMPARE(QueryValue(params, "select count(*) from t_items_data_turns"), std::string("0"));

    // Once more, straight from the script: nothing changes.
    {
      // The script is run directly because UpdateDatabase would find the version current and the
      // schema whole and leave it out. The block ends the connection before the comparisons open
      // theirs.
      TPanelConnection connection(params);
      connection.Connect();
      connection.StartTransaction();
      QVERIFY(RunScript(connection, ReadScriptFile(std::string(Scripts) + KorvaneLastUpdateScript)));
      // The comparisons below read through other connections, so without the commit they would not
      // see what the second run did.
      connection.Commit();
    }
    QCOMPARE(SchemaObjects(params), expected);
    QCOMPARE(QueryValue(params, numbers), std::string("1111"));
    // A new database has nothing the update lacks: the update finds it whole.
    QVERIFY(MissingSchemaObjects([&](const std::string& sql) {
              // A connection for each query keeps the callback free of state. It asks the updated
              // database, which by now equals fDb object by object.
              TPanelConnection connection(params);
              connection.Connect();
              return connection.SelectFirstValue(sql);
            }).empty());
  }
};

// Starts a QCoreApplication without a GUI, so the test runs on a machine without a display.
QTEST_GUILESS_MAIN(DatabaseUpdateQTest)
#include "DatabaseUpdate.qtest.moc"
