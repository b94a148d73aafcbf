#include "dialogs/DataTaskForm.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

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
    fPanel->setAutoFillBackground(true);
    QPalette p = fPanel->palette();
    p.setColor(QPalette::Window, StyleListBoxColor());
    fPanel->setPalette(p);
  }
  fPanelLayout = new QVBoxLayout(fPanel);
  fPanelLayout->setContentsMargins(16, 14, 16, 12);
  fPanelLayout->setSpacing(8);
  outer->addWidget(fPanel);

  auto* progressArea = new QWidget(this);
  // What runs, across the whole width and on two lines where one is too short (the dialog's size is fixed),
  // above the bar.
  auto* progressLayout = new QVBoxLayout(progressArea);
  progressLayout->setContentsMargins(16, 5, 16, 8);
  progressLayout->setSpacing(4);
  fProgressText = new QLabel(progressArea);
  fProgressText->setObjectName("ProgressText");
  fProgressText->setWordWrap(true);
  fProgressText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  fProgressText->setMinimumHeight(2 * fProgressText->fontMetrics().lineSpacing());
  fProgressBar = new QProgressBar(progressArea);
  fProgressBar->setObjectName("ProgressBar");
  fProgressBar->setTextVisible(true);
  progressLayout->addWidget(fProgressText);
  progressLayout->addWidget(fProgressBar);
  outer->addWidget(progressArea);
  // Keeps its room while hidden, so the fixed-size dialog does not jump when a run begins.
  QSizePolicy keep = fProgressBar->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  fProgressBar->setSizePolicy(keep);
  fProgressBar->hide();
}

void TDataTaskForm::AddButtons(const QString& command, std::function<void()> onCommand) {
  auto* buttons = new QDialogButtonBox(fPanel);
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
  SaveDialog1.setObjectName("SaveDialog1");
  SaveDialog1.setAcceptMode(QFileDialog::AcceptSave);
  if (!defaultSuffix.isEmpty()) SaveDialog1.setDefaultSuffix(defaultSuffix);
  if (SaveDialog1.exec() != QDialog::Accepted || SaveDialog1.selectedFiles().isEmpty()) return {};
  return SaveDialog1.selectedFiles().first();
}

void TDataTaskForm::reject() {
  if (!fRunning) QDialog::reject();
}

void TDataTaskForm::closeEvent(QCloseEvent* event) {
  if (fRunning)
    event->ignore();
  else
    QDialog::closeEvent(event);
}

void TDataTaskForm::BeginRun() {
  fRunning = true;
  fProgressText->clear();
  fProgressBar->setRange(0, 0);
  fProgressBar->show();
}

void TDataTaskForm::EndRun() {
  fRunning = false;
  // The outcome is told by a message; a count left here would read as the state after it.
  fProgressText->clear();
  fProgressBar->hide();
}

void TDataTaskForm::SetProgress(const QString& text, std::int64_t done, std::int64_t total) {
  if (!fRunning) return;  // a step posted just before the run ended
  fProgressText->setText(total > 0 ? QStringLiteral("%1: %2 of %3").arg(text).arg(done).arg(total) : text);
  // The bar counts in per mille, so that row counts beyond an int still fit.
  if (total > 0)
    fProgressBar->setRange(0, 1000), fProgressBar->setValue(static_cast<int>(done * 1000 / total));
  else
    fProgressBar->setRange(0, 0);
}

void TDataTaskForm::TProgress::Show(const QString& text, std::int64_t done, std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (text == fLastText && done != total && now - fLast < ProgressInterval) return;
  fLast = now;
  fLastText = text;
  TDataTaskForm* form = &fForm;
  QMetaObject::invokeMethod(
      form, [form, text, done, total] { form->SetProgress(text, done, total); }, Qt::QueuedConnection);
}
