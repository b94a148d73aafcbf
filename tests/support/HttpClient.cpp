/*
 * Maps a test's HttpCall onto a THttpRequest, runs it on the wrapped THttpClient and moves the
 * answer into an HttpReply. The certificate helper stands apart and works through the shell.
 */
#include "HttpClient.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "http/HttpClient.h"

namespace testsupport {

HttpClient::HttpClient() : fClient(std::make_unique<THttpClient>()) {}

// Defined here because unique_ptr needs the complete THttpClient to delete it, and the header only
// declares that type.
HttpClient::~HttpClient() = default;

HttpReply HttpClient::Do(const HttpCall& call) {
  THttpRequest request{
      .method = call.Method,
      .url = call.Url,
      .headers = call.Headers,
      .body = call.Body,
      .connectTimeout = std::chrono::seconds(10),
      .totalTimeout = std::chrono::seconds(60),
      .verifyPeer = false,
      .localInterface = call.Interface,
  };
  if (call.GeneratedBodySize) {
    // The callback keeps no count and fills whatever capacity it is offered; the body's length is
    // the size given beside it.
    request.bodySource = THttpBodySource{*call.GeneratedBodySize, [](char* buffer, std::size_t capacity) {
                                           std::memset(buffer, 'x', capacity);
                                           return capacity;
                                         }};
  }
  THttpReply reply = fClient->Do(request);
  return {.Status = reply.status,
          .Body = std::move(reply.body),
          .Headers = std::move(reply.headers),
          .Error = std::move(reply.error),
          .NewConnection = reply.newConnection};
}

HttpReply Http(const HttpCall& call) {
  HttpClient client;
  return client.Do(call);
}

void MakeTestCertificates(const std::filesystem::path& folder, const std::string& password) {
  // Single quotes keep spaces in either value within one shell word, so neither may contain a
  // single quote itself. Only stdout is dropped: the script's errors still reach the test output.
  const std::string command = std::string(KORVANE_SOURCE_DIR) + "/scripts/make-cert --force '" + folder.string() +
                              "' '" + password + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/make-cert failed");
}

}  // namespace testsupport
