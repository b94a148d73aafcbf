#pragma once

#include <string>

class TFbQuery;

// The current row of a query as one CSV line without its end: every column in result order, separated by
// ",", a time stamp as "yyyy/mm/dd hh:nn:ss" whatever the machine's locale, NULL as nothing; a value that holds
// ",", a double quote, CR or LF in double quotes (inner ones doubled), any other as it is. Every column keeps
// its position, also after empty ones.
std::string CsvRow(const TFbQuery& aRow);
