/*
 * Turns a POST or GET into one HttpDo call: the entry points set only what differs, and Perform
 * adds the options and maps the reply, so that a result carries either an error with status 0 or a
 * status with a body.
 */
#include "SimHttpClient.h"

#include "http/HttpClient.h"

namespace {

TSimHttpResult Perform(THttpRequest request, const TSimHttpOptions& options) {
  request.headers = {"Content-Type: " + options.contentType, "Expect:"};  // no 100-continue round trip
  request.connectTimeout = options.connectTimeout;
  request.totalTimeout = options.totalTimeout;
  request.maxReply = options.maxReply;
  request.freshConnection = true;
  request.ignoreProxy = true;
  request.stop = options.cancel;
  if (!options.authorization.empty()) {
    // The first colon splits, so a password may hold colons: "a:b:c" gives user "a" and password
    // "b:c". Without a colon the whole text is the user.
    const auto colon = options.authorization.find(':');
    request.user = options.authorization.substr(0, colon);
    if (colon != std::string::npos) request.password = options.authorization.substr(colon + 1);
  }
  THttpReply reply = HttpDo(request);
  TSimHttpResult result;
  if (!reply.error.empty()) {
    result.error = std::move(reply.error);
  } else {
    result.status = reply.status;
    result.body = std::move(reply.body);
  }
  return result;
}

}  // namespace

TSimHttpResult SimHttpPost(const std::string& url, const std::string& body, const TSimHttpOptions& options) {
  return Perform({.method = "POST", .url = url, .body = body}, options);
}

TSimHttpResult SimHttpGet(const std::string& url, const TSimHttpOptions& options) {
  return Perform({.url = url}, options);
}
