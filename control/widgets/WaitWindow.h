#pragma once

#include <QDialog>

#include <functional>

class QPushButton;

// The small window that shows while the database is updated: no caption buttons, centred on the screen,
// the wait cursor over it. Shown, not executed: its owner runs the update off the GUI thread and keeps the event
// loop running so that it paints. With onCancel, a "Cancel" button (btnCancel), Esc and the window's close call it
// once; the window stays until its owner frees it.
class TWaitForm : public QDialog {
  Q_OBJECT
 public:
  explicit TWaitForm(QWidget* owner, std::function<void()> onCancel = {});

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Cancel();

  QPushButton* fCancel = nullptr;
  std::function<void()> fOnCancel;
};
