/*
 * Turns the rows of t_items_data, limited to a period of time stamps, into a script of INSERT
 * statements, and deletes such rows. An export opens a transaction, counts the rows, reads them
 * through a cursor, writes a line for each, and on request runs DeleteItemsData in that same
 * transaction before committing. The count, the SELECT and the DELETE take the same condition text
 * from the period, so they address the same rows. DeleteItemsData needs a transaction opened by
 * its caller, while ExportItemsData and DeleteItemsDataUpTo open their own and must find none
 * open.
 */
#include "maintenance/ItemsData.h"

#include <QDateTime>
#include <QLocale>

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "maintenance/FormatSettingsPatch.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/PanelError.h"
#include "maintenance/TextFileWriter.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace {

// Sizes the transactions of whoever runs the script later; the export itself stays in one
// transaction throughout.
constexpr std::int64_t RowsPerCommit = 1000;
constexpr std::int64_t RowsPerProgress = 1000;

// The catalogue keeps names upper case, as the engine folds unquoted names.
constexpr const char* ComputedColumnsSQL =
    "select R.RDB$FIELD_NAME, F.RDB$COMPUTED_BLR from RDB$RELATION_FIELDS R JOIN RDB$FIELDS F ON "
    "(R.RDB$FIELD_SOURCE = F.RDB$FIELD_NAME) where R.RDB$RELATION_NAME='T_ITEMS_DATA' and F.RDB$COMPUTED_BLR is "
    "not null";

// Must run inside the open transaction, since OpenCursor insists on one. The catalogue pads its
// names with blanks, so without Trim they would not match the field names that Exported looks up.
std::set<std::string> ComputedColumns(TPanelConnection& connection) {
  std::set<std::string> names;
  auto cursor = connection.OpenCursor(ComputedColumnsSQL);
  while (cursor->Next()) names.insert(Trim(cursor->Text(0)));
  return names;
}

// F_VALUE_NUM is worked out from F_VALUE when a reading is stored (the insert trigger fills it for an imported
// row), so a script holds the readings' columns as they were before it and imports anywhere.
bool Exported(const TPanelField& field, const std::set<std::string>& computed) {
  return field.Kind != TPanelFieldKind::Blob && field.Kind != TPanelFieldKind::Array &&
         computed.count(field.Name) == 0 && field.Name != "F_VALUE_NUM";
}

// Doubles each quote inside the text so that it cannot end the literal early: O'Neil becomes
// 'O''Neil'.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// An integer counted in 10^scale, with "." before its fraction whatever the locale.
void AppendScaled(std::string& out, std::int64_t value, int scale) {
  char digits[32];
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the lowest 64-bit value right, whose magnitude does not
  // fit a signed integer.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // No error check is needed: a 64-bit magnitude has at most 20 digits and the buffer holds 32.
  std::string text(digits, std::to_chars(digits, digits + sizeof digits, magnitude).ptr);
  if (scale > 0) text.append(static_cast<size_t>(scale), '0');
  if (scale < 0) {
    const size_t fraction = static_cast<size_t>(-scale);
    // Pads so that one digit stays before the point. With scale -2, the value 5 becomes "005" and
    // then "0.05", while -1234 needs no padding and gives "-12.34".
    if (text.size() <= fraction) text.insert(0, fraction + 1 - text.size(), '0');
    text.insert(text.size() - fraction, 1, '.');
  }
  if (negative) out += '-';
  out += text;
}

// The shortest text that reads back as the same number, "." whatever the locale.
void AppendFloat(std::string& out, double value) {
  char buffer[64];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Chooses the literal by the column's kind. Kinds without a case, such as Boolean, and binary text
// fall through to the error at the end, which aborts the export instead of writing a value that
// might not import.
void AppendValue(std::string& out, const TPanelCursor& cursor, size_t i, const TPanelField& field) {
  if (cursor.IsNull(i)) {
    out += "NULL";
    return;
  }
  switch (field.Kind) {
    case TPanelFieldKind::Text:
    case TPanelFieldKind::FixedText:
      if (field.Binary) break;
      return AppendQuoted(out, cursor.Text(i));
    case TPanelFieldKind::Integer: return AppendScaled(out, cursor.Integer(i), field.Scale);
    case TPanelFieldKind::Float: return AppendFloat(out, cursor.Float(i));
    case TPanelFieldKind::Date: out += DateToSQL(cursor.DateTime(i), true); return;
    case TPanelFieldKind::Time: out += TimeToSQL(cursor.DateTime(i), true); return;
    case TPanelFieldKind::TimeStamp: out += DateTimeToSQL(cursor.DateTime(i), true); return;
    default: break;
  }
  RaiseExtMsgError("Invalid data conversion");
}

// The moment of the export as the panel shows dates, with ":" in the time whatever the locale.
std::string ExportDate() {
  const QString format = PanelFormatSettings().ShortDateFormat + " hh:mm:ss";
  return QLocale::c().toString(QDateTime::currentDateTime(), format).toStdString();
}

void Report(const TItemsDataProgressHandler& progress, TItemsDataProgress::TStage stage, std::int64_t done,
            std::int64_t total) {
  // The handler may be empty, as it is by default, and calling an empty std::function would throw.
  if (progress) progress({stage, done, total});
}

std::int64_t CountOf(TPanelConnection& connection, const std::string& sql) {
  // No row, or text that does not parse as a number, counts as 0.
  return ParseInt64(connection.SelectFirstValue(sql).value_or("0")).value_or(0);
}

}  // namespace

// Both bounds are inclusive, but To stands for midnight: with From and To on the same day, only
// readings stamped exactly 00:00:00 match.
std::string TItemsDataPeriod::Predicate() const {
  if (From && To) return "f_ts >= " + DateToSQL(*From, true) + " and f_ts <= " + DateToSQL(*To, true);
  if (From) return "f_ts >= " + DateToSQL(*From, true);
  if (To) return "f_ts <= " + DateToSQL(*To, true);
  return {};
}

std::string TItemsDataPeriod::Condition() const {
  const std::string predicate = Predicate();
  return predicate.empty() ? predicate : " where " + predicate;
}

namespace {

std::int64_t WriteExport(TPanelConnection& connection, const std::string& fileName, const TItemsDataPeriod& period,
                         bool deleteAfter, const TItemsDataProgressHandler& progress) {
  TTextFileWriter file(fileName, TTextFileWriter::TEncoding::Utf16LE);
  // A snapshot (the engine's default transaction): the count, the rows and the deletion see the same readings.
  connection.StartTransaction();
  // Built once and used for both the count and the cursor, so the RECORDS line in the header
  // agrees with the rows that follow.
  const std::string condition = period.Condition();
  Report(progress, TItemsDataProgress::psCount, 0, 0);
  const std::int64_t count = CountOf(connection, "SELECT COUNT(*) as CNT FROM t_items_data" + condition);
  for (const std::string& line :
       {std::string("/*"), "   EXPORT DATE: " + ExportDate(), std::string("   TABLE NAME: t_items_data"),
        "   RECORDS: " + std::to_string(count), std::string("*/"), std::string()})
    file.WriteLine(line);
  // An empty period still leaves a file, holding just the header comment, and deleteAfter has
  // nothing to do.
  if (count == 0) {
    file.Close();
    connection.Rollback();
    return 0;
  }

  std::int64_t written = 0;
  {
    // The inner block destroys the cursor before the transaction is committed or rolled back
    // below, as OpenCursor requires.
    const std::set<std::string> computed = ComputedColumns(connection);
    auto cursor = connection.OpenCursor("SELECT * FROM t_items_data" + condition);
    std::vector<size_t> columns;
    std::string prefix = "INSERT INTO t_items_data (";
    // Keeps the positions of the exported columns. The column list and the values are both built
    // from them, so they stay in step when a column in the middle is left out.
    for (size_t i = 0; i < cursor->Fields().size(); ++i) {
      if (!Exported(cursor->Fields()[i], computed)) continue;
      if (!columns.empty()) prefix += ", ";
      prefix += '"' + cursor->Fields()[i].Name + '"';
      columns.push_back(i);
    }
    prefix += ") VALUES (";
    std::string line;
    Report(progress, TItemsDataProgress::psExport, 0, count);
    while (cursor->Next()) {
      // Assigning the prefix starts each row afresh while reusing the string's storage.
      line = prefix;
      for (size_t n = 0; n < columns.size(); ++n) {
        if (n > 0) line += ", ";
        AppendValue(line, *cursor, columns[n], cursor->Fields()[columns[n]]);
      }
      line += ");";
      file.WriteLine(line);
      ++written;
      if (written % RowsPerCommit == 0) file.WriteLine("COMMIT;");
      if (written % RowsPerProgress == 0) Report(progress, TItemsDataProgress::psExport, written, count);
    }
  }
  // Covers the rows after the last full thousand: 2,500 rows get a COMMIT after 1,000, 2,000 and
  // 2,500. With exactly 1,000 rows two COMMIT lines follow each other.
  file.WriteLine("COMMIT;");
  file.Close();
  Report(progress, TItemsDataProgress::psExport, written, count);

  if (deleteAfter) {
    const std::int64_t deleted = DeleteItemsData(connection, period, progress);
    // A difference means the DELETE did not hit exactly the rows in the file, so the deletion is
    // undone; the file, already closed, stays.
    if (deleted != written) {
      connection.Rollback();
      RaiseExtMsgError("The numbers of exported and deleted records are differens. The operation will be rolled back.");
    }
    connection.Commit();
  } else {
    // Without a deletion nothing was changed, so ending the snapshot by rollback loses nothing.
    connection.Rollback();
  }
  return written;
}

}  // namespace

std::int64_t ExportItemsData(TPanelConnection& connection, const std::string& fileName, const TItemsDataPeriod& period,
                             bool deleteAfter, const TItemsDataProgressHandler& progress) {
  try {
    return WriteExport(connection, fileName, period, deleteAfter, progress);
  } catch (...) {
    // The cursor and the file writer are already gone here, destroyed as the exception left
    // WriteExport. The rollback undoes an uncommitted deletion and leaves the connection free for
    // another transaction.
    connection.Rollback();
    throw;
  }
}

std::int64_t DeleteItemsData(TPanelConnection& connection, const TItemsDataPeriod& period,
                             const TItemsDataProgressHandler& progress) {
  // One statement: the server deletes in the order it stores the rows, several times faster than item by item
  // through the index. How far it is cannot be told meanwhile; the count before says how much it has to do.
  Report(progress, TItemsDataProgress::psCount, 0, 0);
  const std::int64_t total = CountOf(connection, "SELECT COUNT(*) FROM t_items_data" + period.Condition());
  Report(progress, TItemsDataProgress::psDelete, 0, total);
  const auto deleted =
      static_cast<std::int64_t>(connection.ExecSQLRowsAffected("DELETE FROM t_items_data" + period.Condition()));
  Report(progress, TItemsDataProgress::psDelete, deleted, total);
  return deleted;
}

std::int64_t DeleteItemsDataUpTo(TPanelConnection& connection, TDateTime lastDay,
                                 const TItemsDataProgressHandler& progress) {
  connection.StartTransaction();
  // Flooring drops the time of day, as a TDateTime counts days with the time as fraction: 45000.75
  // becomes 45000. If the deletion throws, the commit is skipped and the transaction is still
  // open.
  const std::int64_t deleted =
      DeleteItemsData(connection, TItemsDataPeriod{std::nullopt, std::floor(lastDay)}, progress);
  connection.Commit();
  return deleted;
}
