#pragma once

#include <stdexcept>
#include <string>

// The panel's HTTP client (libcurl stays in PanelHttp.cpp).

class EPanelHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends TRACE to a service command URL on this machine ("https://127.0.0.1:8266/reboot"). The service's
// certificate is self-signed and the address is loopback, so this request alone checks no certificate. Raises
// EPanelHttpError on a connection or TLS failure, a time-out, or an HTTP error status.
void HttpTraceServiceCommand(const std::string& url, long timeoutSeconds = 15);
