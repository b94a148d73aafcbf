/*
 * Builds the text column by column from the query's current row, without moving the cursor.
 */
#include "resources/Classes.CsvRow.h"

#include "firebird/Firebird.h"
#include "vask/DateTimeUtils.h"
#include "vask/TextUtils.h"

std::string CsvRow(const TFbQuery& aRow) {
  std::string line;
  for (int i = 0; i < aRow.FieldCount(); ++i) {
    if (i > 0) line += ',';
    // The comma is already written, so a, NULL, b gives "a,,b".
    if (aRow.IsNull(i)) continue;
    if (aRow.IsTimestamp(i))
      line += FormatDateTime("yyyy/mm/dd hh:nn:ss", aRow.AsDateTime(i));
    else
      AppendCsvField(line, aRow.AsString(i));
  }
  return line;
}
