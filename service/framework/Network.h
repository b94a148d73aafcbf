#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One socket binding of a server: an IPv4 address text and a port.
struct TVaskSocketBinding {
  std::string IP;
  std::uint16_t Port = 0;
};

// A server's bindings: its default port and the addresses it listens on, each bound separately.
struct TVaskSocketBindings {
  std::uint16_t DefaultPort = 0;
  std::vector<TVaskSocketBinding> Items;
};

// Fills aList with the IPv4 addresses of aHost. "localhost" and the machine's own host name (any letter
// case) give "127.0.0.1" first, then every IPv4 address of the machine's other adapters in the system's
// order. Another name gives its one resolved address, or false and an empty list. A blank name gives true
// and an empty list.
bool ResolveHostAddresses(std::string_view aHost, std::vector<std::string>& aList);

// True when aBindings holds exactly the addresses of aList, in the same order.
bool BindingsMatch(const TVaskSocketBindings& aBindings, const std::vector<std::string>& aList);

// Rebinds aBindings to the addresses of "localhost" on aDefaultPort; false, with aBoundList empty and the
// bindings kept, when port and addresses are unchanged. aBoundList: the bound addresses joined by ", ".
// The caller stops the server before and starts it afterwards.
bool SetServerBindings(TVaskSocketBindings& aBindings, std::uint16_t aDefaultPort, std::string& aBoundList);
// The same over a given address list (the service's address source, which tests replace).
bool SetServerBindings(TVaskSocketBindings& aBindings, std::uint16_t aDefaultPort,
                       const std::vector<std::string>& aAddresses, std::string& aBoundList);
