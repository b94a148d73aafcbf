#pragma once

// The HTTP client of every program (libcurl stays in HttpClient.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// A body made while it is sent, for uploads larger than memory should hold.
struct THttpBodySource {
  std::uint64_t size = 0;
  std::function<std::size_t(char* buffer, std::size_t capacity)> read;  // fills up to capacity, returns how much
};

struct THttpRequest {
  std::string method = "GET";  // "HEAD" asks for no body; a GET with a body is sent as a POST
  std::string url{};
  std::vector<std::string> headers{};           // "Name: value"; "Name:" leaves out one libcurl would send
  std::optional<std::string> body{};            // sent as it is
  std::optional<THttpBodySource> bodySource{};  // instead of body
  std::string user{}, password{};               // basic authentication when either is set
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's own (300 s)
  std::chrono::milliseconds totalTimeout{0};    // 0: none
  // A peer that sends nothing for this long counts as gone, while a slow but steady answer does not; 0: none.
  std::chrono::milliseconds stallTimeout{0};
  std::size_t maxReply = 0;  // a longer body fails the request and is dropped; 0: no limit
  bool keepBody = true;      // false: the body is read and dropped (only the status matters)
  bool verifyPeer = true;    // false only for the service's self-signed certificate on loopback and tests
  std::string caFile{};      // a PEM file that vouches for the peer; empty: the system's store
  bool followRedirects = false;
  bool freshConnection = false;  // neither reuse a kept connection nor keep this one
  bool ignoreProxy = false;
  std::string localInterface{};  // the address to send from; empty: any
  std::stop_token stop{};        // ends the transfer at its next progress call
};

struct THttpReply {
  long status = 0;                             // 0: no HTTP answer came
  std::string statusLine;                      // of the last answer: "HTTP/1.1 404 Not Found"
  std::map<std::string, std::string> headers;  // of the last answer, names in lower case
  std::string body;                            // what arrived, also on failure; empty when too large
  std::string error;                           // why the transfer failed; empty when it completed
  bool tooLarge = false;                       // the answer passed maxReply
  bool newConnection = false;                  // the request opened a connection rather than reusing one
};

// One libcurl handle: requests on one client reuse its connection while the server keeps it open. Not for two
// threads at once. Never throws for a network failure: the reply says what went wrong.
class THttpClient {
 public:
  THttpClient() = default;
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  THttpReply Do(const THttpRequest& request);

 private:
  void* fCurl = nullptr;  // made at the first request
};

// One request on a fresh client.
THttpReply HttpDo(const THttpRequest& request);

// Percent-encodes a value for a query string.
std::string HttpEscape(std::string_view text);
