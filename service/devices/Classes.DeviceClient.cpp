#include "devices/Classes.DeviceClient.h"

#include <string_view>

#include <curl/curl.h>

namespace {

struct TBodySink {
  std::string& body;
  bool tooLarge = false;
};

// Answers beyond DeviceReplyLimit end the transfer (a short count makes libcurl stop with an error).
std::size_t CollectBody(char* aData, std::size_t aSize, std::size_t aCount, void* aTarget) {
  auto& sink = *static_cast<TBodySink*>(aTarget);
  const std::size_t size = aSize * aCount;
  if (sink.body.size() + size > DeviceReplyLimit) {
    sink.tooLarge = true;
    return 0;
  }
  sink.body.append(aData, size);
  return size;
}

// Keeps the status line of the response ("HTTP/1.1 404 Not Found"): a failure is told with the reason the
// device gave.
std::size_t CollectStatusLine(char* aData, std::size_t aSize, std::size_t aCount, void* aTarget) {
  const std::string_view line(aData, aSize * aCount);
  if (line.starts_with("HTTP/")) {
    std::string& target = *static_cast<std::string*>(aTarget);
    target = line;
    while (!target.empty() && (target.back() == '\r' || target.back() == '\n' || target.back() == ' '))
      target.pop_back();
  }
  return aSize * aCount;
}

int CheckStop(void* aToken, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(aToken)->stop_requested() ? 1 : 0;
}

}  // namespace

// Percent-encoding needs no client of its own (libcurl ignores the handle).
std::string DeviceEscape(const std::string& aText) {
  char* escaped = curl_easy_escape(nullptr, aText.c_str(), static_cast<int>(aText.size()));
  std::string result = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return result;
}

TVaskKestroDeviceReply DeviceGet(const std::string& aURL, const std::string& aUser, const std::string& aPassword,
                                 long aConnectTimeoutMs, long aTotalTimeoutMs, std::stop_token aStop) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  // Each thread keeps its client between requests (a worker asks every second): what it sets up once is not
  // set up again. Options start afresh for every request.
  struct TCurlHandle {
    CURL* curl = nullptr;
    ~TCurlHandle() {
      if (curl != nullptr) curl_easy_cleanup(curl);
    }
  };
  thread_local TCurlHandle handle;
  TVaskKestroDeviceReply reply;
  if (handle.curl == nullptr && initialised) handle.curl = curl_easy_init();
  CURL* curl = handle.curl;
  if (curl == nullptr) {
    reply.error = "Could not create the HTTP client";
    return reply;
  }
  curl_easy_reset(curl);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  // One connection per request, as before: devices serve few connections and none is held open between polls.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The connection test takes its address from a client: nothing but HTTP may be asked for.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, aConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, aTotalTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  TBodySink sink{reply.body};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(DeviceReplyLimit));
  std::string statusLine;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectStatusLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &statusLine);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckStop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &aStop);
  if (!aUser.empty() || !aPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, aUser.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, aPassword.c_str());
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    reply.error = "The answer is larger than " + std::to_string(DeviceReplyLimit) + " bytes";
    reply.body.clear();
  } else if (code != CURLE_OK) {
    reply.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  } else if (status < 200 || status > 299) {
    reply.error = statusLine.empty() ? "HTTP/1.1 " + std::to_string(status) : statusLine;
  } else {
    reply.ok = true;
  }
  // Nothing of this request may outlive it in the kept client.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  return reply;
}
