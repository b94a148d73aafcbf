#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

// A TCP relay on a free loopback port to a server's port that passes the first aReplies pieces the server sends
// on each connection and then holds everything in both directions, as a server that froze in the middle of a
// conversation would: the client's connection stays open and nothing answers. Destroying the relay closes every
// connection, so that a client still waiting then gets an error instead of waiting on.
class StallingRelay {
 public:
  StallingRelay(int aTargetPort, int aReplies);
  ~StallingRelay();
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  int Port() const { return fPort; }
  // How many connections have stalled so far.
  int Stalled() const { return fStalled.load(); }

 private:
  void Run();

  const int fTargetPort;
  const int fReplies;
  int fListen = -1;
  int fPort = 0;
  int fWake[2] = {-1, -1};
  std::atomic<int> fStalled{0};
  std::thread fThread;
};

// The port of a server's host string ("127.0.0.1/port"; the standard port without one).
int ServerPort(const std::string& aHost);

}  // namespace testsupport
