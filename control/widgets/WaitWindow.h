#pragma once

#include <QDialog>

// The small window that shows while the database is updated: no caption buttons, centred on the screen,
// the wait cursor over it. Shown, not executed: its owner runs the update off the GUI thread and keeps the event
// loop running so that it paints.
class TWaitForm : public QDialog {
  Q_OBJECT
 public:
  explicit TWaitForm(QWidget* owner);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};
