/*
 * Exports stored readings of a period to an SQL file and can delete them afterwards. Button2Click
 * settles everything that needs the user first: the period, the confirmation if readings are to be
 * deleted, and the file name. Only then does the run start on a worker thread, with copies of
 * those choices, and the progress callback maps each stage to its text.
 */
#include "dialogs/ExportSensorsData.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>

#include <filesystem>

#include "dialogs/DelSensorsData.h"
#include "dialogs/PanelContext.h"
#include "maintenance/ItemsData.h"
#include "maintenance/PanelDatabase.h"
#include "widgets/MessageDialogs.h"

namespace {

// A date picker with the box that says whether it bounds the period.
QCheckBox* AddCheckedPicker(QWidget* parent, QHBoxLayout* row, const char* name, bool checked, QDateEdit*& picker) {
  auto* box = new QCheckBox(parent);
  box->setObjectName(QString(name) + "Checked");
  picker = NewDataDatePicker(parent, name);
  box->setChecked(checked);
  // Set by hand because toggled is connected only on the next line, after the box got its first
  // state.
  picker->setEnabled(checked);
  QObject::connect(box, &QCheckBox::toggled, picker, &QWidget::setEnabled);
  row->addWidget(box);
  row->addWidget(picker);
  return box;
}

}  // namespace

TExportSensorsDataForm::TExportSensorsDataForm(IPanelContext& context)
    : TDataTaskForm(context.OwnerWindow(), "Export items' data"), fContext(context) {
  setObjectName("ExportSensorsDataForm");
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  row->addWidget(new QLabel("Export items' data between", Panel()));
  // The start is off and the end is on at first, so an untouched dialog takes everything up to the
  // day 12 months ago.
  DateTimePicker1Checked = AddCheckedPicker(Panel(), row, "DateTimePicker1", false, DateTimePicker1);
  row->addSpacing(4);
  row->addWidget(new QLabel("and", Panel()));
  DateTimePicker2Checked = AddCheckedPicker(Panel(), row, "DateTimePicker2", true, DateTimePicker2);
  row->addStretch(1);
  PanelLayout()->addLayout(row);
  CheckBox1 = new QCheckBox("Delete after export", Panel());
  CheckBox1->setObjectName("CheckBox1");
  PanelLayout()->addWidget(CheckBox1);
  AddButtons("Export", [this] { Button2Click(); });
  setFixedSize(sizeHint());
}

void TExportSensorsDataForm::Button2Click() {
  TItemsDataPeriod period;
  // A box left unchecked leaves its bound unset, which means no limit on that side.
  if (DateTimePicker1Checked->isChecked()) period.From = DayOf(DateTimePicker1->date());
  if (DateTimePicker2Checked->isChecked()) period.To = DayOf(DateTimePicker2->date());
  // Both bounds are the start of their day, so equal days would span no time: 1 May to 1 May is
  // refused, 1 May to 2 May covers one day. With one bound missing there is nothing to compare.
  if (period.From && period.To && *period.To <= *period.From) return ExtMsgError("Incorrect period");
  const bool deleteAfter = CheckBox1->isChecked();
  // Asked before the file name, so a refusal ends the command before a file is chosen.
  if (deleteAfter && !ConfirmDataDeletion(this, "Are you sure you want to delete the data after export?")) return;

  const QString chosen = AskSaveFileName("File name", "SQL file (*.sql)", "sql");
  if (chosen.isEmpty()) return;
  const std::string fileName = chosen.toStdString();

  const TPanelConnectionParams params = fContext.ConnectionParams();
  std::int64_t exported = 0;
  try {
    // Captures by value: the worker has its own file name, period and parameters and reads no
    // widget.
    exported = RunWithProgress([=](TProgress& progress) {
      TPanelConnection connection(params.LongWork(progress.Cancel()));
      progress.Show("Connecting to the database", 0, 0);
      connection.Connect();
      return TellLostServer([&] {
        return ExportItemsData(connection, fileName, period, deleteAfter, [&](const TItemsDataProgress& p) {
          if (p.Stage == TItemsDataProgress::psCount) return progress.Show("Counting the readings to export", 0, 0);
          // ShowDeletion would show any stage but the count as a deletion, so it gets only
          // psDelete; the export falls through to the line below, with a real total.
          if (p.Stage == TItemsDataProgress::psDelete) return ShowDeletion(progress, p);
          progress.Show("Exporting readings", p.Done, p.Total);
        });
      });
    });
  } catch (const EPanelCancelled&) {
    // Half a file would pass for an export until it is imported: it goes.
    std::error_code ec;
    std::filesystem::remove(fileName, ec);
    return ExtMsgError("The export was cancelled. Nothing was deleted, and the incomplete file was removed.");
  }
  ExtMsgInfo(QStringLiteral("%1 records exported").arg(exported));
}
