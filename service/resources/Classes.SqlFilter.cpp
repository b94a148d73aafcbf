/*
 * Splits a filter text into property, operator and the value to bind, and gives nothing unless the
 * whole text fits.
 */
#include "resources/Classes.SqlFilter.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "vask/TextUtils.h"

namespace {

// The text of a quoted SQL literal ('it''s' gives it's); nothing when aText is not exactly one literal.
std::optional<std::string> UnquoteLiteral(const std::string& aText) {
  // The length check keeps a single quote from serving as both ends of the literal.
  if (aText.size() < 2 || aText.front() != '\'' || aText.back() != '\'') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < aText.size(); ++i) {
    if (aText[i] != '\'') {
      text += aText[i];
      continue;
    }
    if (i + 2 >= aText.size() || aText[i + 1] != '\'') return std::nullopt;  // a quote that ends the literal early
    text += '\'';
    // Steps over the second quote of a pair, which stands for one.
    ++i;
  }
  return text;
}

}  // namespace

std::optional<TSqlFilter> ParseSqlFilter(const std::string& aFilter) {
  const std::size_t opStart = aFilter.find_first_of("=<>");
  // An operator at the very start leaves no property name.
  if (opStart == std::string::npos || opStart == 0) return std::nullopt;
  std::size_t opEnd = opStart;
  while (opEnd < aFilter.size() && std::string_view("=<>").find(aFilter[opEnd]) != std::string_view::npos) ++opEnd;
  TSqlFilter filter{aFilter.substr(0, opStart), aFilter.substr(opStart, opEnd - opStart), {}};
  static const std::vector<std::string> operators = {"=", "<>", "<", ">", "<=", ">="};
  // The whole run of operator characters was taken, so "a=>5" has the operator "=>" and is refused
  // instead of being read as "=" with ">5".
  if (std::find(operators.begin(), operators.end(), filter.op) == operators.end()) return std::nullopt;
  const std::string value = aFilter.substr(opEnd);
  if (value.empty()) return std::nullopt;
  if (IsPlainDecimal(value)) {
    filter.value = value;
  } else if (auto text = UnquoteLiteral(value)) {
    filter.value = *text;
  } else {
    return std::nullopt;
  }
  return filter;
}
