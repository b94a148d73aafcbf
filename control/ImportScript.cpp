/*
 * Turns the statements of an import script into prepared inserts on one table and refuses anything
 * else. ParseImportStatement reads a statement through TTokens and accepts a COMMIT or an INSERT
 * of literals into T_ITEMS_DATA. FirstRefusedStatement runs that parse alone, so a script can be
 * checked without touching the database. RunImportScript parses every statement again before
 * executing it, so it does not rely on that check having been made. Both advance the caller's
 * atomic counter as they go.
 */
#include "ImportScript.h"

#include <cctype>
#include <map>
#include <memory>

#include "PanelDatabase.h"

namespace {

// The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Reads the statement's tokens, skipping blanks and comments. Each read answers whether the next token is what
// is asked for, and takes it when it is.
class TTokens {
 public:
  explicit TTokens(std::string_view text) : fText(text) {}

  bool AtEnd() {
    Skip();
    return fPos == fText.size();
  }
  bool Symbol(char c) {
    Skip();
    if (fPos >= fText.size() || fText[fPos] != c) return false;
    ++fPos;
    return true;
  }
  // An unquoted word, compared in upper case.
  bool Keyword(std::string_view word) {
    // Called for its skipping alone: start must be the word's own first character for the quote
    // test below to look at the right place.
    AtEnd();
    const size_t start = fPos;
    std::string name;
    if (!Name(name) || name != word || fText[start] == '"') {
      // Going back lets the caller try another word: INSERT fails as COMMIT and is then read again
      // as INSERT.
      fPos = start;
      return false;
    }
    return true;
  }
  // A name: unquoted (upper-cased), or in double quotes (kept as written, quotes included).
  bool Name(std::string& out) {
    Skip();
    const size_t start = fPos;
    if (fPos < fText.size() && fText[fPos] == '"') {
      if (!Quoted('"')) return false;
      out = std::string(fText.substr(start, fPos - start));
      // The quotes count, so an empty name "" has size 2 and is refused, although the position has
      // already moved past it.
      return out.size() > 2;
    }
    if (fPos >= fText.size() || !IsLetter(fText[fPos])) return false;
    while (fPos < fText.size() &&
           (IsLetter(fText[fPos]) || IsDigit(fText[fPos]) || fText[fPos] == '_' || fText[fPos] == '$'))
      ++fPos;
    out = Upper(fText.substr(start, fPos - start));
    return true;
  }
  // A literal: a text in single quotes, a number (with its sign), or NULL.
  bool Literal(std::optional<std::string>& out) {
    Skip();
    if (Keyword("NULL")) {
      out.reset();
      return true;
    }
    const size_t start = fPos;
    if (fPos < fText.size() && fText[fPos] == '\'') {
      if (!Quoted('\'')) return false;
      std::string value;
      for (size_t i = start + 1; i + 1 < fPos; ++i) {
        value += fText[i];
        if (fText[i] == '\'') ++i;  // a doubled quote stands for one
      }
      out = std::move(value);
      return true;
    }
    if (fPos < fText.size() && (fText[fPos] == '-' || fText[fPos] == '+')) ++fPos;
    const size_t digits = fPos;
    while (fPos < fText.size() && IsDigit(fText[fPos])) ++fPos;
    // At least one digit is needed on either side of the point: "5." and "-.5" pass, "." and "-"
    // do not.
    bool any = fPos > digits;
    if (fPos < fText.size() && fText[fPos] == '.') {
      const size_t fraction = ++fPos;
      while (fPos < fText.size() && IsDigit(fText[fPos])) ++fPos;
      any = any || fPos > fraction;
    }
    if (any && fPos < fText.size() && (fText[fPos] == 'e' || fText[fPos] == 'E')) {
      size_t p = fPos + 1;
      if (p < fText.size() && (fText[p] == '-' || fText[p] == '+')) ++p;
      const size_t exponent = p;
      while (p < fText.size() && IsDigit(fText[p])) ++p;
      // Taken only when digits follow: in "1e" the position stays on the e, and the test below
      // refuses the whole number.
      if (p > exponent) fPos = p;
    }
    // A number runs into no name ("1x") and no further literal.
    if (!any || (fPos < fText.size() && (IsLetter(fText[fPos]) || fText[fPos] == '_' || fText[fPos] == '\''))) {
      fPos = start;
      return false;
    }
    out = std::string(fText.substr(start, fPos - start));
    if (out->front() == '+') out->erase(0, 1);
    return true;
  }

 private:
  void Skip() {
    for (;;) {
      while (fPos < fText.size() && IsSpace(fText[fPos])) ++fPos;
      if (fText.substr(fPos, 2) == "--") {
        const size_t end = fText.find('\n', fPos);
        fPos = end == std::string_view::npos ? fText.size() : end + 1;
      } else if (fText.substr(fPos, 2) == "/*") {
        const size_t end = fText.find("*/", fPos + 2);
        fPos = end == std::string_view::npos ? fText.size() : end + 2;
      } else {
        return;
      }
    }
  }
  // Past a text in the quote (a doubled quote inside stands for one); false when it does not close.
  bool Quoted(char quote) {
    for (size_t i = fPos + 1; i < fText.size(); ++i) {
      if (fText[i] != quote) continue;
      if (i + 1 < fText.size() && fText[i + 1] == quote) {
        ++i;
        continue;
      }
      fPos = i + 1;
      return true;
    }
    return false;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view fText;
  size_t fPos = 0;
};

}  // namespace

std::optional<TImportStatement> ParseImportStatement(std::string_view statement) {
  TTokens t(statement);
  TImportStatement result;
  if (t.Keyword("COMMIT")) {
    // WORK is optional, so the answer is ignored; AtEnd then refuses whatever else follows, a
    // semicolon included.
    t.Keyword("WORK");
    if (!t.AtEnd()) return std::nullopt;
    result.Commit = true;
    return result;
  }
  std::string table;
  // Unquoted, the table matches in any letter case, since Name upper-cases it; in quotes it must
  // be written in capitals exactly.
  if (!t.Keyword("INSERT") || !t.Keyword("INTO") || !t.Name(table) ||
      (table != "T_ITEMS_DATA" && table != "\"T_ITEMS_DATA\"") || !t.Symbol('('))
    return std::nullopt;
  size_t columns = 0;
  do {
    std::string column;
    if (!t.Name(column)) return std::nullopt;
    // Rebuilt in one form, so "(a,b)" and "( A, B )" both give "A, B" and share one prepared
    // insert later.
    result.Columns += (columns++ > 0 ? ", " : "") + column;
  } while (t.Symbol(','));
  if (!t.Symbol(')') || !t.Keyword("VALUES") || !t.Symbol('(')) return std::nullopt;
  do {
    std::optional<std::string> value;
    if (!t.Literal(value)) return std::nullopt;
    result.Values.push_back(std::move(value));
  } while (t.Symbol(','));
  // The equal counts are what lets RunImportScript derive its markers from the values of the first
  // statement with a column list.
  if (!t.Symbol(')') || !t.AtEnd() || result.Values.size() != columns) return std::nullopt;
  return result;
}

std::optional<TScriptStatement> FirstRefusedStatement(const std::vector<TScriptStatement>& statements,
                                                      std::atomic<size_t>& done) {
  for (const auto& statement : statements) {
    if (!ParseImportStatement(statement.Text)) return statement;
    // Relaxed order is enough for a bare progress count. The refused statement itself is not
    // counted.
    done.fetch_add(1, std::memory_order_relaxed);
  }
  return std::nullopt;
}

TImportResult RunImportScript(TPanelConnection& connection, const std::vector<TScriptStatement>& statements,
                              std::atomic<size_t>& done) {
  TImportResult result;
  std::map<std::string, std::unique_ptr<TPanelStatement>> inserts;  // by column list
  // A transaction the caller has already opened is joined, and the commits below then include its
  // work.
  if (!connection.InTransaction()) connection.StartTransaction();
  for (const auto& source : statements) {
    const std::optional<TImportStatement> statement = ParseImportStatement(source.Text);
    try {
      // Thrown inside the try so that a refused statement ends the run just as a database error
      // does, with its source in Failure.
      if (!statement) throw EPanelDatabaseError("The statement may not run in an import");
      if (statement->Commit) {
        connection.Commit();
        // Opens the next transaction at once, so the inserts after a COMMIT in the script run in
        // one too.
        connection.StartTransaction();
      } else {
        auto& insert = inserts[statement->Columns];
        if (insert == nullptr) {
          std::string markers;
          // Two values give "?, ?". The values are bound in Execute and never become part of the
          // SQL text.
          for (size_t i = 0; i < statement->Values.size(); ++i) markers += i > 0 ? ", ?" : "?";
          insert = connection.Prepare("INSERT INTO t_items_data (" + statement->Columns + ") VALUES (" + markers + ")");
        }
        insert->Execute(statement->Values);
        ++result.Inserted;
      }
    } catch (const EPanelDatabaseError& e) {
      result.Failure = TScriptError{source, e.what()};
      break;
    }
    done.fetch_add(1, std::memory_order_relaxed);
  }
  inserts.clear();
  // Reached after a failure as well: rows inserted before the failing statement are committed and
  // stay counted in Inserted. An error from this commit is outside the try and goes to the caller.
  if (connection.InTransaction()) connection.Commit();
  return result;
}
