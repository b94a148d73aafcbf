#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The answer of a collection operation: an HTTP status code and its body (JSON or empty).
//
// Operations return it as a std::unique_ptr that the caller owns. The router entry of a collection returns a
// shared, read-only one, because a response with Cached set is also held by the collection's response cache
// (which may drop it while a caller still sends it).
class TVaskKestroCommResponse {
 public:
  explicit TVaskKestroCommResponse(std::int32_t aResponseCode, std::string aResponseContent = {})
      : fResponseCode(aResponseCode), fResponseContent(std::move(aResponseContent)) {}

  std::int32_t ResponseCode() const { return fResponseCode; }
  void SetResponseCode(std::int32_t aCode) { fResponseCode = aCode; }
  const std::string& ResponseContent() const { return fResponseContent; }
  void SetResponseContent(std::string aContent) { fResponseContent = std::move(aContent); }
  bool Cached() const { return fCached; }
  void SetCached(bool aCached) { fCached = aCached; }

 private:
  std::int32_t fResponseCode;
  std::string fResponseContent;
  bool fCached = false;
};

using PVaskKestroCommResponse = std::unique_ptr<TVaskKestroCommResponse>;
using PVaskKestroSharedResponse = std::shared_ptr<const TVaskKestroCommResponse>;

inline PVaskKestroCommResponse NewResponse(std::int32_t aResponseCode, std::string aResponseContent = {}) {
  return std::make_unique<TVaskKestroCommResponse>(aResponseCode, std::move(aResponseContent));
}
