#pragma once

#include <QDate>

#include "dialogs/DataTaskForm.h"
#include "vask/DateTimeUtils.h"

class QDateEdit;
struct TItemsDataProgress;
class IPanelContext;

// "Delete sensor's data": every stored reading up to the start of a chosen day, after two confirmations.
class TDelSensorsDataForm : public TDataTaskForm {
  Q_OBJECT
 public:
  explicit TDelSensorsDataForm(IPanelContext& context);

 private:
  void Button2Click();

  IPanelContext& fContext;
  QDateEdit* DateTimePicker1;
};

// The two questions before stored readings are deleted: the task dialog with instruction, then the yes/no
// question. True only when both were answered yes.
bool ConfirmDataDeletion(QWidget* parent, const QString& instruction);
// Shows a deletion of stored readings as it goes.
void ShowDeletion(TDataTaskForm::TProgress& progress, const TItemsDataProgress& p);
// Today minus 12 months, where both dialogs on stored readings start.
QDate DefaultDataDate();
// The date picker of those dialogs, in the panel's short date format.
QDateEdit* NewDataDatePicker(QWidget* parent, const char* name);
// The day as the system's date-time.
TDateTime DayOf(const QDate& date);
