#include "maintenance/ImportScript.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <map>
#include <memory>
#include <utility>

#include "firebird/Firebird.TableTurn.h"
#include "maintenance/PanelDatabase.h"

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
    AtEnd();
    const size_t start = fPos;
    std::string name;
    if (!Name(name) || name != word || fText[start] == '"') {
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
      return out.size() > 2;
    }
    if (fPos >= fText.size() || !IsLetter(fText[fPos])) return false;
    while (fPos < fText.size() &&
           (IsLetter(fText[fPos]) || IsDigit(fText[fPos]) || fText[fPos] == '_' || fText[fPos] == '$'))
      ++fPos;
    out.assign(fText.substr(start, fPos - start));
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    if (!out) out.emplace();  // else its storage serves again
    if (fPos < fText.size() && fText[fPos] == '\'') {
      if (!Quoted('\'')) return false;
      out->clear();
      const size_t last = fPos - 1;  // the closing quote
      for (size_t i = start + 1; i < last;) {
        const size_t quote = std::min(fText.find('\'', i), last);
        out->append(fText.substr(i, quote - i));
        if (quote == last) break;
        *out += '\'';  // a doubled quote stands for one
        i = quote + 2;
      }
      return true;
    }
    if (fPos < fText.size() && (fText[fPos] == '-' || fText[fPos] == '+')) ++fPos;
    const size_t digits = fPos;
    while (fPos < fText.size() && IsDigit(fText[fPos])) ++fPos;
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
      if (p > exponent) fPos = p;
    }
    // A number runs into no name ("1x") and no further literal.
    if (!any || (fPos < fText.size() && (IsLetter(fText[fPos]) || fText[fPos] == '_' || fText[fPos] == '\''))) {
      fPos = start;
      return false;
    }
    out->assign(fText.substr(start, fPos - start));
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

  std::string_view fText;
  size_t fPos = 0;
};

// Parses into result, whose storage serves again: an import parses a million statements.
bool ParseInto(std::string_view statement, TImportStatement& result) {
  TTokens t(statement);
  result.Columns.clear();
  if (t.Keyword("COMMIT")) {
    t.Keyword("WORK");
    result.Commit = true;
    result.Values.clear();
    return t.AtEnd();
  }
  result.Commit = false;
  std::string name;
  if (!t.Keyword("INSERT") || !t.Keyword("INTO") || !t.Name(name) ||
      (name != "T_ITEMS_DATA" && name != "\"T_ITEMS_DATA\"") || !t.Symbol('('))
    return false;
  size_t columns = 0;
  do {
    if (!t.Name(name)) return false;
    if (columns++ > 0) result.Columns += ", ";
    result.Columns += name;
  } while (t.Symbol(','));
  if (!t.Symbol(')') || !t.Keyword("VALUES") || !t.Symbol('(')) return false;
  size_t values = 0;
  do {
    if (values == result.Values.size()) result.Values.emplace_back();
    if (!t.Literal(result.Values[values++])) return false;
  } while (t.Symbol(','));
  result.Values.resize(values);
  return t.Symbol(')') && t.AtEnd() && values == columns;
}

}  // namespace

std::optional<TImportStatement> ParseImportStatement(std::string_view statement) {
  TImportStatement result;
  if (!ParseInto(statement, result)) return std::nullopt;
  return result;
}

std::optional<TScriptStatement> FirstRefusedStatement(const std::vector<TScriptStatement>& statements,
                                                      std::atomic<size_t>& done) {
  TImportStatement parsed;
  for (const auto& statement : statements) {
    if (!ParseInto(statement.Text, parsed)) return statement;
    done.fetch_add(1, std::memory_order_relaxed);
  }
  return std::nullopt;
}

std::optional<size_t> StatedRecords(std::string_view head) {
  const size_t open = head.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || head.substr(open, 2) != "/*") return std::nullopt;
  const size_t close = head.find("*/", open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view comment = head.substr(open + 2, close - open - 2);
  constexpr std::string_view Key = "RECORDS:";
  while (!comment.empty()) {
    const size_t end = std::min(comment.find('\n'), comment.size());
    std::string_view line = comment.substr(0, end);
    comment.remove_prefix(std::min(end + 1, comment.size()));
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    if (line.substr(0, Key.size()) != Key) continue;
    line.remove_prefix(Key.size());
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    if (line.empty() || line.size() > 18 || !std::all_of(line.begin(), line.end(), IsDigit)) return std::nullopt;
    return std::stoull(std::string(line));
  }
  return std::nullopt;
}

std::optional<std::string> ImportRefusal(std::string_view head, const std::vector<TScriptStatement>& statements) {
  const size_t open = head.find_first_not_of(" \t\r\n");
  if (open != std::string_view::npos && head.substr(open, 2) == "/*" && head.find("*/", open + 2) == head.npos)
    return "The file is incomplete: it ends inside its header. Nothing has been imported.";
  const std::optional<size_t> stated = StatedRecords(head);
  const size_t inserts = CountInserts(statements);
  if (stated && inserts < *stated)
    return "The file is incomplete: it holds " + std::to_string(inserts) + " of the " + std::to_string(*stated) +
           " records stated in its header. Nothing has been imported.";
  if (statements.empty() && stated != 0u) return "The file holds no statement to import. Nothing has been imported.";
  return std::nullopt;
}

std::optional<std::string> CutShortRefusal(std::string_view head, const std::vector<TScriptStatement>& statements,
                                           const TScriptStatement& refused) {
  if (statements.empty() || !(statements.back() == refused) || !TTokens(refused.Text).Keyword("INSERT"))
    return std::nullopt;
  const std::optional<size_t> stated = StatedRecords(head);
  const size_t before = CountInserts(statements) - 1;
  if (!stated || before >= *stated) return std::nullopt;
  return "The file is incomplete: it ends inside a statement after " + std::to_string(before) + " of the " +
         std::to_string(*stated) + " records stated in its header. Nothing has been imported.";
}

size_t CountInserts(const std::vector<TScriptStatement>& statements) {
  // Checked statements are inserts or COMMIT: the first word tells them apart.
  return static_cast<size_t>(std::count_if(statements.begin(), statements.end(), [](const TScriptStatement& s) {
    return TTokens(s.Text).Keyword("INSERT");
  }));
}

namespace {

// Runs the checked statements in order. Consecutive inserts of one column list run a block at a time: one
// EXECUTE BLOCK of their inserts whose values are its parameters, texts the engine converts as it converts
// literals. A block that fails changes nothing; its rows then run one by one, so exactly the rows before the
// failing one are stored and its own error is the one told.
class TImportRunner {
 public:
  static constexpr size_t BlockRows = 32;

  TImportRunner(TPanelConnection& connection, TFbTableTurn& turn, TImportResult& result, std::atomic<size_t>& done)
      : fConnection(connection), fTurn(turn), fResult(result), fDone(done), fRows(BlockRows) {}

  // Runs the statement, or holds an insert for its block; false when a statement failed.
  bool Run(const TScriptStatement& source) {
    TImportStatement& row = fRows[fPending];  // parsed in place: the slots' storage serves again
    if (!ParseInto(source.Text, row)) return Flush() && Fail(source, "The statement may not run in an import");
    if (row.Commit) {
      if (!Flush()) return false;
      try {
        fConnection.Commit();
        // The service's writer gets the table between two transactions, now and then.
        fTurn.Pass();
        fConnection.StartTransaction();
      } catch (const EPanelDatabaseError& e) {
        return Fail(source, e.what());
      }
      fDone.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (fPending > 0 && row.Columns != fRows[0].Columns) {
      const size_t slot = fPending;
      if (!Flush()) return false;
      std::swap(fRows[0], fRows[slot]);
    }
    fSources[fPending++] = &source;
    return fPending < BlockRows || Flush();
  }

  // Runs the inserts held; false when one failed.
  bool Flush() {
    const size_t count = std::exchange(fPending, 0);
    if (count == 0) return true;
    TInserts& inserts = fInserts[fRows[0].Columns];
    if (count > 1 && RunBlock(inserts, count)) {
      fResult.Inserted += count;
      fDone.fetch_add(count, std::memory_order_relaxed);
      return true;
    }
    for (size_t i = 0; i < count; ++i) {
      try {
        if (inserts.single == nullptr) {
          std::string markers;
          for (size_t m = 0; m < fRows[0].Values.size(); ++m) markers += m > 0 ? ", ?" : "?";
          inserts.single =
              fConnection.Prepare("INSERT INTO t_items_data (" + fRows[0].Columns + ") VALUES (" + markers + ")");
        }
        SetParams(i, i + 1);
        inserts.single->Execute(fParams);
      } catch (const EPanelDatabaseError& e) {
        return Fail(*fSources[i], e.what());
      }
      ++fResult.Inserted;
      fDone.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }

 private:
  // The prepared inserts of one column list.
  struct TInserts {
    std::unique_ptr<TPanelStatement> single;
    std::vector<size_t> widths;                                 // of the blocks' parameters, in characters, by column
    std::map<size_t, std::unique_ptr<TPanelStatement>> blocks;  // by their number of rows
  };

  // A parameter wider than this takes its row out of the blocks: a block's message stays small.
  static constexpr size_t MaxBlockWidth = 1024;

  bool Fail(const TScriptStatement& source, std::string message) {
    fResult.Failure = TScriptError{source, std::move(message)};
    return false;
  }

  void SetParams(size_t from, size_t to) {
    fParams.clear();
    for (size_t r = from; r < to; ++r)
      for (const auto& value : fRows[r].Values)
        fParams.push_back(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }

  // False when the block did not run, and nothing of it is stored.
  bool RunBlock(TInserts& inserts, size_t count) {
    const size_t columns = fRows[0].Values.size();
    inserts.widths.resize(columns, 16);
    bool widened = false;
    for (size_t c = 0; c < columns; ++c) {
      size_t need = 0;
      for (size_t r = 0; r < count; ++r) need = std::max(need, fRows[r].Values[c] ? fRows[r].Values[c]->size() : 0);
      if (need <= inserts.widths[c]) continue;
      if (need > MaxBlockWidth) return false;
      inserts.widths[c] = std::bit_ceil(need);
      widened = true;
    }
    if (widened) inserts.blocks.clear();
    std::unique_ptr<TPanelStatement>& block = inserts.blocks[count];
    try {
      if (block == nullptr) block = fConnection.Prepare(BlockSql(fRows[0].Columns, inserts.widths, count));
      SetParams(0, count);
      block->Execute(fParams);
    } catch (const EPanelDatabaseError&) {
      return false;  // run one by one, to find the failing row
    }
    return true;
  }

  static std::string BlockSql(const std::string& columns, const std::vector<size_t>& widths, size_t rows) {
    std::string sql = "EXECUTE BLOCK (";
    for (size_t r = 0, p = 0; r < rows; ++r)
      for (size_t c = 0; c < widths.size(); ++c, ++p)
        sql += (p > 0 ? ", P" : "P") + std::to_string(p) + " VARCHAR(" + std::to_string(widths[c]) +
               ") CHARACTER SET UTF8 = ?";
    sql += ") AS BEGIN\n";
    for (size_t r = 0, p = 0; r < rows; ++r) {
      sql += "INSERT INTO t_items_data (" + columns + ") VALUES (";
      for (size_t c = 0; c < widths.size(); ++c, ++p) sql += (c > 0 ? ", :P" : ":P") + std::to_string(p);
      sql += ");\n";
    }
    return sql + "END";
  }

  TPanelConnection& fConnection;
  TFbTableTurn& fTurn;
  TImportResult& fResult;
  std::atomic<size_t>& fDone;
  std::vector<TImportStatement> fRows;  // the inserts held, then the slot the next statement is parsed into
  const TScriptStatement* fSources[BlockRows] = {};
  size_t fPending = 0;
  std::map<std::string, TInserts> fInserts;  // by column list
  std::vector<std::optional<std::string_view>> fParams;
};

}  // namespace

TImportResult RunImportScript(TPanelConnection& connection, const std::vector<TScriptStatement>& statements,
                              std::atomic<size_t>& done) {
  TImportResult result;
  // Inserting beside the service's writer, each would hand the table's pages to the other at every statement.
  TFbTableTurn turn(connection.DatabaseString(), "t_items_data");
  turn.Take();
  if (!connection.InTransaction()) connection.StartTransaction();
  {
    TImportRunner runner(connection, turn, result, done);
    for (const auto& source : statements)
      if (!runner.Run(source)) break;
    if (!result.Failure) runner.Flush();
  }
  if (connection.InTransaction()) connection.Commit();
  return result;
}
