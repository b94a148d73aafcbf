#include "widgets/WaitWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <utility>

#include "widgets/Styles.h"

TWaitForm::TWaitForm(QWidget* owner, std::function<void()> onCancel)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), fOnCancel(std::move(onCancel)) {
  setObjectName("WaitForm");
  setWindowTitle(".:: Please wait ::.");
  // Modal to the whole panel: no command may start while the database is being updated.
  setWindowModality(Qt::ApplicationModal);
  if (CarbonStyleActive()) {
    QPalette p = palette();
    p.setColor(QPalette::Window, StyleListBoxColor());
    setPalette(p);
    setAutoFillBackground(true);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 24, 40, 24);
  auto* label = new QLabel("Update in progress...", this);
  label->setObjectName("Label1");
  label->setAlignment(Qt::AlignCenter);
  QFont f = label->font();
  f.setPointSizeF(f.pointSizeF() * 1.2);
  label->setFont(f);
  layout->addWidget(label);
  if (fOnCancel) {
    fCancel = new QPushButton("Cancel", this);
    fCancel->setObjectName("btnCancel");
    fCancel->setCursor(Qt::ArrowCursor);
    connect(fCancel, &QPushButton::clicked, this, [this] { Cancel(); });
    layout->addSpacing(8);
    layout->addWidget(fCancel, 0, Qt::AlignHCenter);
  }
  setCursor(Qt::WaitCursor);
  setFixedSize(320, fOnCancel ? 140 : 100);
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
}

// The window goes when its owner frees it, once the work has ended: the user's close cancels the work (when it
// may be cancelled) and is refused; the program's own (the application quitting) is not.
void TWaitForm::closeEvent(QCloseEvent* event) {
  if (event->spontaneous()) {
    event->ignore();
    Cancel();
  } else {
    QDialog::closeEvent(event);
  }
}

void TWaitForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape)
    Cancel();
  else
    QDialog::keyPressEvent(event);
}

void TWaitForm::Cancel() {
  auto onCancel = std::exchange(fOnCancel, nullptr);
  if (!onCancel) return;
  fCancel->setText("Cancelling...");
  fCancel->setEnabled(false);
  onCancel();
}
