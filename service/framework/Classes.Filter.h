#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One filter condition of a REST request ("id=5", "type<>4", "value>10"), read once so that testing it against
// every item of a collection compares values only.
//
// The operator is "<>" when the condition has one, else the first of ">", "<", "=" (so "a>=1" is ">" with the
// value "=1"); a condition without any holds for no item. A property text and the value are compared as
// integers when both read entirely as 32-bit integers (hex with "$" or "0x" too) and neither is -1; otherwise
// as texts, byte by byte, with case.
class TVaskKestroFilter {
 public:
  enum class TOperator { foNone, foEqual, foGreater, foLess, foNotEqual };

  explicit TVaskKestroFilter(std::string_view aCondition);

  TOperator Operator() const { return fOperator; }
  // The text before the operator: the property tested.
  const std::string& PropName() const { return fPropName; }
  // The text after the operator.
  const std::string& Value() const { return fValue; }
  // Whether a property with the text aText passes.
  bool Holds(std::string_view aText) const;

 private:
  TOperator fOperator = TOperator::foNone;
  std::string fPropName;
  std::string fValue;
  // The value as an integer; nothing when it is none or -1 (then texts are compared).
  std::optional<std::int32_t> fNumber;
};

using TVaskKestroFilters = std::vector<TVaskKestroFilter>;

TVaskKestroFilters CompileFilters(const std::vector<std::string>& aConditions);
