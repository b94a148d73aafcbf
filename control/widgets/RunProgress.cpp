#include "widgets/RunProgress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

QString ProgressNumber(std::int64_t n) { return QLocale().toString(static_cast<qlonglong>(n)); }

TRunProgress::TRunProgress(QWidget* parent) : QWidget(parent) {
  setObjectName("runProgress");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  fText = new QLabel(this);
  fText->setObjectName("progressText");
  // On two lines where one is too short: a dialog of fixed size does not widen for it.
  fText->setWordWrap(true);
  fText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  fText->setMinimumHeight(2 * fText->fontMetrics().lineSpacing());
  layout->addWidget(fText);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  fBar = new QProgressBar(this);
  fBar->setObjectName("progressBar");
  fBar->setTextVisible(false);
  row->addWidget(fBar, 1);
  fCancel = new QPushButton("Cancel", this);
  fCancel->setObjectName("cancelRun");
  fCancel->hide();
  connect(fCancel, &QPushButton::clicked, this, [this] { CancelRun(); });
  row->addWidget(fCancel);
  layout->addLayout(row);
  fTimer.setInterval(100);
  connect(&fTimer, &QTimer::timeout, this, &TRunProgress::Update);
  hide();
}

void TRunProgress::Follow(const std::atomic<size_t>& done, const std::atomic<size_t>& total, const QString& text,
                          const QString& beforeTotal) {
  fDone = &done;
  fTotal = &total;
  fFormat = text;
  fBeforeTotal = beforeTotal;
  Update();
  SetShown(true);
  fTimer.start();
}

void TRunProgress::Show(const QString& text, std::int64_t done, std::int64_t total) {
  fTimer.stop();
  fDone = fTotal = nullptr;
  SetBar(done, total);
  fText->setText(total > 0 ? text + ": " + Count(done, total) : text);
  SetShown(true);
}

void TRunProgress::OfferCancel(std::function<void()> onCancel) {
  fOnCancel = std::move(onCancel);
  fCancel->setText("Cancel");
  fCancel->setEnabled(true);
  fCancel->show();
}

bool TRunProgress::CancelRun() {
  if (fCancel->isHidden()) return false;
  if (auto onCancel = std::exchange(fOnCancel, nullptr)) {
    fCancel->setText("Cancelling...");
    fCancel->setEnabled(false);
    onCancel();
  }
  return true;
}

void TRunProgress::Stop() {
  fOnCancel = nullptr;
  fCancel->hide();
  fTimer.stop();
  fDone = fTotal = nullptr;
  fText->clear();
  SetShown(false);
}

void TRunProgress::Update() {
  if (fDone == nullptr) return;
  const auto done = static_cast<std::int64_t>(fDone->load(std::memory_order_relaxed));
  const auto total = static_cast<std::int64_t>(fTotal->load(std::memory_order_relaxed));
  SetBar(done, total);
  fText->setText(total == 0 && !fBeforeTotal.isEmpty() ? fBeforeTotal : fFormat.arg(Count(done, total)));
}

QString TRunProgress::Count(std::int64_t done, std::int64_t total) {
  return ProgressNumber(done) + " of " + ProgressNumber(total);
}

void TRunProgress::SetBar(std::int64_t done, std::int64_t total) {
  // Until the total is known the bar only shows that work goes on. It counts in per mille, so that counts
  // beyond an int still fit.
  fBar->setRange(0, total > 0 ? 1000 : 0);
  if (total > 0) fBar->setValue(static_cast<int>(std::clamp<std::int64_t>(done, 0, total) * 1000 / total));
}

void TRunProgress::SetShown(bool shown) {
  if (isHidden() != shown) return;
  setVisible(shown);
  // A window of fixed size grows by the line while it shows and shrinks back after.
  QWidget* w = window();
  if (w == this || w->minimumSize() != w->maximumSize()) return;
  // The layouts between keep the sizes they last asked for until told otherwise.
  for (QWidget* p = parentWidget(); p != w; p = p->parentWidget()) {
    if (p->layout() != nullptr) p->layout()->invalidate();
    p->updateGeometry();
  }
  if (w->layout() != nullptr) w->layout()->activate();
  w->setFixedSize(w->sizeHint());
}
