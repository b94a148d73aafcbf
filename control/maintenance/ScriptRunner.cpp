#include "maintenance/ScriptRunner.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>
#include <stdexcept>

#include "maintenance/PanelDatabase.h"
#include "vask/TextUtils.h"

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool StartsWithAt(std::string_view text, size_t pos, std::string_view what) {
  return text.substr(pos, what.size()) == what;
}

// The statement's words up to the first comment or literal, upper-cased and single-spaced ("SET TERM ^").
std::string Words(std::string_view statement) {
  std::string words;
  for (char c : statement) {
    if (c == '\'' || c == '"' || c == '-' || c == '/') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return Trim(words);
}

}  // namespace

namespace {

// Where a split stopped: the terminator in force and the line the rest begins on.
struct TScriptSplitState {
  std::string Terminator = ";";
  int Line = 1;
};

// Cuts the statements that end in script off into out, from the state a previous call left. With final, text
// after the last terminator is a statement too; else it is left for a call with more text. Returns how much of
// script it took.
size_t SplitScriptPart(std::string_view script, bool final, TScriptSplitState& state,
                       std::vector<TScriptStatement>& out) {
  std::string current;
  int line = state.Line, startLine = 0;
  bool started = false;  // the current statement holds more than blanks
  size_t i = 0, taken = 0;
  const auto finish = [&] {
    std::string text = Trim(current);
    current.clear();
    started = false;
    if (text.empty()) return;
    static const std::regex setTerm(R"(^SET\s+TERM\s+(\S+)\s*$)", std::regex::icase);
    std::smatch m;
    // The pattern only where it can match: scripts of a million inserts pass through here.
    if ((text[0] == 'S' || text[0] == 's') && std::regex_match(text, m, setTerm)) {
      state.Terminator = m[1];
      return;
    }
    out.push_back({std::move(text), startLine});
  };
  // Appends text[i, to) to the current statement, counting lines.
  const auto take = [&](size_t to) {
    const std::string_view piece = script.substr(i, std::min(to, script.size()) - i);
    line += static_cast<int>(std::count(piece.begin(), piece.end(), '\n'));
    if (!started) started = std::find_if_not(piece.begin(), piece.end(), IsBlank) != piece.end();
    current += piece;
    i += piece.size();
  };
  while (i < script.size()) {
    const char c = script[i];
    const bool blank = !started;
    if (StartsWithAt(script, i, "--")) {
      const size_t end = script.find('\n', i);
      const size_t to = end == std::string_view::npos ? script.size() : end;
      if (blank) {
        i = to;  // a comment between statements is dropped
      } else {
        take(to);
      }
    } else if (StartsWithAt(script, i, "/*")) {
      const size_t end = script.find("*/", i + 2);
      const size_t to = end == std::string_view::npos ? script.size() : end + 2;
      if (blank) {
        for (; i < to; ++i)
          if (script[i] == '\n') ++line;
      } else {
        take(to);
      }
    } else if (c == '\'' || c == '"') {
      if (blank) startLine = line;
      // A doubled quote inside stands for the quote itself and does not end the literal.
      size_t to = i + 1;
      for (;;) {
        const size_t end = script.find(c, to);
        if (end == std::string_view::npos) {
          to = script.size();
          break;
        }
        to = end + 1;
        if (to < script.size() && script[to] == c) {
          ++to;
          continue;
        }
        break;
      }
      take(to);
    } else if (StartsWithAt(script, i, state.Terminator)) {
      i += state.Terminator.size();
      finish();
      taken = i;
      state.Line = line;
    } else {
      // Up to the next character that may begin a comment, a literal or the terminator, at once.
      size_t to = i + 1;
      while (to < script.size() && script[to] != '-' && script[to] != '/' && script[to] != '\'' && script[to] != '"' &&
             script[to] != state.Terminator[0])
        ++to;
      if (blank) {
        const std::string_view run = script.substr(i, to - i);
        const auto first = std::find_if_not(run.begin(), run.end(), IsBlank);
        if (first != run.end()) startLine = line + static_cast<int>(std::count(run.begin(), first, '\n'));
      }
      take(to);
    }
  }
  if (!final) return taken;
  finish();
  return script.size();
}

}  // namespace

std::vector<TScriptStatement> SplitScript(std::string_view script) {
  std::vector<TScriptStatement> statements;
  TScriptSplitState state;
  SplitScriptPart(script, true, state, statements);
  return statements;
}

bool RunScript(TPanelConnection& connection, std::string_view script, const TScriptErrorHandler& onError,
               const TScriptRunOptions& options) {
  const std::vector<TScriptStatement> statements = SplitScript(script);
  if (!connection.InTransaction()) connection.StartTransaction();
  const auto nextTransaction = [&] {
    connection.Commit();
    connection.StartTransaction();
  };
  size_t done = 0;
  for (const auto& statement : statements) {
    ++done;
    const std::string words = Words(statement.Text);
    if (words == "COMMIT" || words == "COMMIT WORK") {
      nextTransaction();
    } else if (words == "ROLLBACK" || words == "ROLLBACK WORK") {
      connection.Rollback();
      connection.StartTransaction();
    } else if (words.rfind("SET AUTODDL", 0) != 0 && words.rfind("SET NAMES", 0) != 0 &&
               words.rfind("SET SQL DIALECT", 0) != 0) {
      try {
        connection.ExecSQL(statement.Text);
        // A statement the words above do not catch may still have ended the transaction in the engine.
        if (!connection.InTransaction()) connection.StartTransaction();
        if (options.AutoCommit) nextTransaction();
      } catch (const EPanelDatabaseError& e) {
        if (!onError || !onError({statement, e.what()})) return false;
      }
    }
    if (options.OnProgress) options.OnProgress(done, statements.size());
  }
  return true;
}

namespace {

// Hands the file's text as UTF-8 to onText a piece at a time, at least the size asked for by its answer
// (0: as it comes; nullopt: no more), so a script of a million statements is never held whole in two encodings.
void ReadScriptPieces(const std::string& path,
                      const std::function<std::optional<size_t>(std::string_view utf8)>& onText) {
  QFile file(QString::fromStdString(path));
  const auto fail = [&] { throw std::runtime_error("Cannot read " + path + ": " + file.errorString().toStdString()); };
  if (!file.open(QIODevice::ReadOnly)) fail();
  constexpr qint64 Piece = 1 << 20;
  QByteArray bytes = file.read(Piece);
  if (file.error() != QFileDevice::NoError) fail();
  const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(bytes);
  // Decoders keep a character cut between pieces; a byte-order mark is left out.
  QStringDecoder decoder(encoding.value_or(QStringConverter::System));
  while (!bytes.isEmpty()) {
    const QByteArray utf8 = QString(decoder.decode(bytes)).toUtf8();
    const std::optional<size_t> want = onText(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    if (!want) return;
    bytes = file.read(std::max<qint64>(Piece, static_cast<qint64>(*want)));
    if (file.error() != QFileDevice::NoError) fail();
  }
}

}  // namespace

std::string ReadScriptFile(const std::string& path) {
  std::string text;
  ReadScriptPieces(path, [&](std::string_view utf8) -> std::optional<size_t> {
    text += utf8;
    return 0;
  });
  return text;
}

std::string ReadScriptHead(const std::string& path) {
  std::string head;
  ReadScriptPieces(path, [&](std::string_view utf8) -> std::optional<size_t> {
    head = utf8;
    return std::nullopt;
  });
  return head;
}

std::vector<TScriptStatement> ReadScriptStatements(const std::string& path) {
  std::vector<TScriptStatement> statements;
  TScriptSplitState state;
  std::string pending;  // what follows the last terminator so far
  ReadScriptPieces(path, [&](std::string_view utf8) -> std::optional<size_t> {
    pending += utf8;
    pending.erase(0, SplitScriptPart(pending, false, state, statements));
    // A statement longer than a piece: read more at once before cutting again, so long text is scanned a
    // bounded number of times.
    return pending.size();
  });
  SplitScriptPart(pending, true, state, statements);
  return statements;
}
