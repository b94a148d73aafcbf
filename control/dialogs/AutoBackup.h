#pragma once

#include <QDialog>

#include <cstdint>

#include "widgets/FolderBrowse.h"

class QCheckBox;
class QLineEdit;
class QTimeEdit;
class IPanelContext;

// "Auto backup": the folder, weekdays and time of the service's automatic backup. Ok stores them and asks the
// service to restart, so that its backup thread takes the new schedule.
class TAutoBackupForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAutoBackupForm(IPanelContext& context);

  // The weekday bits: Monday 0x01 ... Sunday 0x40.
  static constexpr std::uint8_t DayBits[7] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

 private slots:
  void Button1Click();
  void Button2Click();

 private:
  IPanelContext& fContext;
  TFolderBrowse FolderBrowse1;
  QLineEdit* BFName;
  QCheckBox* fDays[7];
  QTimeEdit* DT;
};
