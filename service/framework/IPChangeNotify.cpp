/*
 * Turns kernel address events into callbacks on a worker thread. The constructor opens and binds a
 * non-blocking netlink socket, Start launches the loop in Execute, and the destructor ends that
 * thread before it closes the socket both use. One round of the loop goes from poll to a first
 * drain, a settling pause, a second drain and then the callback.
 */
#include "framework/IPChangeNotify.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// An unsupported family or protocol and an invalid argument become EWaitForIPChangeThreadError;
// another code, such as EMFILE, leaves as std::system_error, so a caller that handles just the
// first type does not catch it.
[[noreturn]] void RaiseNotifyError(int error) {
  constexpr const char* function = "NotifyIPAddrChange";
  switch (error) {
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      throw EWaitForIPChangeThreadError(std::string("Function ") + function +
                                        " is not supported by the operating system.");
    case EINVAL: throw EWaitForIPChangeThreadError(std::string("Function ") + function + ". Invalid parameter");
    default: throw std::system_error(error, std::generic_category());
  }
}

}  // namespace

TWaitForIPChangeThread::TWaitForIPChangeThread(TOnIPAddrChangeNotify onChgProc, std::chrono::milliseconds settlePause)
    : fOnChgProc(std::move(onChgProc)), fSettlePause(settlePause) {
  fHandle = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fHandle < 0) RaiseNotifyError(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fHandle, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the code is saved first. The destructor does not run for an
    // object whose constructor throws, which is why the socket is closed here.
    const int error = errno;
    close(fHandle);
    RaiseNotifyError(error);
  }
}

TWaitForIPChangeThread::~TWaitForIPChangeThread() {
  if (fThread.joinable()) {
    // The join has to come before close, because the loop polls and reads fHandle until it
    // returns.
    fThread.request_stop();
    fThread.join();
  }
  close(fHandle);
}

void TWaitForIPChangeThread::Start() {
  fThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

bool TWaitForIPChangeThread::DrainNotifications() {
  bool changed = false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    // The socket is non-blocking, so once the queue is empty recv fails with EAGAIN and the loop
    // returns what it has seen.
    const ssize_t n = recv(fHandle, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // ENOBUFS: events were dropped; the addresses changed all the same.
      if (n < 0 && errno == ENOBUFS) changed = true;
      if (n < 0 && errno == EINTR) continue;
      return changed;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
  }
}

void TWaitForIPChangeThread::Execute(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "ipchange");
  try {
    pollfd pfd{fHandle, POLLIN, 0};
    while (!stop.stop_requested()) {
      // Short slices, so that termination is noticed within 100 ms.
      if (poll(&pfd, 1, 100) <= 0 || !DrainNotifications()) continue;
      std::this_thread::sleep_for(fSettlePause);
      DrainNotifications();  // what changed during the pause is covered by this one call
      NotifyIPChange();
    }
  } catch (...) {
    // A failed wait ends the watcher; the servers keep their bindings.
  }
}

void TWaitForIPChangeThread::NotifyIPChange() {
  if (!fOnChgProc) return;
  try {
    fOnChgProc();
  } catch (...) {
    // The callback's failures are its own; the watcher goes on.
  }
}
