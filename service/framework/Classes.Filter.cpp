/*
 * Turns condition texts into filters and tests property texts against them. The constructor cuts
 * the text at its operator and parses the value ahead; Holds picks number or text order, reduces
 * it to a sign and lets the operator judge that.
 */
#include "framework/Classes.Filter.h"

#include "vask/TextUtils.h"

namespace {

// -1, 0 or 1 as a is below, equal to or above b.
template <class T>
int Compare(const T& a, const T& b) {
  // For 5 against 3: 1 - 0 = 1. Subtracting the values themselves could overflow.
  return (b < a) - (a < b);
}

std::optional<std::int32_t> ComparableNumber(std::string_view aText) {
  const auto number = ParseInt32(aText, true);
  if (number && *number == -1) return std::nullopt;
  return number;
}

}  // namespace

TVaskKestroFilter::TVaskKestroFilter(std::string_view aCondition) {
  std::size_t length = 2;
  // Searched first, since the single-character search would split "type<>4" at "<" and leave ">4"
  // as the value.
  std::size_t position = aCondition.find("<>");
  if (position != std::string_view::npos) {
    fOperator = TOperator::foNotEqual;
  } else {
    position = aCondition.find_first_of("><=");
    if (position == std::string_view::npos) return;
    length = 1;
    fOperator = aCondition[position] == '>'   ? TOperator::foGreater
                : aCondition[position] == '<' ? TOperator::foLess
                                              : TOperator::foEqual;
  }
  fPropName = aCondition.substr(0, position);
  fValue = aCondition.substr(position + length);
  fNumber = ComparableNumber(fValue);
}

bool TVaskKestroFilter::Holds(std::string_view aText) const {
  int order;
  // For "value>10" and the text "9", numbers say no, while as texts "9" sorts above "10" and would
  // pass.
  const auto number = fNumber ? ComparableNumber(aText) : std::nullopt;
  if (number)
    order = Compare(*number, *fNumber);
  else
    order = Compare(aText, std::string_view(fValue));
  switch (fOperator) {
    case TOperator::foEqual: return order == 0;
    case TOperator::foGreater: return order > 0;
    case TOperator::foLess: return order < 0;
    case TOperator::foNotEqual: return order != 0;
    case TOperator::foNone: return false;
  }
  return false;
}

TVaskKestroFilters CompileFilters(const std::vector<std::string>& aConditions) {
  TVaskKestroFilters filters;
  filters.reserve(aConditions.size());
  for (const std::string& condition : aConditions) filters.emplace_back(condition);
  return filters;
}
