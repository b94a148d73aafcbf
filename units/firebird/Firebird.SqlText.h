#pragma once

#include <string>
#include <string_view>
#include <vector>

// A statement text with its parameters found: ":name" (named) and "?" (positional) outside literals, quoted
// names and comments, each replaced by the "?" the engine takes.
struct TFbParsedSQL {
  std::string text;                  // with every parameter replaced by "?"
  std::vector<std::string> names;    // per position: the upper-case name, "" for "?"
  std::vector<std::string> written;  // the names as written, in order of first appearance
};

// Bodies of stored code are left alone: their ":name" are the code's own variables. For EXECUTE BLOCK only the
// part before its AS holds parameters.
TFbParsedSQL FbParseSQL(std::string_view sql);
