/*
 * Lets the user pick a colour for the alarm states and stores the choice. The constructor fills
 * one TColorPanel per state from the settings; a click on a panel opens a colour dialog that
 * changes just that panel's value. Nothing reaches the settings until Save, which writes the
 * colours first and then tells the service to reload them.
 */
#include "dialogs/ControllerSettings.h"

#include <QColorDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "dialogs/PanelContext.h"
#include "maintenance/SettingsHelper.h"
#include "widgets/DialogButtons.h"
#include "widgets/MessageDialogs.h"
#include "widgets/SlotGuard.h"

namespace {

constexpr int FixedState = 2;  // shown, never changed by this dialog

}  // namespace

TColorPanel::TColorPanel(QWidget* parent) : QLabel(parent) {
  setToolTip("Click to select color");
  setCursor(Qt::PointingHandCursor);
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Sunken);
  setMinimumSize(120, 22);
  setAutoFillBackground(true);
}

QColor TColorPanel::ToColor(int value) {
  // Tested before the bytes are taken apart, as "no colour" is a marker and not a mix of red,
  // green and blue.
  if (static_cast<std::uint32_t>(value) == TVaskKestroSettings::NoColor) return {};
  const auto v = static_cast<std::uint32_t>(value);
  // Red is the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255. The top byte is dropped.
  return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

int TColorPanel::FromColor(const QColor& color) {
  // The reverse of ToColor: red 255, green 128, blue 0 gives 0x000080FF. Alpha is lost, and an
  // invalid colour would come out as 0, which is black, so pState0Click checks validity first.
  return static_cast<int>(static_cast<std::uint32_t>(color.red()) | (static_cast<std::uint32_t>(color.green()) << 8) |
                          (static_cast<std::uint32_t>(color.blue()) << 16));
}

void TColorPanel::SetValue(int value) {
  // The raw number is kept beside the shown colour, so a panel the user leaves alone saves exactly
  // what it was given, "no colour" included.
  fValue = value;
  const QColor color = ToColor(value);
  // "No colour" shows the window's own background.
  setStyleSheet(color.isValid() ? QStringLiteral("background-color: %1;").arg(color.name()) : QString());
}

void TColorPanel::mousePressEvent(QMouseEvent* event) {
  // The colour dialog runs inside this emit; the base class gets the press only after it has
  // closed.
  if (event->button() == Qt::LeftButton && isEnabled()) emit clicked();
  QLabel::mousePressEvent(event);
}

TVaskKestroFormControllerSettings::TVaskKestroFormControllerSettings(IPanelContext& context)
    : QDialog(context.OwnerWindow()), fContext(context) {
  setObjectName("ControllerSettingsForm");
  setWindowTitle("Controller Settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  auto* group = new QGroupBox(" Vintor ", this);
  auto* grid = new QGridLayout(group);
  grid->setHorizontalSpacing(12);
  const auto colors = context.Settings().VintorAlarmColors();
  for (int state = 0; state < 7; ++state) {
    auto* label = new QLabel(QStringLiteral("Alarm state %1:").arg(state), group);
    auto* panel = new TColorPanel(group);
    panel->setObjectName(QStringLiteral("pState%1").arg(state));
    // at() throws when the settings hold fewer than seven colours, where [] would read past the
    // end.
    panel->SetValue(colors.at(state));
    if (state == FixedState) {
      label->setEnabled(false);
      panel->setEnabled(false);
    }
    grid->addWidget(label, state, 0);
    grid->addWidget(panel, state, 1);
    connect(panel, &TColorPanel::clicked, this, &TVaskKestroFormControllerSettings::pState0Click);
    fStates[state] = panel;
  }
  outer->addWidget(group);
  outer->addWidget(SaveCancelButtons(*this, &TVaskKestroFormControllerSettings::btnSaveClick));
  setFixedSize(sizeHint());
}

void TVaskKestroFormControllerSettings::pState0Click() {
  // One slot serves all the panels, so sender() tells which was clicked; it is null when the slot
  // is called other than by a signal.
  auto* panel = qobject_cast<TColorPanel*>(sender());
  if (panel == nullptr) return;
  QColorDialog cd(TColorPanel::ToColor(panel->Value()), this);
  cd.setObjectName("cd");
  cd.setOption(QColorDialog::DontUseNativeDialog);
  if (cd.exec() == QDialog::Accepted && cd.selectedColor().isValid())
    panel->SetValue(TColorPanel::FromColor(cd.selectedColor()));
}

void TVaskKestroFormControllerSettings::SaveControllerSettings() {
  TSettingsEdit edit(fContext.Settings());
  // Starts from the stored list, so that the fixed state, and entries past the seventh if there
  // are any, are written back unchanged.
  std::vector<int> colors = fContext.Settings().VintorAlarmColors();
  for (int state = 0; state < 7; ++state)
    if (state != FixedState) colors.at(state) = fStates[state]->Value();
  edit.Set(&TVaskKestroSettings::VintorAlarmColors, &TVaskKestroSettings::SetVintorAlarmColors, std::move(colors));
  edit.Save();
  // Reached only when Save did not throw; after a failure the modified mark stays as it was.
  fContext.SetSettingsModified(false);
}

void TVaskKestroFormControllerSettings::btnSaveClick() {
  try {
    SaveControllerSettings();
  } catch (const std::exception& e) {
    ExtMsgError(QStringLiteral("Error while saving settings!\n%1").arg(QString::fromStdString(e.what())));
    // The dialog stays open with the chosen colours, and the service is not told to reload.
    return;
  }
  // Outside the try above, so that trouble in telling the service is not reported as a failed
  // save: the file is already written.
  Guarded([&] { fContext.TellServiceAfterSave(this, "/reloadcontrolersettings"); });
  accept();
}
