#pragma once

#include <stdexcept>
#include <string>

// The panel's requests to the service and to web servers on this machine, over the shared HTTP client. None
// goes through a proxy named in the environment.

class EPanelHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends TRACE to a service command URL on this machine ("https://127.0.0.1:8266/reboot"). The service's
// certificate is self-signed and the address is loopback, so this request alone checks no certificate. Raises
// EPanelHttpError on a connection or TLS failure, a time-out, or an HTTP error status.
void HttpTraceServiceCommand(const std::string& url, long timeoutSeconds = 15);

// An HTTP error status in the service's reply; the message is the reply's status line ("HTTP/1.1 404 Not Found").
class EPanelHttpStatus : public EPanelHttpError {
 public:
  EPanelHttpStatus(long status, const std::string& statusLine) : EPanelHttpError(statusLine), fStatus(status) {}
  long Status() const { return fStatus; }

 private:
  long fStatus;
};

// POSTs body, unchanged, to a URL of the service on this machine (no certificate check, as above). Raises
// EPanelHttpStatus on an HTTP error status, EPanelHttpError on a connection or TLS failure or a time-out.
void HttpPostToService(const std::string& url, const std::string& body, long timeoutSeconds = 120);

// GET of url, following redirects; returns the final answer's status code, whatever it is. An https peer must
// show a certificate that caFile (a PEM file; empty: the system's store) vouches for, for the URL's host.
// timeoutSeconds bounds the connection and every wait for data. Raises EPanelHttpError on a connection or TLS
// failure or a time-out.
long HttpGetStatus(const std::string& url, const std::string& caFile, long timeoutSeconds);
