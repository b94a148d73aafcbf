/*
 * Feeds request paths to the router request parser and compares what comes back with plain
 * expected values. A path that parses yields a linked chain, one request per model in the path,
 * which Chain flattens into Parsed records. A rejected path is put through both entry points:
 * Deserialize answers null and Parse throws the message. The grammar cases are tables run as one
 * test per row; the tests beside them cover filters, headers and method names.
 */
#include "framework/Classes.RouterRequest.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// A later path segment opens a child request when it stands in this list and is taken as route
// text otherwise: "/report/item" gives two requests, "/item/abc/def" one with route "abc/def". The
// first segment need not be listed, as "/Item" shows.
const Strings Models = {"item", "user", "permission", "controller", "monunit", "test", "actionlog", "report", "a"};

// One parsed request of the chain, as plain values.
struct Parsed {
  std::string model;
  std::string route{};
  Strings filters{};
  Strings fields{};
  Strings sort{};
  // -1 is what a request reports when its path sets no offset or limit; 0 is a real offset.
  int offset = -1;
  int limit = -1;
  // All members are compared, so a member left out of an expected value is checked against its
  // default above.
  bool operator==(const Parsed&) const = default;
};

// The quotes make empty entries visible: {"a", "", "b"} prints as ['a' '' 'b' ].
std::ostream& operator<<(std::ostream& os, const Strings& list) {
  os << "[";
  for (const auto& s : list) os << "'" << s << "' ";
  return os << "]";
}
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << "{" << p.model << " route '" << p.route << "' filters " << p.filters << " fields " << p.fields
            << " sort " << p.sort << " offset " << p.offset << " limit " << p.limit << "}";
}

// Walks from the top request down to the last child, whose ChildRequest is null. The values are
// copied, so the result doesn't depend on the request staying alive.
std::vector<Parsed> Chain(const TVaskKestroRouterRequest& request) {
  std::vector<Parsed> chain;
  for (auto* r = &request; r; r = r->ChildRequest())
    chain.push_back({r->Model(), r->Route(), r->Filters(), r->Fields(), r->Sort(), r->Offset(), r->Limit()});
  return chain;
}

struct ValidCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string path;
  std::vector<Parsed> chain;
};
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.path; }

class Grammar : public testing::TestWithParam<ValidCase> {};

TEST_P(Grammar, Parses) {
  const ValidCase& c = GetParam();
  auto request = TVaskKestroRouterRequest::Deserialize(c.path, rrtGET, "{}", Models, false);
  ASSERT_TRUE(request) << c.path;
  EXPECT_EQ(request->URI(), c.path);
  EXPECT_EQ(Chain(*request), c.chain);
  // Starts at the first child, since the children's type and body are at issue: each must repeat
  // those given for the whole path.
  for (auto* r = request->ChildRequest(); r; r = r->ChildRequest()) {
    EXPECT_EQ(r->Type(), rrtGET);
    EXPECT_EQ(r->Content(), "{}");
  }
}

// Two adjacent operator characters are accepted in either order, as in "a=>1" and "ts>=X". Apart,
// the order matters: "a>b=c" passes here while "a=b>c" is among the rejected paths. An empty
// "fields=" leaves the list unset, so a second one may follow, and "a,,b" keeps its empty middle
// entry.
INSTANTIATE_TEST_SUITE_P(
    Requests, Grammar,
    testing::Values(
        ValidCase{"Model", "/item", {{"item"}}}, ValidCase{"ShortestPath", "/a", {{"a"}}},
        ValidCase{"TrailingSlash", "/item/", {{"item"}}},
        ValidCase{"AllParameters",
                  "/item/controller_id=5,type=1&fields=id,description&sort=-id&offset=0&limit=50",
                  {{"item", "", {"controller_id=5", "type=1"}, {"id", "description"}, {"-id"}, 0, 50}}},
        ValidCase{"QuestionMarkActsAsSlash", "/item?controller_id=5", {{"item", "", {"controller_id=5"}}}},
        ValidCase{"FilterBelongsToTheParent", "/user/id=5/permission", {{"user", "", {"id=5"}}, {"permission"}}},
        ValidCase{
            "ParametersAfterAChildGoToIt", "/monunit/controller/id=3", {{"monunit"}, {"controller", "", {"id=3"}}}},
        ValidCase{"Route", "/item/abc/def", {{"item", "abc/def"}}},
        ValidCase{"RouteThenChild", "/controller/5/test", {{"controller", "5"}, {"test"}}},
        ValidCase{"KnownNameAlwaysOpensAChild", "/report/item", {{"report"}, {"item"}}},
        ValidCase{"UnknownModelIsStillParsed", "/Item", {{"Item"}}},
        ValidCase{
            "TwoCharacterOperatorAndSort", "/actionlog/ts>=X&sort=+ts", {{"actionlog", "", {"ts>=X"}, {}, {"+ts"}}}},
        ValidCase{"AdjacentOperatorsEitherOrder",
                  "/item/a=>1,b<>2,c><3,d=<4",
                  {{"item", "", {"a=>1", "b<>2", "c><3", "d=<4"}}}},
        ValidCase{"LowerRankedOperatorFirst", "/item/a>b=c", {{"item", "", {"a>b=c"}}}},
        ValidCase{"EmptyFieldsLeaveRoomForAnother", "/item/fields=&fields=a,,b", {{"item", "", {}, {"a", "", "b"}}}},
        ValidCase{"ChildTakesALimitTheTopHasNot",
                  "/user/permission/limit=6",
                  {{"user"}, {"permission", "", {}, {}, {}, -1, 6}}},
        ValidCase{"NegativeOffset", "/item/offset=-3", {{"item", "", {}, {}, {}, -3, -1}}}),
    [](const testing::TestParamInfo<ValidCase>& info) { return info.param.name; });

struct InvalidCase {
  std::string name;
  std::string path;
  std::string message;  // empty: a conversion failure, no grammar message
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << "'" << c.path << "'"; }

// "/user" with that many child requests.
std::string ChildChain(int aChildren) {
  // The first model isn't counted as a child: ChildChain(2) gives "/user/permission/permission".
  std::string path = "/user";
  for (int i = 0; i < aChildren; ++i) path += "/permission";
  return path;
}

// Each request of the chain carries its own filters read once, and a change of them is read again.
TEST(RouterRequest, ReadsTheFiltersOfEachRequestOnce) {
  using Op = TVaskKestroFilter::TOperator;
  // Renders the conditions as text, so that a whole list can be compared at once; an operator
  // other than these four becomes "?".
  const auto conditions = [](const TVaskKestroRouterRequest& r) {
    Strings out;
    for (const auto& c : r.Conditions()) {
      const char* op = c.Operator() == Op::foEqual      ? "="
                       : c.Operator() == Op::foNotEqual ? "<>"
                       : c.Operator() == Op::foGreater  ? ">"
                       : c.Operator() == Op::foLess     ? "<"
                                                        : "?";
      out.push_back(c.PropName() + " " + op + " " + c.Value());
    }
    return out;
  };
  auto request =
      TVaskKestroRouterRequest::Deserialize("/user/id=5,name<>x/permission/type>=2", rrtGET, "", Models, false);
  ASSERT_TRUE(request && request->ChildRequest());
  EXPECT_EQ(conditions(*request), (Strings{"id = 5", "name <> x"}));
  // Of ">=" only the ">" becomes the operator and the "=" stays with the value, whereas "<>" above
  // is read as one operator.
  EXPECT_EQ(conditions(*request->ChildRequest()), (Strings{"type > =2"}));
  // The conditions were already read once above, so a result held from that read would still show
  // "type" here.
  request->ChildRequest()->SetFilters({"id=7", "flag"});
  EXPECT_EQ(conditions(*request->ChildRequest()), (Strings{"id = 7", " ? "}));  // no operator: no item passes
}

TEST(RouterRequest, TakesEightChildRequests) {
  EXPECT_NE(TVaskKestroRouterRequest::Deserialize(ChildChain(8), rrtGET, "", Models, false), nullptr);
}

class GrammarRejects : public testing::TestWithParam<InvalidCase> {};

TEST_P(GrammarRejects, WithItsMessage) {
  const InvalidCase& c = GetParam();
  EXPECT_EQ(TVaskKestroRouterRequest::Deserialize(c.path, rrtGET, "", Models, false), nullptr);
  try {
    TVaskKestroRouterRequest::Parse(c.path, rrtGET, "", Models, false);
    FAIL() << "parsed";
  } catch (const std::exception& e) {
    // The text of a failed number conversion is not fixed here, only that it isn't one of the
    // "Wrong write" messages.
    if (c.message.empty())
      EXPECT_EQ(std::string(e.what()).find("Wrong write"), std::string::npos) << e.what();
    else
      EXPECT_EQ(e.what(), c.message);
  }
}

// A limit counts for the whole chain: "/user/limit=5/permission/limit=6" is refused, though the
// child may set one when the top has none. Parameters may be followed by a known model name only,
// so "/item/a=1/b" fails where "/user/id=5/permission" parses.
INSTANTIATE_TEST_SUITE_P(
    Paths, GrammarRejects,
    testing::Values(InvalidCase{"Empty", "", "Not enough data."}, InvalidCase{"LoneSlash", "/", "Not enough data."},
                    InvalidCase{"NoLeadingSlash", "item", "Wrong write address."},
                    InvalidCase{"DoubleSlash", "//", "Model is missing."},
                    InvalidCase{"QuestionMarkFirst", "/?id=5", "Model is missing."},
                    InvalidCase{"SlashQuestionMark", "/item/?id=5", "Wrong write address."},
                    InvalidCase{"TwoQuestionMarks", "/item?a=1?b=2", "Wrong write address."},
                    InvalidCase{"QuestionMarkBeforeSlash", "/item?id=5/x", "Wrong write address."},
                    InvalidCase{"FinalQuestionMark", "/item?", "Wrong write address."},
                    InvalidCase{"BadModel", "/it,em", "Wrong write address."},
                    InvalidCase{"EmptyMiddleSegment", "/item//x", "Wrong write address."},
                    InvalidCase{"ParametersInTheMiddle", "/item/a=1/b", "Wrong write address."},
                    InvalidCase{"RouteWithComma", "/item/a,b", "Wrong write address."},
                    InvalidCase{"SecondFilterList", "/item/a=1&b=2", "Wrong write filters."},
                    InvalidCase{"OperatorTwice", "/item/a=1=2", "Wrong write filters."},
                    InvalidCase{"OperatorsApartInRankOrder", "/item/a=b>c", "Wrong write filters."},
                    InvalidCase{"ThreeOperators", "/item/a<>=b", "Wrong write filters."},
                    InvalidCase{"EmptyFilterInList", "/item/a=1,,b=2", "Wrong write filters."},
                    InvalidCase{"SecondFields", "/item/fields=a&fields=b", "Wrong write fields."},
                    InvalidCase{"FieldsWithEquals", "/item/fields=a=b", "Wrong write fields."},
                    InvalidCase{"SecondSort", "/item/sort=+a&sort=-b", "Wrong write sort."},
                    InvalidCase{"SecondOffset", "/item/offset=1&offset=2", "Wrong write offset."},
                    InvalidCase{"SecondLimit", "/item/limit=5&limit=6", "Wrong write limit."},
                    InvalidCase{"LimitAgainInTheChild", "/user/limit=5/permission/limit=6", "Wrong write limit."},
                    InvalidCase{"LimitNotANumber", "/item/limit=ten", ""},
                    InvalidCase{"OffsetNotANumber", "/item/offset=", ""},
                    // Each child carries the body: a chain of thousands would multiply it.
                    InvalidCase{"NineChildRequests", ChildChain(9), "Wrong write address."}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

TEST(RouterRequest, CarriesTypeContentForcedFlagAndHeaders) {
  // The spaces around "-210" are part of the test: the zone must still be read as a number.
  auto request = TVaskKestroRouterRequest::Deserialize("/item", rrtPUT, R"({"id":"1"})", Models, true,
                                                       {"Host: x", "X-User-Timezone:  -210 "});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Type(), rrtPUT);
  EXPECT_EQ(request->Content(), R"({"id":"1"})");
  EXPECT_TRUE(request->Forced());
  EXPECT_EQ(request->GetHeaderValue("Host"), "x");
  EXPECT_EQ(request->TimeZone(), -210);
}

TEST(RouterRequest, TimeZoneIsZeroUnlessTheHeaderHoldsAnInteger) {
  // The header name is matched case for case, so "x-user-timezone: 60" yields 0; a missing header
  // and a non-number do the same.
  const std::vector<std::pair<Strings, int>> cases = {
      {{}, 0}, {{"X-User-Timezone: abc"}, 0}, {{"x-user-timezone: 60"}, 0}, {{"X-User-Timezone: 60"}, 60}};
  for (const auto& [headers, zone] : cases) {
    auto request = TVaskKestroRouterRequest::Deserialize("/item", rrtGET, "", Models, false, headers);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->TimeZone(), zone) << (headers.empty() ? "" : headers[0]);
  }
}

TEST(RouterRequestTypes, MapMethodNames) {
  for (auto type : {rrtGET, rrtPUT, rrtDELETE})
    EXPECT_EQ(
        TVaskKestroRouterRequestTypeUtils::MethodToRRTType(TVaskKestroRouterRequestTypeUtils::RRTTypeToMethod(type)),
        type);
  // Case counts, so "get" is as unknown as "POST" or an empty name.
  for (const char* method : {"POST", "TRACE", "HEAD", "get", ""})
    EXPECT_EQ(TVaskKestroRouterRequestTypeUtils::MethodToRRTType(method), rrtUNKNOWN) << method;
}

}  // namespace
