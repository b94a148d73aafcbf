/*
 * Runs HTTP requests one after another on a libcurl handle that is created at the first request
 * and kept for later ones. Do resets the options, sets them from the request and lets
 * curl_easy_perform drive the callbacks above it. Those share one TTransfer on Do's stack: they
 * take limits, body source and stop token from the request and write headers and body into the
 * reply. Afterwards Do turns libcurl's result into the reply's status and error. HttpDo uses a
 * client of its own, so its connection ends with the call.
 */
#include "http/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace {

// The static runs curl_global_init once, even when several threads arrive together. A failure is
// remembered too: later calls return false without another attempt.
bool GlobalInit() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

// Holds references, so it must not outlive the request and reply of the Do call that made it. Both
// counters are in bytes and start at 0 for each request.
struct TTransfer {
  const THttpRequest& request;
  THttpReply& reply;
  std::uint64_t sent = 0;
  std::size_t received = 0;
};

// An answer beyond maxReply ends the transfer (a short count makes libcurl stop with an error).
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<TTransfer*>(user);
  const std::size_t bytes = size * count;
  const std::size_t limit = transfer.request.maxReply;
  // Checked before the block is stored, and counted even when keepBody is false. With a limit of
  // 1000 and 900 received, a block of 200 is refused whole, while one of 100 still passes.
  if (limit != 0 && transfer.received + bytes > limit) {
    transfer.reply.tooLarge = true;
    return 0;
  }
  transfer.received += bytes;
  if (transfer.request.keepBody) transfer.reply.body.append(data, bytes);
  return bytes;
}

std::string TrimmedLine(std::string_view text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// Keeps the status line and headers of the last answer: a "100 Continue" or a redirect comes before it.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = static_cast<TTransfer*>(user)->reply;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    reply.statusLine = TrimmedLine(line);
    reply.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    // A value of nothing but blanks makes the search return npos; the minimum then removes the
    // whole view, as removing more than its size is undefined. "Content-Type: text/html" is stored
    // as "content-type" with "text/html", and a repeated name keeps its last value.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    reply.headers[name] = TrimmedLine(value);
  }
  return size * count;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<TTransfer*>(user);
  const THttpBodySource& source = *transfer.request.bodySource;
  // Never asks the source for more than it announced: with a size of 100000, 98304 sent and room
  // for 16384, wanted is 1696. Once all is sent it is 0, and returning 0 tells libcurl that the
  // body has ended.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(source.size - transfer.sent, size * count));
  const std::size_t n = wanted == 0 ? 0 : source.read(buffer, wanted);
  transfer.sent += n;
  return n;
}

// A result other than 0 makes libcurl abort the transfer, so a requested stop reaches the caller
// as an error in the reply.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TTransfer*>(user)->request.stop.stop_requested() ? 1 : 0;
}

}  // namespace

THttpClient::~THttpClient() {
  if (fCurl != nullptr) curl_easy_cleanup(static_cast<CURL*>(fCurl));
}

THttpReply THttpClient::Do(const THttpRequest& request) {
  THttpReply reply;
  // When creating the handle fails, fCurl stays null and the next Do tries again.
  if (fCurl == nullptr && GlobalInit()) fCurl = curl_easy_init();
  CURL* h = static_cast<CURL*>(fCurl);
  if (h == nullptr) {
    reply.error = "Could not create the HTTP client";
    return reply;
  }
  // Options start afresh for every request; the connection and what libcurl set up once are kept.
  curl_easy_reset(h);
  // libcurl keeps bare pointers to transfer and errorText, so both must live until the transfer
  // has ended.
  TTransfer transfer{request, reply};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Addresses come from settings and clients: nothing but HTTP may be asked for, also by a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.totalTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
  if (request.stallTimeout.count() > 0) {
    // libcurl counts the stall in whole seconds.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(request.stallTimeout).count();
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  }
  // Lets libcurl fail early when the answer announces its length. OnBody does the counting for
  // answers that announce none, such as chunked ones.
  if (request.maxReply != 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReply));
  if (!request.verifyPeer) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  if (request.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.freshConnection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.ignoreProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!request.localInterface.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, request.localInterface.c_str());
  // The progress callback is off by default and is switched on only for a token that can be
  // stopped at all.
  if (request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  if (!request.user.empty() || !request.password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  // A body source wins when both are set. For a plain body, libcurl gets a pointer and makes no
  // copy, so request.body must stay unchanged until the transfer ends.
  if (request.bodySource) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySource->size));
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // NOBODY also tells libcurl not to wait for a body, which a changed method name alone would not
  // do. CUSTOMREQUEST replaces just the word sent, so a "PUT" with a body still goes through the
  // POST setup above.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // Appending returns the head of the same list, so ownership is released first; otherwise reset
  // would free the list it is about to hold.
  for (const std::string& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  reply.newConnection = connects > 0;
  // Tested before the general failure, because a block refused by OnBody ends as a mere write
  // error in code. The part that had arrived is dropped.
  if (reply.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    reply.tooLarge = true;
    reply.error = "The answer is larger than " + std::to_string(request.maxReply) + " bytes";
    reply.body.clear();
  } else if (code != CURLE_OK) {
    // The buffer holds the more specific text when libcurl wrote one; the general text for the
    // code stands in otherwise.
    reply.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  }
  // Nothing of this request may outlive it in the kept handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return reply;
}

THttpReply HttpDo(const THttpRequest& request) {
  THttpClient client;
  return client.Do(request);
}

// Percent-encoding needs no handle of its own (libcurl ignores it).
std::string HttpEscape(std::string_view text) {
  GlobalInit();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  // A failed escape gives an empty text. "a b&c" becomes "a%20b%26c"; the buffer belongs to
  // libcurl and has to go back through curl_free.
  std::string result = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return result;
}
