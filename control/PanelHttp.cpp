#include "PanelHttp.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

using TCurl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A request to the service on this machine: its certificate is self-signed and the address is loopback.
TCurl ServiceRequest(const std::string& url, long timeoutSeconds, char (&error)[CURL_ERROR_SIZE]) {
  TCurl curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw EPanelHttpError("Could not create an HTTP client");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  return curl;
}

[[noreturn]] void RaiseTransferError(CURLcode rc, const char* error) {
  throw EPanelHttpError(*error != '\0' ? error : curl_easy_strerror(rc));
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
  TCurl curl = ServiceRequest(url, timeoutSeconds, error);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "TRACE");
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) RaiseTransferError(rc, error);
}

void HttpPostToService(const std::string& url, const std::string& body, long timeoutSeconds) {
  char error[CURL_ERROR_SIZE] = "";
  TCurl curl = ServiceRequest(url, timeoutSeconds, error);
  CURL* h = curl.get();
  std::string statusLine;
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The body is a data log as it is, not a form.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // No "Expect: 100-continue" wait before a large log: the service reads the body at once.
  for (const char* header : {"Content-Type: application/octet-stream", "Expect:"})
    headers.reset(curl_slist_append(headers.release(), header));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KeepStatusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &statusLine);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) RaiseTransferError(rc, error);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) throw EPanelHttpStatus(status, statusLine.empty() ? "HTTP " + std::to_string(status) : statusLine);
}
