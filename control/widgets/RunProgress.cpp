#include "widgets/RunProgress.h"

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QVBoxLayout>

TRunProgress::TRunProgress(QWidget* parent) : QWidget(parent) {
  setObjectName("runProgress");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  fText = new QLabel(this);
  fText->setObjectName("progressText");
  layout->addWidget(fText);
  fBar = new QProgressBar(this);
  fBar->setObjectName("progressBar");
  fBar->setTextVisible(false);
  layout->addWidget(fBar);
  fTimer.setInterval(100);
  connect(&fTimer, &QTimer::timeout, this, &TRunProgress::Update);
  hide();
}

void TRunProgress::Follow(const std::atomic<size_t>& done, const std::atomic<size_t>& total, const QString& text) {
  fDone = &done;
  fTotal = &total;
  fFormat = text;
  Update();
  show();
  fTimer.start();
}

void TRunProgress::Stop() {
  fTimer.stop();
  fDone = fTotal = nullptr;
  hide();
}

void TRunProgress::Update() {
  if (fDone == nullptr) return;
  const size_t done = fDone->load(std::memory_order_relaxed), total = fTotal->load(std::memory_order_relaxed);
  // Until the total is known the bar only shows that work goes on.
  fBar->setRange(0, total == 0 ? 0 : 1000);
  if (total > 0) fBar->setValue(static_cast<int>(std::min<size_t>(done, total) * 1000 / total));
  const QLocale locale;
  fText->setText(
      fFormat.arg(locale.toString(static_cast<qulonglong>(done)), locale.toString(static_cast<qulonglong>(total))));
}
