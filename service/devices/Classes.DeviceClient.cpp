#include "devices/Classes.DeviceClient.h"

#include "http/HttpClient.h"

std::string DeviceEscape(const std::string& aText) { return HttpEscape(aText); }

TVaskKestroDeviceReply DeviceGet(const std::string& aURL, const std::string& aUser, const std::string& aPassword,
                                 long aConnectTimeoutMs, long aTotalTimeoutMs, std::stop_token aStop) {
  // Each thread keeps its client between requests (a worker asks every second): what it sets up once is not
  // set up again.
  thread_local THttpClient client;
  const THttpReply reply = client.Do({
      .url = aURL,
      .headers = {"Content-Type: text/xml; charset=utf-8"},
      .user = aUser,
      .password = aPassword,
      .connectTimeout = std::chrono::milliseconds(aConnectTimeoutMs),
      .totalTimeout = std::chrono::milliseconds(aTotalTimeoutMs),
      .maxReply = DeviceReplyLimit,
      // One connection per request, as before: devices serve few connections and none is held open between
      // polls.
      .freshConnection = true,
      .stop = aStop,
  });
  TVaskKestroDeviceReply result{.body = reply.body, .error = reply.error};
  if (!reply.error.empty()) return result;
  if (reply.status < 200 || reply.status > 299) {
    // A failure is told with the reason the device gave.
    result.error = reply.statusLine.empty() ? "HTTP/1.1 " + std::to_string(reply.status) : reply.statusLine;
  } else {
    result.ok = true;
  }
  return result;
}
