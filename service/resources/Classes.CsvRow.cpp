#include "resources/Classes.CsvRow.h"

#include "framework/Firebird.h"
#include "vask/DateTimeUtils.h"

std::string CsvRow(const TFbQuery& aRow) {
  std::string line;
  for (int i = 0; i < aRow.FieldCount(); ++i) {
    if (i > 0) line += ',';
    if (aRow.IsNull(i)) continue;
    line += aRow.IsTimestamp(i) ? FormatDateTime("yyyy/mm/dd hh:nn:ss", aRow.AsDateTime(i)) : aRow.AsString(i);
  }
  return line;
}
