#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

using TOnIPAddrChangeNotify = std::function<void()>;

class EWaitForIPChangeThreadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits for the machine's IPv4 addresses to change (a netlink route socket subscribed to address events)
// and then calls back on its own thread, after a pause that lets the new configuration settle. Changes
// during the pause are folded into that one call.
//
// The constructor subscribes (raising EWaitForIPChangeThreadError when it cannot); Start starts the thread;
// the destructor stops it and waits for it. Termination is noticed within 100 ms, but not during the pause:
// a change seen before termination is still reported.
class TWaitForIPChangeThread {
 public:
  explicit TWaitForIPChangeThread(TOnIPAddrChangeNotify onChgProc,
                                  std::chrono::milliseconds settlePause = std::chrono::milliseconds(5000));
  ~TWaitForIPChangeThread();
  TWaitForIPChangeThread(const TWaitForIPChangeThread&) = delete;
  TWaitForIPChangeThread& operator=(const TWaitForIPChangeThread&) = delete;

  void Start();

 private:
  void Execute(std::stop_token stop);
  bool DrainNotifications();  // true when an address event was among what was read
  void NotifyIPChange();

  int fHandle = -1;  // the netlink socket
  TOnIPAddrChangeNotify fOnChgProc;
  std::chrono::milliseconds fSettlePause;
  std::jthread fThread;
};
