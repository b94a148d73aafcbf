#include "widgets/WaitWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "widgets/Styles.h"

TWaitForm::TWaitForm(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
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
  setCursor(Qt::WaitCursor);
  setFixedSize(320, 100);
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
}

// The update cannot be stopped half-way: the window goes when its owner frees it. Only the user's close is
// refused; the program's own (the application quitting) is not.
void TWaitForm::closeEvent(QCloseEvent* event) {
  if (event->spontaneous())
    event->ignore();
  else
    QDialog::closeEvent(event);
}

void TWaitForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) QDialog::keyPressEvent(event);
}
