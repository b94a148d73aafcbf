#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Classes.Filter.h"
#include "framework/Classes.RouterRequestTypes.h"
#include "framework/FunctionRef.h"

// A REST request parsed from its path alone: the first segment names the model, later segments carry route
// text, one filter list, fields, sort, offset, limit and nested ("child") requests, e.g.
//   /item/controller_id=5,type=1&fields=id,description&sort=-id&offset=0&limit=50
//   /user/id=5/permission   (the filter belongs to "user"; "permission" opens a child request)
// A segment that equals a known model name always opens a child request. Parameters stand either in the last
// segment or right before a child model.
//
// The top-level request owns its child chain (each request has at most one child). A child has its own model,
// route, filters, fields, sort, offset and limit, and the type and content of the top-level request; only
// the top-level request carries the URI, the forced flag and the headers.
//
// A request is used by one thread at a time.
class TVaskKestroRouterRequest {
 public:
  // An empty request: no model, offset and limit -1.
  TVaskKestroRouterRequest();
  ~TVaskKestroRouterRequest();
  TVaskKestroRouterRequest(const TVaskKestroRouterRequest&) = delete;
  TVaskKestroRouterRequest& operator=(const TVaskKestroRouterRequest&) = delete;

  // The parsed request, or null when aInput breaks the grammar (or offset or limit are no integers). Never
  // raises. aModelsAvailable: the names treated as model names (exact, case-sensitive). aHeaders: the raw
  // header lines, "Name: value". aForce marks internal callers that may create what the HTTP interface may
  // not; the HTTP handler passes false.
  static std::unique_ptr<TVaskKestroRouterRequest> Deserialize(
      const std::string& aInput, TVaskKestroRouterRequestType aType, const std::string& aContent,
      const std::vector<std::string>& aModelsAvailable, bool aForce, const std::vector<std::string>& aHeaders = {});
  // Deserialize without the catch: a grammar violation raises std::invalid_argument with the grammar's
  // message ("Wrong write address." ...), a non-numeric offset or limit a conversion error.
  static std::unique_ptr<TVaskKestroRouterRequest> Parse(const std::string& aInput, TVaskKestroRouterRequestType aType,
                                                         const std::string& aContent,
                                                         const std::vector<std::string>& aModelsAvailable, bool aForce,
                                                         const std::vector<std::string>& aHeaders = {});
  // Whether a path segment is a model name.
  using TIsModel = TVaskFunctionRef<bool(const std::string& aSegment)>;
  // Both with the model names as a test, for a caller that holds them in a form of its own (the service's
  // dictionary), so that no request copies them.
  static std::unique_ptr<TVaskKestroRouterRequest> Deserialize(const std::string& aInput,
                                                               TVaskKestroRouterRequestType aType, std::string aContent,
                                                               TIsModel aIsModel, bool aForce,
                                                               std::vector<std::string> aHeaders);
  static std::unique_ptr<TVaskKestroRouterRequest> Parse(const std::string& aInput, TVaskKestroRouterRequestType aType,
                                                         std::string aContent, TIsModel aIsModel, bool aForce,
                                                         std::vector<std::string> aHeaders);

  // The text after the first ":" of the first header line that begins with aKey (case-sensitive), trimmed;
  // empty when there is none.
  std::string GetHeaderValue(std::string_view aKey) const;

  const std::string& URI() const { return fURI; }
  TVaskKestroRouterRequestType Type() const { return fType; }
  bool Forced() const { return fForced; }
  const std::string& Model() const { return fModel; }
  const std::string& Route() const { return fRoute; }
  const std::vector<std::string>& Filters() const { return fFilters; }
  // The filters read once, in the same order, for testing them against many items.
  const TVaskKestroFilters& Conditions() const { return fConditions; }
  void SetFilters(std::vector<std::string> aFilters);
  const std::vector<std::string>& Fields() const { return fFields; }
  const std::vector<std::string>& Sort() const { return fSort; }
  // -1 when not given.
  std::int32_t Offset() const { return fOffset; }
  std::int32_t Limit() const { return fLimit; }
  const std::string& Content() const { return fContent; }
  TVaskKestroRouterRequest* ChildRequest() const { return fChildRequest.get(); }
  const std::vector<std::string>& Headers() const { return fHeaders; }
  // The "X-User-Timezone" header in minutes; 0 when it is missing or no integer.
  std::int32_t TimeZone() const;

 private:
  class TParser;

  void ResetRequest();

  std::vector<std::string> fHeaders;
  TVaskKestroRouterRequestType fType = rrtUNKNOWN;
  bool fForced = false;
  std::string fURI;
  std::string fModel;
  std::string fRoute;
  std::vector<std::string> fFilters;
  TVaskKestroFilters fConditions;  // fFilters compiled
  std::vector<std::string> fFields;
  std::vector<std::string> fSort;
  std::int32_t fOffset = -1;
  std::int32_t fLimit = -1;
  std::string fContent;
  std::unique_ptr<TVaskKestroRouterRequest> fChildRequest;
};
