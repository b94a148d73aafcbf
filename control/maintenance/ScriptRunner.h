#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TPanelConnection;

// The panel's SQL script runner, for scripts written as for isql.

struct TScriptStatement {
  std::string Text;  // without its terminator; comments inside it are kept
  int Line = 0;      // where it begins in the script, from 1

  bool operator==(const TScriptStatement&) const = default;
};

// Cuts a script into statements at the terminator, ";" until a "SET TERM" changes it. A terminator inside a
// string literal, a quoted name or a comment ("--" to the end of the line, "/* */") ends nothing. Comments
// between statements are dropped; "SET TERM" itself is no statement. Text after the last terminator counts
// as a statement when it holds more than blanks and comments.
std::vector<TScriptStatement> SplitScript(std::string_view script);

// A statement that the database refused: the statement, and the engine's message.
struct TScriptError {
  TScriptStatement Statement;
  std::string Message;
};

// Answers whether the script goes on after the refused statement.
using TScriptErrorHandler = std::function<bool(const TScriptError& error)>;

struct TScriptRunOptions {
  // Commits each statement that succeeded, as an interactive tool does: a later failure keeps it.
  bool AutoCommit = false;
  // Told the number of statements run so far (failed ones included) and of all, after each; on the running
  // thread.
  std::function<void(size_t done, size_t total)> OnProgress;
};

// Runs a script's statements in the connection's open transaction (started when none is); the rows of a
// statement that returns them are read and dropped. "COMMIT" commits
// it and starts the next, "ROLLBACK" undoes it and starts the next; isql's own settings (SET AUTODDL, SET NAMES, SET
// SQL DIALECT) are skipped, the connection has them already. The caller commits or rolls back what follows the last
// COMMIT. Returns false when a statement failed and the handler (none: stop) did not go on.
bool RunScript(TPanelConnection& connection, std::string_view script, const TScriptErrorHandler& onError = {},
               const TScriptRunOptions& options = {});

// A script file's text as UTF-8: UTF-16 or UTF-8 by its byte-order mark, else in the system's 8-bit encoding.
// Raises std::runtime_error when the file cannot be read.
std::string ReadScriptFile(const std::string& path);
// The file's first characters as UTF-8, as ReadScriptFile decodes them: enough for a look at its header.
std::string ReadScriptHead(const std::string& path);
// The same file's statements as SplitScript cuts them, read and cut a piece at a time.
std::vector<TScriptStatement> ReadScriptStatements(const std::string& path);
