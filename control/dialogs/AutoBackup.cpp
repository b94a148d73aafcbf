/*
 * Edits the stored backup schedule: a folder, a set of weekdays and a time of day. The constructor
 * builds the fields and fills them from the settings; Button2Click checks the input, stores it and
 * sends the service "/reboot". Days are kept as a bit mask and the time as a fraction of a day, so
 * both are converted on the way in and on the way out.
 */
#include "dialogs/AutoBackup.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "dialogs/PanelContext.h"
#include "maintenance/SettingsHelper.h"
#include "vask/DateTimeUtils.h"
#include "widgets/DialogButtons.h"
#include "widgets/MessageDialogs.h"
#include "widgets/SlotGuard.h"
#include "widgets/Styles.h"

namespace {

constexpr int MsecPerDay = 24 * 60 * 60 * 1000;

// Takes the part after the whole days: 2.75 gives 0.75, or 64800000 ms, which is 18:00. Using
// floor keeps the fraction from being negative for values below zero.
QTime TimeOfDay(TDateTime value) {
  const double fraction = value - std::floor(value);
  // A fraction just under 1 can round up to 86400000, which is no valid time of day; the remainder
  // turns it into midnight.
  return QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::lround(fraction * MsecPerDay)) % MsecPerDay);
}

}  // namespace

TAutoBackupForm::TAutoBackupForm(IPanelContext& context) : QDialog(context.OwnerWindow()), fContext(context) {
  setObjectName("AutoBackupForm");
  setWindowTitle("Auto backup");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* panel = new QFrame(this);
  panel->setObjectName("Panel1");
  if (CarbonStyleActive()) {
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, StyleListBoxColor());
    panel->setPalette(p);
  }
  outer->addWidget(panel);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(16, 14, 16, 12);
  layout->addWidget(new QLabel("Backup directory", panel));
  auto* folderRow = new QHBoxLayout;
  folderRow->setSpacing(4);
  BFName = new QLineEdit(panel);
  BFName->setObjectName("BFName");
  // The folder can be changed through the browse button only, not by typing.
  BFName->setReadOnly(true);
  BFName->setMinimumWidth(360);
  folderRow->addWidget(BFName, 1);
  auto* browse = new QToolButton(panel);
  browse->setObjectName("Button1");
  browse->setText("...");
  folderRow->addWidget(browse);
  layout->addLayout(folderRow);
  layout->addSpacing(8);
  layout->addWidget(new QLabel("Run backup task at specified day/s:", panel));
  auto* days = new QGridLayout;
  // The index runs Monday to Sunday here, in the captions, in fDays and in DayBits; the four must
  // keep the same order.
  const char* names[7] = {"ABKMon", "ABKTue", "ABKWed", "ABKThu", "ABKFri", "ABKSat", "ABKSun"};
  const char* captions[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int d = 0; d < 7; ++d) {
    fDays[d] = new QCheckBox(captions[d], panel);
    fDays[d]->setObjectName(names[d]);
    // Four boxes to a row: Friday, d = 4, starts the second row.
    days->addWidget(fDays[d], d / 4, d % 4);
  }
  layout->addLayout(days);
  layout->addSpacing(8);
  auto* timeRow = new QHBoxLayout;
  timeRow->addWidget(new QLabel("At:", panel));
  DT = new QTimeEdit(panel);
  DT->setObjectName("DT");
  DT->setDisplayFormat("HH:mm");
  timeRow->addWidget(DT);
  timeRow->addStretch(1);
  layout->addLayout(timeRow);
  layout->addSpacing(8);
  layout->addWidget(SaveCancelButtons(*this, &TAutoBackupForm::Button2Click, panel, "Ok", "Button2"));

  connect(browse, &QToolButton::clicked, this, &TAutoBackupForm::Button1Click);

  // FormCreate: the stored schedule.
  const auto& settings = context.Settings();
  BFName->setText(QString::fromStdString(settings.DBBackupDirectory()));
  DT->setTime(TimeOfDay(settings.DBBackupTime()));
  // A stored mask of 0x15 ticks Monday (0x01), Wednesday (0x04) and Friday (0x10).
  for (int d = 0; d < 7; ++d) fDays[d]->setChecked((settings.DBBackupDays() & DayBits[d]) != 0);
  FolderBrowse1.Title = "Backup directory";
  setFixedSize(sizeHint());
}

void TAutoBackupForm::Button1Click() {
  // Cancelling keeps the folder shown so far.
  if (FolderBrowse1.Execute(this)) BFName->setText(FolderBrowse1.Directory);
}

void TAutoBackupForm::Button2Click() {
  Guarded([&] {
    // Both checks come before anything is stored. Their return leaves just the lambda, without
    // reaching accept, so the dialog stays open for correction.
    if (BFName->text().isEmpty()) return ExtMsgError("Backup directory not specified");
    std::uint8_t mask = 0;
    for (int d = 0; d < 7; ++d)
      if (fDays[d]->isChecked()) mask |= DayBits[d];
    if (mask == 0) return ExtMsgError("At least one day should be specified");
    using S = TVaskKestroSettings;
    TSettingsEdit edit(fContext.Settings());
    edit.Set(&S::DBBackupDirectory, &S::SetDBBackupDirectory, BFName->text().toStdString());
    edit.Set(&S::DBBackupDays, &S::SetDBBackupDays, mask);
    // The reverse of TimeOfDay, with no whole days: 18:00 is stored as 0.75. The cast has to come
    // before the division, as dividing integers would give 0 for any time.
    edit.Set(&S::DBBackupTime, &S::SetDBBackupTime,
             static_cast<TDateTime>(DT->time().msecsSinceStartOfDay()) / MsecPerDay);
    edit.Save();
    // Comes after Save, as does the message to the service. If one of these steps throws, accept
    // is skipped and the dialog stays open.
    fContext.SetSettingsModified(false);
    fContext.TellServiceAfterSave(this, "/reboot");
    accept();
  });
}
