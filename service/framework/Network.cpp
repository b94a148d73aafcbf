/*
 * Turns a host name into IPv4 address texts and rebuilds a server's bindings from such a list when
 * something changed. The short SetServerBindings gathers this machine's addresses through
 * ResolveHostAddresses and hands them to the long one, which compares them with the current
 * bindings and replaces these only on a difference. No socket is opened here: the caller acts on
 * the returned flag.
 */
#include "framework/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>

#include "vask/TextUtils.h"

namespace {

std::string MachineHostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so even a name that fills it keeps a closing zero
  // from the initializer.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string AddressText(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

void AddLocalAddresses(std::vector<std::string>& list) {
  // Added before the adapters are read, so one address remains when getifaddrs fails; the loop
  // skips loopback adapters to keep it from appearing twice.
  list.push_back("127.0.0.1");
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> addrs(raw, &freeifaddrs);
  for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    list.push_back(AddressText(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
  }
}

}  // namespace

bool ResolveHostAddresses(std::string_view aHost, std::vector<std::string>& aList) {
  aList.clear();
  const std::string host = Trim(aHost);
  if (host.empty()) return true;
  if (SameTextAscii(host, "localhost") || SameTextAscii(host, MachineHostName())) {
    AddLocalAddresses(aList);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> result(raw, &freeaddrinfo);
  aList.push_back(AddressText(reinterpret_cast<const sockaddr_in*>(raw->ai_addr)->sin_addr));
  return true;
}

bool BindingsMatch(const TVaskSocketBindings& aBindings, const std::vector<std::string>& aList) {
  if (aBindings.Items.size() != aList.size()) return false;
  for (size_t i = 0; i < aList.size(); ++i)
    if (aBindings.Items[i].IP != aList[i]) return false;
  return true;
}

bool SetServerBindings(TVaskSocketBindings& aBindings, std::uint16_t aDefaultPort, std::string& aBoundList) {
  std::vector<std::string> list;
  ResolveHostAddresses("localhost", list);
  return SetServerBindings(aBindings, aDefaultPort, list, aBoundList);
}

bool SetServerBindings(TVaskSocketBindings& aBindings, std::uint16_t aDefaultPort,
                       const std::vector<std::string>& aAddresses, std::string& aBoundList) {
  aBoundList.clear();
  // Order counts: the same addresses listed in another order are a change and rebuild the
  // bindings.
  if (aDefaultPort == aBindings.DefaultPort && BindingsMatch(aBindings, aAddresses)) return false;
  aBindings.Items.clear();
  for (const auto& ip : aAddresses) {
    aBindings.Items.push_back({ip, aDefaultPort});
    if (!aBoundList.empty()) aBoundList += ", ";
    aBoundList += ip;
  }
  aBindings.DefaultPort = aDefaultPort;
  return true;
}
