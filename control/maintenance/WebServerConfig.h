#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// The listening port in the configuration file of the web server that serves the front end. Only the "Listen"
// lines and a "ServerName localhost:" line are looked at; every other byte of the file stays as it was,
// line endings and encoding included.

// The port the front end's web server listens on when its configuration names none.
inline constexpr int DefaultWebServerPort = 8181;

class EWebServerConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the first "Listen" line ("Listen 8181", "Listen 127.0.0.1:8181", "Listen [::1]:8181 http") says. port:
// fallback when the line holds no port, or there is no such line. address: as a URL writes it ("127.0.0.1",
// "[::1]", "web.example"); empty when the line names none or every address of the machine ("0.0.0.0", "[::]",
// "*"), or there is no such line. Raises when the file cannot be read.
struct TWebServerListen {
  std::string address;
  int port = 0;
};
TWebServerListen ReadWebServerListen(const std::string& file, int fallback);
inline int ReadWebServerPort(const std::string& file, int fallback) { return ReadWebServerListen(file, fallback).port; }

// Gives every "Listen" line the port (an address before it and arguments after it kept) and the
// "ServerName localhost:" line too. Writes the file only when a line changed. Returns false when the file holds
// no "Listen" line: nothing could be updated. Raises when the file cannot be read or written.
bool WriteWebServerPort(const std::string& file, int port);
