#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/ScriptRunner.h"

class TPanelConnection;

// The import of stored readings from an SQL script, as the readings' export writes it.
//
// The check looks at the statements that will run, not at lines: a line that begins like an insert may carry a
// second statement after its ";". Only "COMMIT" and an insert of one row of literal values (texts, numbers,
// NULL) into t_items_data pass; a value that is an expression could call a procedure, so none is taken.

// One statement of an import script, as it runs.
struct TImportStatement {
  bool Commit = false;
  std::string Columns;                             // the column list, unquoted names in upper case, ", " apart
  std::vector<std::optional<std::string>> Values;  // literal values as text; nullopt for NULL

  bool operator==(const TImportStatement&) const = default;
};

// nullopt when the statement may not run in an import.
std::optional<TImportStatement> ParseImportStatement(std::string_view statement);

// The first statement that may not run; nullopt when all may. done counts the statements checked so far.
std::optional<TScriptStatement> FirstRefusedStatement(const std::vector<TScriptStatement>& statements,
                                                      std::atomic<size_t>& done);

// The number of readings that an export script's header states ("RECORDS: n" in the comment the script opens
// with); nullopt for a script without that header. A file holding fewer inserts was cut short.
std::optional<size_t> StatedRecords(std::string_view scriptHead);
// The inserts among checked statements.
size_t CountInserts(const std::vector<TScriptStatement>& statements);

// Why checked statements of a script whose head is scriptHead must not be imported, or nullopt: the script was
// cut inside the comment it opens with (the export's header), holds fewer inserts than its header states, or
// holds no statement at all (unless a whole header states that the export held no readings).
std::optional<std::string> ImportRefusal(std::string_view scriptHead, const std::vector<TScriptStatement>& statements);

// Why refused, the first statement that may not run, stops the import when it is where an export was cut short:
// the script's last statement, an insert, after fewer inserts than the header states (the copy broke off inside
// it). nullopt for any other refused statement, which is a forbidden one.
std::optional<std::string> CutShortRefusal(std::string_view scriptHead, const std::vector<TScriptStatement>& statements,
                                           const TScriptStatement& refused);

struct TImportResult {
  size_t Inserted = 0;
  std::optional<TScriptError> Failure;  // the statement that failed; none after it ran
};

// Runs checked statements: the inserts with their values bound as texts, which the engine converts as it
// converts literals, consecutive ones of one column list several to a statement; "COMMIT" commits. Stops at the
// first failing statement. What ran before it is committed, as is what follows the last COMMIT. done counts the
// statements run so far.
TImportResult RunImportScript(TPanelConnection& connection, const std::vector<TScriptStatement>& statements,
                              std::atomic<size_t>& done);
