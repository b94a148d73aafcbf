#pragma once

// What the suites on stored readings share: a test database with a column of each kind the export writes, the
// 2,503 readings of a fill, and the export file read back.

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "PanelDatabaseFixture.h"
#include "maintenance/PanelDatabase.h"

// Beyond the schema's columns: one of each kind the export writes, and a computed one it must leave out.
inline constexpr const char* ExtraColumns =
    "ALTER TABLE t_items_data ADD f_ratio DOUBLE PRECISION, ADD f_amount NUMERIC(9,2), ADD f_code CHAR(6), "
    "ADD f_day DATE, ADD f_clock TIME, ADD f_twice COMPUTED BY (f_item_id * 2)";

// Every column of a reading as the engine itself casts it to text, for comparing rows before and after.
inline constexpr const char* RowDumpSQL =
    "SELECT id || '|' || f_item_id || '|' || COALESCE(f_seq, '~') || '|' || COALESCE(f_value, '~') || '|' || "
    "COALESCE(f_value_bin, '~') || '|' || COALESCE(f_unit, '~') || '|' || COALESCE(f_multiplier, '~') || '|' || "
    "COALESCE(f_offset, '~') || '|' || COALESCE(f_pulse_width, '~') || '|' || COALESCE(f_control, '~') || '|' || "
    "COALESCE(f_alarm, '~') || '|' || COALESCE(f_alarm_state, '~') || '|' || COALESCE(f_min, '~') || '|' || "
    "COALESCE(f_max, '~') || '|' || COALESCE(f_hys, '~') || '|' || COALESCE(CAST(f_ts AS VARCHAR(30)), '~') || "
    "'|' || COALESCE(CAST(f_log_type AS VARCHAR(10)), '~') || '|' || COALESCE(CAST(f_ratio AS VARCHAR(40)), '~') || "
    "'|' || "
    "COALESCE(CAST(f_amount AS VARCHAR(20)), '~') || '|' || COALESCE(f_code, '~') || '|' || "
    "COALESCE(CAST(f_day AS VARCHAR(12)), '~') || '|' || COALESCE(CAST(f_clock AS VARCHAR(16)), '~') "
    "FROM t_items_data ORDER BY id";

// The 2,500 readings of the period (1 to 14 March 2024) and five around its edges.
inline constexpr const char* FillSQL =
    "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN "
    "WHILE (i <= 2498) DO BEGIN "
    "  INSERT INTO t_items_data (id, f_item_id, f_value, f_unit, f_ts, f_ratio, f_amount, f_code, f_day, f_clock) "
    "  VALUES (:i + 100, MOD(:i, 3) + 1, IIF(MOD(:i, 7) = 0, NULL, 'v' || :i), IIF(MOD(:i, 5) = 0, 'it''s', 'Cels'), "
    "    DATEADD(:i * 400 SECOND TO TIMESTAMP '2024-03-01 00:00:00.250'), :i / 8.0e0, CAST(-:i AS NUMERIC(9,2)) / 100, "
    "'ab', "
    "    DATE '2024-02-29', TIME '13:14:15.678'); "
    "  i = i + 1; END "
    "INSERT INTO t_items_data (id, f_item_id, f_ts) VALUES (3001, 1, '2024-03-01 00:00:00'); "
    "INSERT INTO t_items_data (id, f_item_id, f_ts) VALUES (3002, 2, '2024-03-15 00:00:00'); "
    "INSERT INTO t_items_data (id, f_item_id, f_ts) VALUES (3003, 1, '2024-02-29 23:59:59.999'); "
    "INSERT INTO t_items_data (id, f_item_id, f_ts) VALUES (3004, 2, '2024-03-15 00:00:00.001'); "
    "INSERT INTO t_items_data (id, f_item_id, f_value, f_ts) VALUES (3005, 3, 'late', '2024-03-20 10:00:00'); "
    "END";

// Reading 101 written in full: every kind of value, and the columns in the table's order.
inline constexpr const char* FirstLine =
    "INSERT INTO t_items_data (\"ID\", \"F_ITEM_ID\", \"F_SEQ\", \"F_VALUE\", \"F_VALUE_BIN\", \"F_UNIT\", "
    "\"F_MULTIPLIER\", \"F_OFFSET\", \"F_PULSE_WIDTH\", \"F_CONTROL\", \"F_ALARM\", \"F_ALARM_STATE\", \"F_MIN\", "
    "\"F_MAX\", \"F_HYS\", \"F_TS\", \"F_LOG_TYPE\", \"F_RATIO\", \"F_AMOUNT\", \"F_CODE\", \"F_DAY\", \"F_CLOCK\") "
    "VALUES (101, 2, NULL, 'v1', NULL, 'Cels', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "'01.03.2024 00:06:40.250', 0, 0.125, -0.01, 'ab    ', '29.02.2024', '13:14:15.678');";

// The export file as lines; fails the test unless it is UTF-16LE after a BOM with CR LF after every line.
inline QStringList ScriptLines(const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) return {"<cannot open>"};
  const QByteArray bytes = file.readAll();
  if (!bytes.startsWith("\xFF\xFE") || bytes.size() % 2 != 0) return {"<no UTF-16LE BOM>"};
  const QString text =
      QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
  if (!text.endsWith("\r\n")) return {"<no CR LF at the end>"};
  QStringList lines = text.split("\r\n");
  lines.removeLast();
  for (const QString& line : lines)
    if (line.contains('\n') || line.contains('\r')) return {"<a line break other than CR LF>"};
  return lines;
}

class TItemsDataFixture : protected TPanelDatabaseFixture {
 protected:
  int fFileNumber = 0;

  TPanelConnectionParams Params() const {
    return {fServer->Host, fServer->User, fServer->Password, fDb->Path(), fFolder.toStdString()};
  }
  void Exec(std::initializer_list<std::string> statements) const {
    TPanelConnection connection(Params());
    connection.Connect();
    connection.StartTransaction();
    for (const auto& sql : statements) connection.ExecSQL(sql);
    connection.Commit();
  }
  std::string Value(const std::string& sql) const {
    TPanelConnection connection(Params());
    connection.Connect();
    return connection.SelectFirstValue(sql).value_or("<no row>");
  }
  QStringList Rows(const std::string& where = {}) const {
    TPanelConnection connection(Params());
    connection.Connect();
    connection.StartTransaction();
    QStringList rows;
    std::string sql = RowDumpSQL;
    if (!where.empty()) sql.insert(sql.find(" ORDER BY"), " WHERE " + where);
    auto cursor = connection.OpenCursor(sql);
    while (cursor->Next()) rows << QString::fromStdString(std::string(cursor->Text(0)));
    return rows;
  }
  std::string Ids(const std::string& where) const {
    TPanelConnection connection(Params());
    connection.Connect();
    connection.StartTransaction();
    std::string ids;
    auto cursor = connection.OpenCursor("SELECT id FROM t_items_data WHERE " + where + " ORDER BY id");
    while (cursor->Next()) ids += (ids.empty() ? "" : " ") + std::to_string(cursor->Integer(0));
    return ids;
  }
  void Refill() {
    Exec({"DELETE FROM t_items_data", FillSQL});
    QCOMPARE(Value("SELECT COUNT(*) FROM t_items_data"), std::string("2503"));
  }
  QString NewFile(const char* extension) {
    return QStringLiteral("%1/out%2.%3").arg(fData.path()).arg(++fFileNumber).arg(extension);
  }
  // The extra columns, a controller and its three items.
  void FillCatalogue() const {
    Exec({ExtraColumns});
    Exec({"insert into t_controllers (id) values (1)",
          "insert into t_items (id, f_controller_id, f_uid2) values (1, 1, 'AI1')",
          "insert into t_items (id, f_controller_id, f_uid2) values (2, 1, 'AI2')",
          "insert into t_items (id, f_controller_id, f_uid2) values (3, 1, 'AI3')"});
  }
};
