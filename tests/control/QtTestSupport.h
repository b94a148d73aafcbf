#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

#include "maintenance/PanelDatabase.h"
#include "vask/AppUtils.h"
#include "widgets/MessageDialogs.h"

// A port that refuses connections: bound, never listening, and held until the test ends, so that no other
// test running meanwhile can take it and answer.
inline quint16 ClosedPort() {
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    qFatal("no port to hold closed");
  held.push_back(fd);
  return ntohs(address.sin_port);
}

// True in a child that RunTestInChild started.
inline bool InTestChild() { return qEnvironmentVariableIsSet("KORVANE_TEST_CHILD"); }

// Runs one test function of this program again in a child process with the extra environment, so that a
// crash fails the calling test instead of ending the run. The child's exit code, or -1 when it did not exit
// (a signal); its output is logged when the code is not 0.
inline int RunTestInChild(const QString& function, const QProcessEnvironment& extra) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KORVANE_TEST_CHILD", "1");
  env.insert(extra);
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {function});
  if (!child.waitForFinished(240000)) child.kill(), child.waitForFinished();
  const int code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  if (code != 0) qWarning().noquote() << "child" << function << "ended with" << code << ":\n" << child.readAll();
  return code;
}

// Points the panel at a fresh data folder (as KORVANE_DATA) under data; returns the settings folder in it
// (with a trailing "/"), created.
inline QString UseTestDataFolder(const QTemporaryDir& data) {
  QApplication::setApplicationDisplayName("Korvane Control");
  qputenv("KORVANE_DATA", data.path().toUtf8());
  SetAppCompanyFolder("Morvent/");
  const QString folder = data.path() + "/Morvent/Korvane/";
  QDir().mkpath(folder);
  return folder;
}

// The first column of a query's first row on a connection of its own ("<no row>" when there is none).
inline std::string QueryValue(const TPanelConnectionParams& params, const std::string& sql) {
  TPanelConnection connection(params);
  connection.Connect();
  return connection.SelectFirstValue(sql).value_or("<no row>");
}

// Runs statements on a connection of their own, in one transaction.
inline void ExecStatements(const TPanelConnectionParams& params, std::initializer_list<std::string> statements) {
  TPanelConnection connection(params);
  connection.Connect();
  connection.StartTransaction();
  for (const auto& sql : statements) connection.ExecSQL(sql);
  connection.Commit();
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
