/*
 * Deletes stored readings up to a chosen day, and supplies the confirmation, date and progress
 * helpers that the export dialog uses too. After the confirmation, Button2Click takes the
 * parameters and the date from the GUI side, then connects and deletes on a worker thread. The
 * count of deleted records comes back as the result of the run.
 */
#include "dialogs/DelSensorsData.h"

#include <QApplication>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>

#include "dialogs/PanelContext.h"
#include "maintenance/FormatSettingsPatch.h"
#include "maintenance/ItemsData.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/SettingsHelper.h"
#include "widgets/MessageDialogs.h"
#include "widgets/RunProgress.h"

bool ConfirmDataDeletion(QWidget* parent, const QString& instruction) {
  return ConfirmPermanentChange(parent, QApplication::applicationDisplayName(), instruction,
                                "Please make sure you know what you are doing or you may experience data loss!",
                                "Yes, delete the data");
}

void ShowDeletion(TDataTaskForm::TProgress& progress, const TItemsDataProgress& p) {
  // Any stage but psCount is shown as the deletion, so a caller with further stages has to sort
  // them out first, as the export does.
  if (p.Stage == TItemsDataProgress::psCount) return progress.Show("Counting the readings to delete", 0, 0);
  // The server deletes in one statement: a busy bar until it is done.
  progress.Show(QStringLiteral("Deleting %1 readings").arg(ProgressNumber(p.Total)), 0, 0);
}

// addMonths keeps the date valid: from 29 February 2024 it gives 28 February 2023.
QDate DefaultDataDate() { return QDate::currentDate().addMonths(-12); }

QDateEdit* NewDataDatePicker(QWidget* parent, const char* name) {
  auto* picker = new QDateEdit(DefaultDataDate(), parent);
  picker->setObjectName(name);
  picker->setCalendarPopup(true);
  picker->setDisplayFormat(PanelFormatSettings().ShortDateFormat);
  return picker;
}

// Carries no time of day, so 15 March means 15 March 00:00, and readings taken later that day lie
// after the limit.
TDateTime DayOf(const QDate& date) { return EncodeDate(date.year(), date.month(), date.day()); }

TDelSensorsDataForm::TDelSensorsDataForm(IPanelContext& context)
    : TDataTaskForm(context.OwnerWindow(), "Delete sensor's data"), fContext(context) {
  setObjectName("DelSensorsDataForm");
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Delete all sensor's data till", Panel()));
  DateTimePicker1 = NewDataDatePicker(Panel(), "DateTimePicker1");
  row->addWidget(DateTimePicker1);
  row->addStretch(1);
  PanelLayout()->addLayout(row);
  AddButtons("Execute", [this] { Button2Click(); });
  setFixedSize(sizeHint());
}

void TDelSensorsDataForm::Button2Click() {
  if (!ConfirmDataDeletion(this, "Are you sure you want to delete the data?")) return;
  const TPanelConnectionParams params = fContext.ConnectionParams();
  // Read before the run, since the worker must not touch the date picker.
  const TDateTime lastDay = DayOf(DateTimePicker1->date());
  std::int64_t deleted = 0;
  try {
    deleted = RunWithProgress([params, lastDay](TProgress& progress) {
      // Made with the run's cancel, so that pressing Cancel also ends a call the server is still
      // working on.
      TPanelConnection connection(params.LongWork(progress.Cancel()));
      progress.Show("Connecting to the database", 0, 0);
      connection.Connect();
      // Connecting stays outside, so TellLostServer deals only with a server lost during the
      // deletion itself.
      return TellLostServer([&] {
        return DeleteItemsDataUpTo(connection, lastDay,
                                   [&](const TItemsDataProgress& p) { ShowDeletion(progress, p); });
      });
    });
  } catch (const EPanelCancelled&) {
    // RunWithProgress turns any failure after a cancel into EPanelCancelled. Other failures pass
    // this handler and go to the guard that AddButtons put around the command.
    return ExtMsgError("The deletion was cancelled. No records were deleted.");
  }
  ExtMsgInfo(QStringLiteral("%1 records deleted").arg(deleted));
}
