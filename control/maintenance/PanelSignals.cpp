#include "maintenance/PanelSignals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

// How long the way out after a signal may take before the process ends regardless.
constexpr std::chrono::milliseconds QuitGrace{700};

bool gQuitSignalled = false;  // GUI thread only

sigset_t QuitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockQuitSignals() {
  const sigset_t set = QuitSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A program the panel starts (a link's browser) inherits the mask through exec: it must end on both as usual.
  ::pthread_atfork(nullptr, nullptr, [] {
    const sigset_t quit = QuitSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  });
}

void QuitOnSignals(QCoreApplication& app) {
  const sigset_t set = QuitSignalSet();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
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
}

bool QuitSignalled() { return gQuitSignalled; }
