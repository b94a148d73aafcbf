#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

struct TSimHttpOptions {
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds totalTimeout{5000};
  std::size_t maxReply = 64 * 1024;  // a longer reply fails the transfer
  std::string contentType = "text/xml; charset=utf-8";
  std::string authorization;  // "user:password" for basic authentication, or empty
  std::stop_token cancel;     // ends the transfer at its next progress call
};

struct TSimHttpResult {
  long status = 0;  // 0 when no HTTP answer came
  std::string body;
  std::string error;  // why, when status is 0
};

// One request with a new connection; never throws for network failures.
TSimHttpResult SimHttpPost(const std::string& url, const std::string& body, const TSimHttpOptions& options = {});
TSimHttpResult SimHttpGet(const std::string& url, const TSimHttpOptions& options = {});
