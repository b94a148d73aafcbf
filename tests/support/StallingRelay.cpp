/*
 * A single thread polls a wake pipe, the listening socket and both ends of each connection that
 * may still pass data, copying bytes across until the connection's allowance is spent. The
 * constructor opens all descriptors before starting that thread, and the destructor joins it
 * before closing them. While it runs, the stall count is the one value it shares with the test,
 * hence the atomic.
 */
#include "StallingRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

int ConnectTo(int aPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(aPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int ServerPort(const std::string& aHost) {
  const auto slash = aHost.find('/');
  return slash == std::string::npos ? 3050 : std::stoi(aHost.substr(slash + 1));
}

StallingRelay::StallingRelay(int aTargetPort, int aReplies) : fTargetPort(aTargetPort), fReplies(aReplies) {
  fListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero at bind, so the kernel picks a free one and getsockname reads it back.
  if (fListen < 0 || bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fListen, 64) != 0 || getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(fWake, O_CLOEXEC) != 0)
    throw std::runtime_error("the relay cannot listen");
  fPort = ntohs(address.sin_port);
  fThread = std::thread([this] { Run(); });
}

StallingRelay::~StallingRelay() {
  const char stop = 0;
  (void)!write(fWake[1], &stop, 1);
  fThread.join();
  for (int fd : {fListen, fWake[0], fWake[1]}) close(fd);
}

void StallingRelay::Run() {
  struct TPair {
    int client, server;
    // Counts reads from the server, not protocol messages: a reply that arrives in two reads uses
    // up two.
    int repliesLeft;
  };
  std::vector<TPair> pairs;
  char buffer[65536];
  for (;;) {
    std::vector<pollfd> fds{{fWake[0], POLLIN, 0}, {fListen, POLLIN, 0}};
    // A stalled pair is left out, since its unread data would make every poll return at once.
    for (const TPair& p : pairs)
      if (p.repliesLeft > 0) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = client >= 0 ? ConnectTo(fTargetPort) : -1;
      if (server >= 0) {
        pairs.push_back({client, server, fReplies});
        // With no replies allowed the countdown below is never reached, so the stall is counted
        // here.
        if (fReplies == 0) ++fStalled;
      } else if (client >= 0) {
        close(client);
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                     [&](const TPair& p) { return p.client == fds[i].fd || p.server == fds[i].fd; });
      // An earlier entry of this round may have closed the pair or spent its last reply.
      if (pair == pairs.end() || pair->repliesLeft == 0) continue;
      const bool fromServer = fds[i].fd == pair->server;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(pair->client);
        close(pair->server);
        pairs.erase(pair);
        continue;
      }
      (void)!write(fromServer ? pair->client : pair->server, buffer, static_cast<std::size_t>(got));
      // The last allowed piece has already been forwarded. With an allowance of 2, the second
      // server read brings it to 0 and counts one stall.
      if (fromServer && --pair->repliesLeft == 0) ++fStalled;
    }
  }
  for (const TPair& p : pairs) {
    close(p.client);
    close(p.server);
  }
}

}  // namespace testsupport
