/*
 * Rewrites named parameters to the engine's positional "?" and records which name stands at each
 * position. One pass copies the text between parameters unchanged and steps over quoted text and
 * comments, where a colon or question mark is no parameter. For example, "a = :Id or b = :ID"
 * gives "a = ? or b = ?", names ID, ID and written Id.
 */
#include "firebird/Firebird.SqlText.h"

#include <algorithm>
#include <cctype>

#include "vask/TextUtils.h"

namespace {

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Skips blanks and comments from i; returns the new position.
size_t SkipSpace(std::string_view sql, size_t i) {
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

std::string WordAt(std::string_view sql, size_t i) {
  size_t j = i;
  while (j < sql.size() && IsIdentChar(sql[j])) ++j;
  return UpperCaseAscii(sql.substr(i, j - i));
}

}  // namespace

TFbParsedSQL FbParseSQL(std::string_view sql) {
  TFbParsedSQL result;
  size_t i = SkipSpace(sql, 0);
  const std::string first = WordAt(sql, i);
  // Bodies of these statements use colons for their own variables, so the text passes through
  // whole and no names are recorded.
  if (first == "CREATE" || first == "ALTER" || first == "RECREATE" || first == "DECLARE") {
    result.text = std::string(sql);
    return result;
  }
  bool executeBlock = false;
  if (first == "EXECUTE") {
    const size_t next = SkipSpace(sql, i + first.size());
    executeBlock = WordAt(sql, next) == "BLOCK";
  }
  int depth = 0;
  size_t copied = 0;
  for (i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // A doubled quote stays inside the literal; an unclosed one runs to the end of the text, and
      // min keeps i within it.
      i = std::min(j + 1, sql.size());
    } else if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 2, "/*") == 0) {
      // Only i moves on, not copied, so the comment still reaches the result.
      i = SkipSpace(sql, i);
    } else if (c == '(') {
      ++depth, ++i;
    } else if (c == ')') {
      --depth, ++i;
    } else if (executeBlock && depth == 0 && IsIdentStart(c) && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      const std::string word = WordAt(sql, i);
      // The body of the block starts at this AS, and colons there are its variables: the rest is
      // copied as it stands. An AS within parentheses, as in a CAST, has depth above 0 and does
      // not end the scan.
      if (word == "AS") break;
      i += word.size();
    } else if (c == '?') {
      result.text.append(sql.substr(copied, i - copied)).push_back('?');
      // An empty name keeps names aligned with the positions of the question marks.
      result.names.emplace_back();
      copied = ++i;
    } else if (c == ':' && i + 1 < sql.size() && IsIdentStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < sql.size() && IsIdentChar(sql[j])) ++j;
      const std::string_view name = sql.substr(i + 1, j - i - 1);
      result.text.append(sql.substr(copied, i - copied)).push_back('?');
      const std::string upper = UpperCaseAscii(name);
      // Names match whatever their case; written keeps the first spelling once, while names gets
      // an entry for every occurrence.
      if (std::find(result.names.begin(), result.names.end(), upper) == result.names.end())
        result.written.emplace_back(name);
      result.names.push_back(upper);
      copied = i = j;
    } else {
      ++i;
    }
  }
  result.text.append(sql.substr(copied));
  return result;
}
