#pragma once

#include "dialogs/DataTaskForm.h"

class QCheckBox;
class QDateEdit;
class IPanelContext;

// "Export items' data": the stored readings of a period to an SQL script that the import runs, optionally
// deleting them from the database afterwards.
class TExportSensorsDataForm : public TDataTaskForm {
  Q_OBJECT
 public:
  explicit TExportSensorsDataForm(IPanelContext& context);

 private:
  void Button2Click();

  IPanelContext& fContext;
  QCheckBox* DateTimePicker1Checked;
  QDateEdit* DateTimePicker1;
  QCheckBox* DateTimePicker2Checked;
  QDateEdit* DateTimePicker2;
  QCheckBox* CheckBox1;
};
