#include "maintenance/PanelHttp.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

using TCurl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A handle for one request to url whose answer body is dropped; error receives the client's message.
TCurl NewRequest(const std::string& url, char (&error)[CURL_ERROR_SIZE]) {
  TCurl curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw EPanelHttpError("Could not create an HTTP client");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  return curl;
}

void Perform(CURL* h, const char (&error)[CURL_ERROR_SIZE]) {
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) throw EPanelHttpError(*error != '\0' ? error : curl_easy_strerror(rc));
}

// To the service on this machine: its certificate is self-signed and the address is loopback.
void ToService(CURL* h, long timeoutSeconds) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
}

// Keeps the status line of the last reply (a "100 Continue" comes before the real one).
size_t KeepStatusLine(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    auto& statusLine = *static_cast<std::string*>(user);
    statusLine = line.substr(0, line.find_last_not_of("\r\n") + 1);
  }
  return size * count;
}

}  // namespace

void HttpTraceServiceCommand(const std::string& url, long timeoutSeconds) {
  char error[CURL_ERROR_SIZE] = "";
  TCurl curl = NewRequest(url, error);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "TRACE");
  ToService(h, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  Perform(h, error);
}

void HttpPostToService(const std::string& url, const std::string& body, long timeoutSeconds) {
  char error[CURL_ERROR_SIZE] = "";
  TCurl curl = NewRequest(url, error);
  CURL* h = curl.get();
  ToService(h, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The body is a data log as it is, not a form.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // No "Expect: 100-continue" wait before a large log: the service reads the body at once.
  for (const char* header : {"Content-Type: application/octet-stream", "Expect:"})
    headers.reset(curl_slist_append(headers.release(), header));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  std::string statusLine;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KeepStatusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &statusLine);
  Perform(h, error);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) throw EPanelHttpStatus(status, statusLine.empty() ? "HTTP " + std::to_string(status) : statusLine);
}

long HttpGetStatus(const std::string& url, const std::string& caFile, long timeoutSeconds) {
  char error[CURL_ERROR_SIZE] = "";
  TCurl curl = NewRequest(url, error);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
  // A server that stops sending for the whole time-out counts as gone; a slow but steady answer does not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
  Perform(h, error);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}
