/*
 * Makes single blocking requests with libcurl, one sending a TRACE command and one returning the
 * status of a GET. Both take a handle from NewRequest, add their own options and run it through
 * Perform, which turns a failed transfer into EPanelHttpError.
 */
#include "PanelHttp.h"

#include <curl/curl.h>

#include <memory>

namespace {

// Must report every byte as taken, since libcurl aborts the transfer on a smaller count.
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
  // libcurl keeps this pointer, so the caller's buffer has to last until the transfer is over.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  return curl;
}

void Perform(CURL* h, const char (&error)[CURL_ERROR_SIZE]) {
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) throw EPanelHttpError(*error != '\0' ? error : curl_easy_strerror(rc));
}

}  // namespace

void HttpTraceServiceCommand(const std::string& url, long timeoutSeconds) {
  char error[CURL_ERROR_SIZE] = "";
  TCurl curl = NewRequest(url, error);
  CURL* h = curl.get();
  // Replaces only the method word; libcurl otherwise handles the request as a GET.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "TRACE");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  // Makes a status of 400 or above fail the transfer, so Perform throws.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  Perform(h, error);
}

long HttpGetStatus(const std::string& url, const std::string& caFile, long timeoutSeconds) {
  char error[CURL_ERROR_SIZE] = "";
  TCurl curl = NewRequest(url, error);
  CURL* h = curl.get();
  // The status returned is that of the last answer, after redirects. Without FAILONERROR a 404 is
  // returned, not thrown.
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
