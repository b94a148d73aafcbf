/*
 * Parses a REST path into a chain of requests, one for each model named in it. Parse fills in the
 * type and content of the top-level request, then hands it to TParser, which splits the path and
 * moves down the chain as child models appear. Route text, filters and the other parameters go to
 * the request reached so far. The parser reports a violation by throwing; Parse lets that through,
 * and Deserialize turns it into null.
 */
#include "framework/Classes.RouterRequest.h"

#include <algorithm>
#include <stdexcept>

#include "vask/TextUtils.h"

namespace {

constexpr const char* NotEnoughData = "Not enough data.";
constexpr const char* ModelMissing = "Model is missing.";
constexpr const char* WrongAddress = "Wrong write address.";
constexpr const char* WrongFields = "Wrong write fields.";
constexpr const char* WrongSort = "Wrong write sort.";
constexpr const char* WrongOffset = "Wrong write offset.";
constexpr const char* WrongLimit = "Wrong write limit.";
constexpr const char* WrongFilters = "Wrong write filters.";

// Real addresses nest one or two requests; each child carries the body, so the chain is bounded.
constexpr int MaxChildRequests = 8;

[[noreturn]] void Reject(const char* message) { throw std::invalid_argument(message); }

// Empty parts between two separators stay; the empty rest after a final separator is no part, and an empty
// text has none.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a,,b," start takes the values 0, 2, 3 and 5. At 5 it equals the size, so the parts are
  // "a", "" and "b".
  while (start < text.size()) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool ContainsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::int32_t ToInt(std::string_view text) {
  const auto value = ParseInt32(text, true);
  // Throws the same exception type as Reject, so callers of Parse can handle both alike.
  if (!value) throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  return *value;
}

void AppendRoute(std::string& route, std::string_view text) {
  if (!route.empty()) route += '/';
  route += text;
}

}  // namespace

// The grammar, run on the top-level request; parameters go to the current request of the child chain, but a
// fields, sort, offset or limit parameter is accepted only once per whole path (checked on the top level).
class TVaskKestroRouterRequest::TParser {
 public:
  TParser(TVaskKestroRouterRequest& top, TIsModel isModel) : fTop(top), fCurrent(&top), fIsModel(isModel) {}

  void ParseURI(const std::string& uri) {
    fTop.ResetRequest();
    // Refuses the empty text and a lone "/", so the rest s has at least one character.
    if (uri.size() < 2) Reject(NotEnoughData);
    if (uri[0] != '/') Reject(WrongAddress);
    std::string s = uri.substr(1);

    const std::size_t lastSlash = s.rfind('/');
    const std::size_t lastQuestion = s.rfind('?');
    if (lastSlash == 0 || lastQuestion == 0) Reject(ModelMissing);
    // The "?" is replaced by a slash further down, so "/?" would turn into an empty segment.
    if (s.find("/?") != std::string::npos) Reject(WrongAddress);
    if (std::count(s.begin(), s.end(), '?') > 1) Reject(WrongAddress);
    if (lastQuestion != std::string::npos) {
      // A "?" may only introduce the last segment; a slash after it breaks the address.
      if (lastSlash != std::string::npos && lastQuestion < lastSlash) Reject(WrongAddress);
      if (lastQuestion == s.size() - 1) Reject(WrongAddress);
      // From here on a query is an ordinary last segment: "item?limit=5" becomes "item/limit=5"
      // and splits into "item" and "limit=5".
      s[lastQuestion] = '/';
    }

    const std::vector<std::string> segments = Split(s, '/');
    // The first segment becomes the model without being tested by fIsModel; only later segments
    // are looked up.
    if (segments.empty() || segments[0].empty() || ContainsAny(segments[0], ",&=><")) Reject(WrongAddress);
    fTop.fModel = segments[0];
    // Also reached for "/item/", as Split drops the empty rest. Without this return the model name
    // would be parsed again as the last segment.
    if (segments.size() == 1) return;

    // Stops one short of the end, so segments[i + 1] exists. In "/user/id=5/permission", "id=5" is
    // no model but the next segment is, so it is parsed as parameters of "user" before
    // "permission" opens the child. The model test comes first, so a model name is not taken for
    // parameters.
    for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
      const std::string& segment = segments[i];
      if (segment.empty()) Reject(WrongAddress);
      if (IsModelAvailable(segment)) {
        OpenChild(segment);
      } else if (IsModelAvailable(segments[i + 1])) {
        ParseParams(segment);
      } else {
        // Neither last nor before a child model, so this can only be route text, and operators or
        // separators are refused.
        if (ContainsAny(segment, ",&=><")) Reject(WrongAddress);
        AppendRoute(fCurrent->fRoute, segment);
      }
    }
    const std::string& last = segments.back();
    if (IsModelAvailable(last))
      OpenChild(last);
    else
      ParseParams(last);
  }

 private:
  bool IsModelAvailable(const std::string& segment) const { return fIsModel(segment); }

  void OpenChild(const std::string& model) {
    // Counts before comparing: the eighth child is accepted, the ninth rejected.
    if (++fChildren > MaxChildRequests) Reject(WrongAddress);
    auto child = std::make_unique<TVaskKestroRouterRequest>();
    child->fModel = model;
    child->fType = fTop.fType;
    child->fContent = fTop.fContent;
    // The parent takes ownership first, then fCurrent moves down to the child. Parameters parsed
    // later therefore belong to the child.
    fCurrent->fChildRequest = std::move(child);
    fCurrent = fCurrent->fChildRequest.get();
  }

  void ParseParams(const std::string& params) {
    // Without an operator the text is a piece of the route, such as a bare id; a "," or "&" in it
    // is then an error.
    if (!ContainsAny(params, "=><")) {
      if (ContainsAny(params, ",&")) Reject(WrongAddress);
      AppendRoute(fCurrent->fRoute, params);
      return;
    }
    for (const std::string& part : Split(params, '&')) {
      if (StartsWith(part, "fields=")) {
        // The offset is the length of the prefix just matched, here 7 for "fields=". Change the
        // two together, in the branches below as well.
        const std::string_view text = std::string_view(part).substr(7);
        if (!fTop.fFields.empty() || ContainsAny(text, "=")) Reject(WrongFields);
        fCurrent->fFields = Split(text, ',');
      } else if (StartsWith(part, "sort=")) {
        const std::string_view text = std::string_view(part).substr(5);
        if (!fTop.fSort.empty() || ContainsAny(text, "=")) Reject(WrongSort);
        fCurrent->fSort = Split(text, ',');
      } else if (StartsWith(part, "offset=")) {
        const std::string_view text = std::string_view(part).substr(7);
        // -1 stands for "not given", the value that ResetRequest sets.
        if (fTop.fOffset != -1 || ContainsAny(text, "=")) Reject(WrongOffset);
        fCurrent->fOffset = ToInt(text);
      } else if (StartsWith(part, "limit=")) {
        const std::string_view text = std::string_view(part).substr(6);
        if (fTop.fLimit != -1 || ContainsAny(text, "=")) Reject(WrongLimit);
        fCurrent->fLimit = ToInt(text);
      } else {
        // Any unrecognised name is read as a filter. An empty part also arrives here: it changes
        // nothing before a filter list, but is rejected after one.
        ParseFilters(part);
      }
    }
  }

  // A request carries at most one filter list; each filter holds one operator character, or two that stand
  // side by side (">=", "<>" ...), or two apart with the later-ranked one first (rank "=", ">", "<").
  void ParseFilters(const std::string& part) {
    if (!fCurrent->fFilters.empty()) Reject(WrongFilters);
    // Commas always separate filters, so "id=5,6" fails below: its second piece, "6", has no
    // operator.
    fCurrent->fFilters = Split(part, ',');
    for (const std::string& filter : fCurrent->fFilters) {
      std::vector<std::size_t> positions;
      for (char op : {'=', '>', '<'}) {
        const auto count = std::count(filter.begin(), filter.end(), op);
        if (count > 1) Reject(WrongFilters);
        if (count == 1) positions.push_back(filter.find(op));
      }
      if (positions.empty() || positions.size() == 3) Reject(WrongFilters);
      // Positions are stored in the order "=", ">", "<", not by place in the text. "a>=5" gives 2
      // and 1, a difference of -1, and passes; "a=5>3" gives 1 and 3, a difference of 2, and is
      // rejected. The casts matter: in unsigned arithmetic -1 would wrap to a huge value and
      // refuse ">=".
      if (positions.size() == 2 && static_cast<long>(positions[1]) - static_cast<long>(positions[0]) > 1)
        Reject(WrongFilters);
    }
    fCurrent->fConditions = CompileFilters(fCurrent->fFilters);
  }

  TVaskKestroRouterRequest& fTop;
  // The request that receives parameters now. It starts at the top-level request and moves only
  // downwards; its parent owns it.
  TVaskKestroRouterRequest* fCurrent;
  TIsModel fIsModel;
  int fChildren = 0;
};

TVaskKestroRouterRequest::TVaskKestroRouterRequest() = default;
TVaskKestroRouterRequest::~TVaskKestroRouterRequest() = default;

// Leaves the URI, type, content, forced flag and headers alone. ParseURI depends on this, as Parse
// sets the type and content before calling it.
void TVaskKestroRouterRequest::ResetRequest() {
  fRoute.clear();
  fModel.clear();
  fFilters.clear();
  fConditions.clear();
  fFields.clear();
  fSort.clear();
  fOffset = -1;
  fLimit = -1;
  fChildRequest.reset();
}

std::unique_ptr<TVaskKestroRouterRequest> TVaskKestroRouterRequest::Parse(const std::string& aInput,
                                                                          TVaskKestroRouterRequestType aType,
                                                                          std::string aContent, TIsModel aIsModel,
                                                                          bool aForce,
                                                                          std::vector<std::string> aHeaders) {
  auto request = std::make_unique<TVaskKestroRouterRequest>();
  request->fURI = aInput;
  request->fType = aType;
  // Must be set before the parser runs, because OpenChild copies the type and content from the
  // top-level request.
  request->fContent = std::move(aContent);
  TParser(*request, aIsModel).ParseURI(aInput);
  request->fForced = aForce;
  request->fHeaders = std::move(aHeaders);
  return request;
}

std::unique_ptr<TVaskKestroRouterRequest> TVaskKestroRouterRequest::Parse(
    const std::string& aInput, TVaskKestroRouterRequestType aType, const std::string& aContent,
    const std::vector<std::string>& aModelsAvailable, bool aForce, const std::vector<std::string>& aHeaders) {
  const auto isModel = [&](const std::string& segment) {
    return std::find(aModelsAvailable.begin(), aModelsAvailable.end(), segment) != aModelsAvailable.end();
  };
  return Parse(aInput, aType, aContent, isModel, aForce, aHeaders);
}

std::unique_ptr<TVaskKestroRouterRequest> TVaskKestroRouterRequest::Deserialize(
    const std::string& aInput, TVaskKestroRouterRequestType aType, const std::string& aContent,
    const std::vector<std::string>& aModelsAvailable, bool aForce, const std::vector<std::string>& aHeaders) {
  try {
    return Parse(aInput, aType, aContent, aModelsAvailable, aForce, aHeaders);
  } catch (...) {
    // The reason for the failure is lost here; a caller that needs the message uses Parse.
    return nullptr;
  }
}

std::unique_ptr<TVaskKestroRouterRequest> TVaskKestroRouterRequest::Deserialize(const std::string& aInput,
                                                                                TVaskKestroRouterRequestType aType,
                                                                                std::string aContent, TIsModel aIsModel,
                                                                                bool aForce,
                                                                                std::vector<std::string> aHeaders) {
  try {
    // The content and headers are moved on, so a caller that moved its own strings in does not get
    // them back when the result is null.
    return Parse(aInput, aType, std::move(aContent), aIsModel, aForce, std::move(aHeaders));
  } catch (...) {
    return nullptr;
  }
}

// Replaces the filters and compiles them again, so that Conditions() stays in step with Filters().
// The operator checks of ParseFilters are not applied here.
void TVaskKestroRouterRequest::SetFilters(std::vector<std::string> aFilters) {
  fFilters = std::move(aFilters);
  fConditions = CompileFilters(fFilters);
}

std::string TVaskKestroRouterRequest::GetHeaderValue(std::string_view aKey) const {
  for (const std::string& line : fHeaders) {
    if (!StartsWith(line, aKey)) continue;
    const std::size_t colon = line.find(':');
    // The first matching line decides: if it has no colon, the result is empty and later lines are
    // not tried.
    return colon == std::string::npos ? std::string() : Trim(std::string_view(line).substr(colon + 1));
  }
  return {};
}

std::int32_t TVaskKestroRouterRequest::TimeZone() const {
  // A missing header and an offset of 0 give the same result.
  return ParseInt32(GetHeaderValue("X-User-Timezone"), true).value_or(0);
}
