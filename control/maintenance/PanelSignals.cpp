#include "maintenance/PanelSignals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

constexpr int QuitSignals[] = {SIGTERM, SIGINT};
// How long the way out after a signal may take before the process ends regardless.
constexpr std::chrono::milliseconds QuitGrace{700};

std::atomic<int> gWriteEnd{-1};  // the pipe's end the handler writes to; -1 until QuitOnSignals
bool gQuitSignalled = false;     // GUI thread only

void OnSignal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(gWriteEnd.load(), &byte, 1);
  errno = saved;
}

void Install() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : QuitSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void QuitOnSignals(QCoreApplication& app) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
  auto* notifier = new QSocketNotifier(ends[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [readEnd = ends[1]] {
    char byte = 0;
    while (::read(readEnd, &byte, 1) > 0) {
    }
    // Every running event loop, a modal dialog's too; main asks QuitSignalled before it starts its own.
    gQuitSignalled = true;
    // A call into the database client cannot be abandoned: one waiting for a server that never answers holds
    // the GUI thread, which joins it, until its deadline. The process then ends as it would without a handler.
    std::thread([] {
      std::this_thread::sleep_for(QuitGrace);
      std::_Exit(0);
    }).detach();
    QCoreApplication::exit(0);
  });
  gWriteEnd = ends[0];
  Install();
}

void ReassertSignalHandlers() {
  if (gWriteEnd.load() < 0) return;
  for (int signal : QuitSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != OnSignal) return Install();
  }
}

bool QuitSignalled() { return gQuitSignalled; }
