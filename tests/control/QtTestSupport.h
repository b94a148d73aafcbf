#pragma once

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>

#include "PanelTestSupport.h"
#include "widgets/MessageDialogs.h"

// The same, with the title the panel's windows and messages show.
inline QString UseTestDataFolder(const QTemporaryDir& data) {
  QApplication::setApplicationDisplayName("Korvane Control");
  return UsePanelDataFolder(data);
}

// Answers the task dialogs that code under test shows modally: each one is recorded and handed to the next
// queued action (which presses a button or Esc). Dialogs beyond the queue are answered with Esc, so a test
// never hangs on a message it did not expect; it finds it in Seen instead.
class TDialogResponder : public QObject {
 public:
  struct TSeen {
    QString title, instruction, content;
    QStringList buttons;
  };
  using TAction = std::function<void(TTaskDialogForm&)>;

  TDialogResponder() {
    connect(&fTimer, &QTimer::timeout, this, [this] { Poll(); });
    fTimer.start(10);
  }
  void Then(TAction action) { fActions.push_back(std::move(action)); }
  void ThenPress(int number) {
    Then([number](TTaskDialogForm& d) {
      auto* button = d.findChild<QPushButton*>(QStringLiteral("button%1").arg(number));
      QVERIFY2(button != nullptr, qPrintable(QStringLiteral("no button %1").arg(number)));
      button->click();
    });
  }
  static void PressEsc(TTaskDialogForm& d) { QTest::keyClick(&d, Qt::Key_Escape); }

  QList<TSeen> Seen;

 private:
  void Poll() {
    auto* dialog = qobject_cast<TTaskDialogForm*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog == fLast || !dialog->isVisible()) return;
    fLast = dialog;
    TSeen seen;
    seen.title = dialog->windowTitle();
    if (auto* l = dialog->findChild<QLabel*>("instruction")) seen.instruction = l->text();
    if (auto* l = dialog->findChild<QLabel*>("contentText")) seen.content = l->text();
    for (int n = 100;; ++n) {
      auto* b = dialog->findChild<QPushButton*>(QStringLiteral("button%1").arg(n));
      if (b == nullptr) break;
      seen.buttons << b->text();
    }
    Seen << seen;
    TAction action = fActions.empty() ? TAction(&PressEsc) : std::move(fActions.front());
    if (!fActions.empty()) fActions.pop_front();
    // The dialog may close from inside the action: forget it so the next one (even at the same address) counts.
    QPointer<TTaskDialogForm> guard(dialog);
    action(*dialog);
    if (guard == nullptr || !guard->isVisible()) fLast = nullptr;
  }

  QTimer fTimer;
  std::deque<TAction> fActions;
  TTaskDialogForm* fLast = nullptr;
};
