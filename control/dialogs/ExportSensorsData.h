#pragma once

#include "dialogs/DataTaskForm.h"

class QCheckBox;
class QDateEdit;
class TVaskKestroFormMain;

// "Export items' data": the stored readings of a period to an SQL script that the import runs, optionally
// deleting them from the database afterwards.
class TExportSensorsDataForm : public TDataTaskForm {
  Q_OBJECT
 public:
  explicit TExportSensorsDataForm(TVaskKestroFormMain& owner);

 private:
  void Button2Click();

  TVaskKestroFormMain& fOwner;
  QCheckBox* DateTimePicker1Checked;
  QDateEdit* DateTimePicker1;
  QCheckBox* DateTimePicker2Checked;
  QDateEdit* DateTimePicker2;
  QCheckBox* CheckBox1;
};
