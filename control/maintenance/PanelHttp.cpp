#include "maintenance/PanelHttp.h"

#include "http/HttpClient.h"

namespace {

using std::chrono::seconds;

// To the service on this machine: its certificate is self-signed and the address is loopback. A proxy set for
// the user's other traffic (https_proxy and the like) could not reach it, or would reach another service.
THttpRequest ToService(const std::string& url, long timeoutSeconds) {
  return {.url = url,
          .connectTimeout = seconds(5),
          .totalTimeout = seconds(timeoutSeconds),
          .keepBody = false,
          .verifyPeer = false,
          .ignoreProxy = true};
}

THttpReply Perform(const THttpRequest& request) {
  THttpReply reply = HttpDo(request);
  if (!reply.error.empty()) throw EPanelHttpError(reply.error);
  return reply;
}

void ThrowOnErrorStatus(const THttpReply& reply) {
  if (reply.status >= 400)
    throw EPanelHttpStatus(reply.status,
                           reply.statusLine.empty() ? "HTTP " + std::to_string(reply.status) : reply.statusLine);
}

}  // namespace

void HttpTraceServiceCommand(const std::string& url, long timeoutSeconds) {
  THttpRequest request = ToService(url, timeoutSeconds);
  request.method = "TRACE";
  ThrowOnErrorStatus(Perform(request));
}

void HttpPostToService(const std::string& url, const std::string& body, long timeoutSeconds) {
  THttpRequest request = ToService(url, timeoutSeconds);
  request.method = "POST";
  request.body = body;
  // The body is a data log as it is, not a form. No "Expect: 100-continue" wait before a large log: the service
  // reads the body at once.
  request.headers = {"Content-Type: application/octet-stream", "Expect:"};
  ThrowOnErrorStatus(Perform(request));
}

long HttpGetStatus(const std::string& url, const std::string& caFile, long timeoutSeconds) {
  return Perform({
                     .url = url,
                     .connectTimeout = seconds(timeoutSeconds),
                     // A server that stops sending for the whole time-out counts as gone; a slow but steady answer
                     // does not.
                     .stallTimeout = seconds(timeoutSeconds),
                     .keepBody = false,
                     .caFile = caFile,
                     .followRedirects = true,
                     // Every address the panel checks is on this machine, which no proxy stands in for.
                     .ignoreProxy = true,
                 })
      .status;
}
