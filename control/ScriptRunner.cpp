/*
 * Cuts a SQL script into statements and runs them in order on one connection. ReadScriptFile turns
 * a file into UTF-8 text, SplitScript splits such text, and RunScript calls SplitScript on the
 * whole script before it executes anything. The splitter consumes SET TERM itself, while RunScript
 * handles COMMIT and a few session settings without sending them as SQL. A transaction is open
 * when RunScript returns normally, so work since the last commit is left for the caller to commit
 * or roll back.
 */
#include "ScriptRunner.h"

#include <QFile>
#include <QStringDecoder>

#include <cctype>
#include <optional>
#include <regex>
#include <stdexcept>

#include "PanelDatabase.h"
#include "vask/TextUtils.h"

namespace {

bool StartsWithAt(std::string_view text, size_t pos, std::string_view what) {
  // substr shortens near the end of the text, so a partial match compares unequal. It throws when
  // pos lies past the end; the loop in SplitScript keeps i below the size.
  return text.substr(pos, what.size()) == what;
}

// The statement's words up to the first comment or literal, upper-cased and single-spaced ("SET TERM ^").
std::string Words(std::string_view statement) {
  std::string words;
  for (char c : statement) {
    // "commit -- done" gives "COMMIT". A minus or a slash in an expression stops the scan too,
    // which does no harm as callers look at the leading words.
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

std::vector<TScriptStatement> SplitScript(std::string_view script) {
  std::vector<TScriptStatement> statements;
  std::string terminator = ";";
  std::string current;
  int line = 1, startLine = 0;
  bool started = false;  // the current statement holds more than blanks
  size_t i = 0;
  const auto finish = [&] {
    std::string text = Trim(current);
    current.clear();
    started = false;
    // Two terminators in a row, or blanks at the end of the script, yield no statement.
    if (text.empty()) return;
    static const std::regex setTerm(R"(^SET\s+TERM\s+(\S+)\s*$)", std::regex::icase);
    std::smatch m;
    // The pattern only where it can match: scripts of a million inserts pass through here.
    if ((text[0] == 'S' || text[0] == 's') && std::regex_match(text, m, setTerm)) {
      // With ";" in force, "SET TERM ^ ;" arrives here as "SET TERM ^" and makes "^" the
      // terminator; "SET TERM ; ^" later turns it back. The command is not added to the result.
      terminator = m[1];
      return;
    }
    statements.push_back({std::move(text), startLine});
  };
  // Appends text[i, to) to the current statement, counting lines.
  const auto take = [&](size_t to) {
    for (; i < to && i < script.size(); ++i) {
      if (script[i] == '\n') ++line;
      if (!std::isspace(static_cast<unsigned char>(script[i]))) started = true;
      current += script[i];
    }
  };
  // The order of the tests matters: comments and literals come before the terminator, so the
  // semicolon in 'a;b' is copied and does not split the statement.
  while (i < script.size()) {
    const char c = script[i];
    const bool blank = !started;
    if (StartsWithAt(script, i, "--")) {
      const size_t end = script.find('\n', i);
      const size_t to = end == std::string_view::npos ? script.size() : end;
      if (blank) {
        // Stops at the line break, not after it, so that take counts that line on the next pass.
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
      // For 'it''s' the first hit is at offset 3; offset 4 holds a quote as well, so the search
      // goes on from 5 and ends behind offset 6. An unclosed literal takes the rest of the script.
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
    } else if (StartsWithAt(script, i, terminator)) {
      i += terminator.size();
      finish();
    } else {
      // Must come before take, which sets started. The recorded line is thus that of the
      // statement's first visible character, not of the blanks or dropped comments before it.
      if (blank && !std::isspace(static_cast<unsigned char>(c))) startLine = line;
      take(i + 1);
    }
  }
  // The last statement needs no terminator.
  finish();
  return statements;
}

bool RunScript(TPanelConnection& connection, std::string_view script, const TScriptErrorHandler& onError,
               const TScriptRunOptions& options) {
  const std::vector<TScriptStatement> statements = SplitScript(script);
  // A transaction the caller has already opened is joined, not restarted.
  if (!connection.InTransaction()) connection.StartTransaction();
  const auto nextTransaction = [&] {
    connection.Commit();
    connection.StartTransaction();
  };
  size_t done = 0;
  for (const auto& statement : statements) {
    // Counted before execution, so skipped statements and failures the handler accepts still move
    // the progress on.
    ++done;
    const std::string words = Words(statement.Text);
    if (words == "COMMIT" || words == "COMMIT WORK") {
      nextTransaction();
    } else if (words.rfind("SET AUTODDL", 0) != 0 && words.rfind("SET NAMES", 0) != 0 &&
               words.rfind("SET SQL DIALECT", 0) != 0) {
      try {
        connection.ExecSQL(statement.Text);
        if (options.AutoCommit) nextTransaction();
      } catch (const EPanelDatabaseError& e) {
        // Without a handler the first database error ends the run; with one, returning true goes
        // on to the next statement. Other exception types pass through to the caller.
        if (!onError || !onError({statement, e.what()})) return false;
      }
    }
    if (options.OnProgress) options.OnProgress(done, statements.size());
  }
  return true;
}

std::string ReadScriptFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("Cannot read " + path + ": " + file.errorString().toStdString());
  QByteArray bytes = file.readAll();
  // readAll gives back whatever it got, so a read that broke off shows up only in error().
  if (file.error() != QFileDevice::NoError)
    throw std::runtime_error("Cannot read " + path + ": " + file.errorString().toStdString());
  const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(bytes);
  QString text;
  if (encoding) {
    QStringDecoder decoder(*encoding);  // leaves the mark out
    text = decoder.decode(bytes);
  } else {
    // No encoding was recognised from the first bytes: the text is taken to be in the system's
    // local 8-bit encoding.
    text = QString::fromLocal8Bit(bytes);
  }
  // Frees the raw bytes before the UTF-8 copy is built, or a large script would be held three
  // times at once.
  bytes.clear();
  return text.toStdString();
}
