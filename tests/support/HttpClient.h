#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class THttpClient;

namespace testsupport {

struct HttpReply {
  long Status = 0;  // 0: no answer (Error says why)
  std::string Body;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Error;
  bool NewConnection = false;  // the request opened a connection rather than reusing one
};

struct HttpCall {
  HttpCall(std::string method, std::string url, std::optional<std::string> body = {},
           std::vector<std::string> headers = {})
      : Method(std::move(method)), Url(std::move(url)), Body(std::move(body)), Headers(std::move(headers)) {}

  std::string Method;
  std::string Url;
  std::optional<std::string> Body;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Interface;             // local address to send from
  // A body of this many bytes made on the fly (uploads larger than memory should hold).
  std::optional<std::uint64_t> GeneratedBodySize;
};

// Requests on one client reuse its connection when the server keeps it open. Certificates are not verified (the
// tests' servers use self-signed ones).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply Do(const HttpCall& call);

 private:
  std::unique_ptr<THttpClient> fClient;
};

// One request on a fresh client.
HttpReply Http(const HttpCall& call);
inline HttpReply Http(const std::string& method, const std::string& url, std::optional<std::string> body = {},
                      std::vector<std::string> headers = {}) {
  return Http(HttpCall(method, url, std::move(body), std::move(headers)));
}

// key.pem (encrypted with password), cert.pem and server.pem in folder, made by scripts/make-cert.
void MakeTestCertificates(const std::filesystem::path& folder, const std::string& password);

}  // namespace testsupport
