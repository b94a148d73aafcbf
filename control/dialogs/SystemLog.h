#pragma once

#include <string>
#include <vector>

#include "dialogs/DataTaskForm.h"
#include "vask/DateTimeUtils.h"

class QDateEdit;
class QTimeEdit;
class TPanelConnection;
class IPanelContext;

// "System Log": the service's system log (t_system_log) of a period to a semicolon-separated text file.
class TVaskKestroFormSystemLog : public TDataTaskForm {
  Q_OBJECT
 public:
  explicit TVaskKestroFormSystemLog(IPanelContext& context);

 private:
  void Button2Click();

  IPanelContext& fContext;
  QDateEdit* editFromDate;
  QTimeEdit* editFromTime;
  QDateEdit* editToDate;
  QTimeEdit* editToTime;
};

// The lines of the export file: the header, then one line per log row from start to end (both to the whole
// second, milliseconds dropped) in the order the server returns them. A field holding ";", a quote or a line
// break is quoted, its quotes doubled, so that every record keeps its seven fields.
std::vector<std::string> SystemLogLines(TPanelConnection& connection, TDateTime start, TDateTime end);
// Writes the lines, CR LF after each, to fileName (replaced), UTF-8 as the system's text files are.
void WriteSystemLog(const std::string& fileName, const std::vector<std::string>& lines);
