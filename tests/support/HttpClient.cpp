#include "HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a 100 Continue comes first
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*headers)[name] = value;
  }
  return size * count;
}

struct Generated {
  std::uint64_t Left;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* g = static_cast<Generated*>(user);
  const size_t n = static_cast<size_t>(std::min<std::uint64_t>(g->Left, size * count));
  std::memset(buffer, 'x', n);
  g->Left -= n;
  return n;
}

}  // namespace

HttpClient::HttpClient() {
  static GlobalInit init;
  fCurl = curl_easy_init();
  if (fCurl == nullptr) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(fCurl)); }

HttpReply HttpClient::Do(const HttpCall& call) {
  CURL* c = static_cast<CURL*>(fCurl);
  HttpReply reply;
  Generated generated{call.GeneratedBodySize.value_or(0)};
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, call.Url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.Headers);
  if (!call.Interface.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, call.Interface.c_str());
  if (call.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (call.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.Method.c_str());
  }
  if (call.GeneratedBodySize) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &generated);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*call.GeneratedBodySize));
    if (call.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.Method.c_str());
  } else if (call.Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.Body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.Body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : call.Headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) reply.Error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  reply.NewConnection = connects > 0;
  return reply;
}

HttpReply Http(const HttpCall& call) {
  HttpClient client;
  return client.Do(call);
}

void MakeTestCertificates(const std::filesystem::path& folder, const std::string& password) {
  const std::string command = std::string(KORVANE_SOURCE_DIR) + "/scripts/make-cert --force '" + folder.string() +
                              "' '" + password + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/make-cert failed");
}

}  // namespace testsupport
