/*
 * Gives dialogs with long database work their frame: a panel of controls, a progress row and a way
 * to cancel. RunWithProgress calls BeginRun, runs the work on another thread and calls EndRun
 * however it ends. Progress goes from the worker through TProgress::Show, which posts it to the
 * GUI thread, where SetProgress draws it. fRunning is used on the GUI thread only and decides
 * whether closing the window closes or cancels.
 */
#include "dialogs/DataTaskForm.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/RunProgress.h"
#include "widgets/SlotGuard.h"
#include "widgets/Styles.h"

namespace {

constexpr auto ProgressInterval = std::chrono::milliseconds(50);

}  // namespace

TDataTaskForm::TDataTaskForm(QWidget* owner, const QString& caption) : QDialog(owner) {
  setWindowTitle(caption);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  fPanel = new QFrame(this);
  fPanel->setObjectName("Panel1");
  if (CarbonStyleActive()) {
    // A plain child widget doesn't paint its palette's window colour unless this is set.
    fPanel->setAutoFillBackground(true);
    QPalette p = fPanel->palette();
    p.setColor(QPalette::Window, StyleListBoxColor());
    fPanel->setPalette(p);
  }
  fPanelLayout = new QVBoxLayout(fPanel);
  fPanelLayout->setContentsMargins(16, 14, 16, 12);
  fPanelLayout->setSpacing(8);
  outer->addWidget(fPanel);

  // Below the controls while a run shows it; the dialog grows by it then.
  fProgress = new TRunProgress(this);
  fProgress->setContentsMargins(16, 5, 16, 8);
  outer->addWidget(fProgress);
}

void TDataTaskForm::AddButtons(const QString& command, std::function<void()> onCommand) {
  auto* buttons = new QDialogButtonBox(fPanel);
  // ActionRole doesn't close the dialog, so it is still there to show the run and its outcome.
  auto* run = buttons->addButton(command, QDialogButtonBox::ActionRole);
  run->setObjectName("Button2");
  run->setDefault(true);
  auto* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
  close->setObjectName("Button1");
  connect(run, &QPushButton::clicked, this, [onCommand = std::move(onCommand)] { Guarded(onCommand); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  fPanelLayout->addSpacing(4);
  fPanelLayout->addWidget(buttons);
}

QString TDataTaskForm::AskSaveFileName(const QString& title, const QString& filter, const QString& defaultSuffix) {
  QFileDialog SaveDialog1(this, title, QString(), filter);
  // A dialog object and not the static getSaveFileName, which has no way to set a default suffix.
  SaveDialog1.setObjectName("SaveDialog1");
  SaveDialog1.setAcceptMode(QFileDialog::AcceptSave);
  if (!defaultSuffix.isEmpty()) SaveDialog1.setDefaultSuffix(defaultSuffix);
  if (SaveDialog1.exec() != QDialog::Accepted || SaveDialog1.selectedFiles().isEmpty()) return {};
  return SaveDialog1.selectedFiles().first();
}

void TDataTaskForm::reject() {
  // The worker refers to this form through its TProgress, so the form may not close before the
  // work has returned.
  if (fRunning)
    fProgress->CancelRun();
  else
    QDialog::reject();
}

void TDataTaskForm::closeEvent(QCloseEvent* event) {
  if (fRunning) {
    event->ignore();
    fProgress->CancelRun();
  } else {
    QDialog::closeEvent(event);
  }
}

void TDataTaskForm::BeginRun(const std::shared_ptr<TPanelCancel>& cancel) {
  fRunning = true;
  fProgress->Show(QString(), 0, 0);
  // The callback holds its own reference to the cancel, independent of the caller's.
  fProgress->OfferCancel([cancel] { cancel->Cancel(); });
}

void TDataTaskForm::EndRun() {
  fRunning = false;
  // The outcome is told by a message; a count left here would read as the state after it.
  fProgress->Stop();
}

void TDataTaskForm::SetProgress(const QString& text, std::int64_t done, std::int64_t total) {
  if (!fRunning) return;  // a step posted just before the run ended
  fProgress->Show(text, done, total);
}

void TDataTaskForm::TProgress::Show(const QString& text, std::int64_t done, std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  // A step is dropped only if it has the same text, is not the last and comes too soon: 10 of 100
  // shown 20 ms after 5 of 100 is skipped, 100 of 100 is not. Busy steps, 0 of 0, pass each time.
  if (text == fLastText && done != total && now - fLast < ProgressInterval) return;
  fLast = now;
  fLastText = text;
  // The posted call captures the form and not this, because the TProgress may be gone by the time
  // it runs.
  TDataTaskForm* form = &fForm;
  QMetaObject::invokeMethod(
      form, [form, text, done, total] { form->SetProgress(text, done, total); }, Qt::QueuedConnection);
}
