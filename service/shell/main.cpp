// The service program: runs in the foreground until SIGTERM or SIGINT.
//   Korvane [INSTANCE=name] [nossl]   run the service
//   Korvane install | uninstall       write / remove the systemd unit
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "firebird/Firebird.h"
#include "shell/LocalService.h"
#include "vask/AppUtils.h"

int main(int argc, char** argv) {
  InitAppUtils(argc, argv);
  SetAppCompanyFolder("Morvent/");

  TKestroLocalService service;
  if (AppParams().KeyExists("install")) return service.Install(AppModulePath()) ? 0 : 1;
  if (AppParams().KeyExists("uninstall")) return service.Uninstall() ? 0 : 1;

  // Block the stop signals in every thread (threads inherit the mask); only this thread takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  bool started = false;
  service.ServiceStart(started);
  if (!started) return 1;
  std::cout << TKestroLocalService::Title << " is running; Ctrl-C stops it." << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  bool stopped = false;
  service.ServiceStop(stopped);
  if (!FbShutdown()) {
    std::cerr << "The database client still waits for a server that stopped answering; the service ends without it."
              << std::endl;
    std::_Exit(0);
  }
  return 0;
}
