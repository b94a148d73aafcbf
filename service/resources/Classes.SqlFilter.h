#pragma once

#include <optional>
#include <string>

// One REST filter "name<op>value" read for a statement that binds its value. op is one of = <> < > <= >=; the
// value is a number or one quoted SQL literal ('text', '' for a quote), and value holds what to bind: the
// number's text or the literal without its quotes. Anything else is no filter: nothing.
struct TSqlFilter {
  std::string property;
  std::string op;
  std::string value;
};

std::optional<TSqlFilter> ParseSqlFilter(const std::string& aFilter);
