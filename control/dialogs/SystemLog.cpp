/*
 * Exports the rows of t_system_log within a chosen period to a semicolon-separated file.
 * Button2Click checks the period, connects, reads through SystemLogLines, asks for a file name and
 * writes through WriteSystemLog; connecting, reading and writing run under RunWithProgress. The
 * lines are held in memory between reading and writing, so the user is asked for a file only when
 * there is something to save. An empty result stands for "no records", which is why the header
 * line is added with the first row.
 */
#include "dialogs/SystemLog.h"

#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QTimeEdit>

#include <charconv>

#include "dialogs/DelSensorsData.h"
#include "dialogs/PanelContext.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/TextFileWriter.h"
#include "vask/TextUtils.h"
#include "widgets/MessageDialogs.h"

namespace {

// The names follow the order in which SystemLogLines writes the fields; a change there has to be
// made here too.
constexpr const char* Header = "id;time;type;controller_id;item_id;user_id;text";

// A column's text form; NULL and a column the table lacks give an empty field.
std::string FieldText(TPanelCursor& cursor, int i) {
  // A negative index has to be ruled out before the cast to size_t, which would turn it into a
  // huge one.
  if (i < 0 || cursor.IsNull(static_cast<size_t>(i))) return {};
  const auto field = static_cast<size_t>(i);
  switch (cursor.Fields()[field].Kind) {
    case TPanelFieldKind::Integer: return std::to_string(cursor.Integer(field));
    case TPanelFieldKind::Text:
    case TPanelFieldKind::FixedText: return std::string(cursor.Text(field));
    case TPanelFieldKind::Blob: return cursor.BlobText(field);
    case TPanelFieldKind::Float: return FormatDouble(cursor.Float(field));
    case TPanelFieldKind::Date:
    case TPanelFieldKind::Time:
    case TPanelFieldKind::TimeStamp: return FormatDBTimestamp(cursor.DateTime(field));
    default: throw std::runtime_error("Invalid data conversion");
  }
}

QTimeEdit* NewTimePicker(QWidget* parent, const char* name, QTime time) {
  auto* picker = new QTimeEdit(time, parent);
  picker->setObjectName(name);
  picker->setDisplayFormat("HH:mm:ss");
  return picker;
}

TDateTime MomentOf(const QDateEdit* date, const QTimeEdit* time) {
  const QTime t = time->time();
  return ComposeDateTime(DayOf(date->date()), EncodeTime(t.hour(), t.minute(), t.second(), t.msec()));
}

}  // namespace

std::vector<std::string> SystemLogLines(TPanelConnection& connection, TDateTime start, TDateTime end) {
  // Here nn stands for minutes and mm for the month: 14:07:09 on 5 March 2024 becomes '05.03.2024
  // 14:07:09', which Firebird reads day first because of the dots.
  const auto literal = [](TDateTime t) { return "'" + FormatDateTime("dd.mm.yyyy hh:nn:ss", t) + "'"; };
  std::vector<std::string> lines;
  connection.StartTransaction();
  {
    auto cursor = connection.OpenCursor("SELECT * FROM t_system_log WHERE f_ts >= " + literal(start) +
                                        " AND f_ts <= " + literal(end));
    // f_ts is kept out of the columns array because it has its own format, with a two-digit year,
    // and goes second in the line.
    const int ts = cursor->FieldIndex("f_ts");
    const int columns[] = {
        cursor->FieldIndex("id"),        cursor->FieldIndex("f_type"),    cursor->FieldIndex("f_controller_id"),
        cursor->FieldIndex("f_item_id"), cursor->FieldIndex("f_user_id"), cursor->FieldIndex("f_text")};
    while (cursor->Next()) {
      if (lines.empty()) lines.emplace_back(Header);
      std::string line;
      AppendCsvField(line, FieldText(*cursor, columns[0]), ';');
      line += ';';
      if (ts >= 0 && !cursor->IsNull(static_cast<size_t>(ts)))
        line += FormatDateTime("dd.mm.yy hh:nn:ss", cursor->DateTime(static_cast<size_t>(ts)));
      // Starts at 1 because the id is already written. The separator goes in front of each field,
      // so NULLs keep their places: id 17, type 2 and the text Started, with the rest NULL, give
      // 17;;2;;;;Started.
      for (size_t n = 1; n < std::size(columns); ++n) {
        line += ';';
        AppendCsvField(line, FieldText(*cursor, columns[n]), ';');
      }
      lines.push_back(std::move(line));
    }
  }
  // The transaction only read, so there is nothing to commit; the block above has already
  // destroyed the cursor that used it.
  connection.Rollback();
  return lines;
}

void WriteSystemLog(const std::string& fileName, const std::vector<std::string>& lines) {
  TTextFileWriter file(fileName, TTextFileWriter::TEncoding::Utf8);
  for (const auto& line : lines) file.WriteLine(line);
  file.Close();
}

TVaskKestroFormSystemLog::TVaskKestroFormSystemLog(IPanelContext& context)
    : TDataTaskForm(context.OwnerWindow(), "System Log"), fContext(context) {
  setObjectName("VaskKestroFormSystemLog");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(6);
  // Read once, so both pickers start on the same day even if midnight passes meanwhile.
  const QDate today = QDate::currentDate();
  const auto datePicker = [&](const char* name) {
    QDateEdit* picker = NewDataDatePicker(Panel(), name);
    picker->setDate(today);
    return picker;
  };
  grid->addWidget(new QLabel("Export system log between", Panel()), 0, 0);
  editFromDate = datePicker("editFromDate");
  editFromTime = NewTimePicker(Panel(), "editFromTime", QTime(0, 0));
  grid->addWidget(editFromDate, 0, 1);
  grid->addWidget(editFromTime, 0, 2);
  auto* andLabel = new QLabel("and", Panel());
  andLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(andLabel, 1, 0);
  editToDate = datePicker("editToDate");
  editToTime = NewTimePicker(Panel(), "editToTime", QTime(23, 59, 59, 999));
  grid->addWidget(editToDate, 1, 1);
  grid->addWidget(editToTime, 1, 2);
  PanelLayout()->addLayout(grid);
  AddButtons("Export", [this] { Button2Click(); });
  setFixedSize(sizeHint());
}

void TVaskKestroFormSystemLog::Button2Click() {
  const TDateTime start = MomentOf(editFromDate, editFromTime), end = MomentOf(editToDate, editToTime);
  if (start > end) return ExtMsgError("Invalid datetime period!");
  // Shared by the connecting and the reading task, whose lambdas hold copies of the pointer.
  auto connection = std::make_shared<TPanelConnection>(fContext.ConnectionParams());
  try {
    RunWithProgress([connection](TProgress& progress) {
      progress.Show("Connecting to the database", 0, 0);
      connection->Connect();
    });
  } catch (const std::exception& e) {
    return ExtMsgError(QStringLiteral("Error while connecting the database! %1").arg(QString::fromStdString(e.what())));
  }
  const auto lines = RunWithProgress([connection, start, end](TProgress& progress) {
    progress.Show("Reading the system log", 0, 0);
    return SystemLogLines(*connection, start, end);
  });
  if (lines.empty()) return ExtMsgInfo("No records found!");

  const QString chosen = AskSaveFileName("File name", "Comma separated values (*.csv)", QString());
  // An empty name means no file was chosen; the lines read are dropped and nothing is written.
  if (chosen.isEmpty()) return;
  const std::string fileName = chosen.toStdString();
  RunWithProgress([&lines, fileName](TProgress& progress) {
    progress.Show("Writing the file", 0, 0);
    WriteSystemLog(fileName, lines);
  });
  ExtMsgInfo("System log exported successfully!");
}
