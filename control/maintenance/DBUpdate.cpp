/*
 * Backs up a Korvane database and brings its schema up to the version this panel knows.
 * BackupBeforeUpdate and UpdateDatabase are separate calls and neither checks that the other ran,
 * so the caller has to keep the order. UpdateDatabase validates the file, reads the stored version
 * and runs the pending scripts in ascending order, one transaction per step. Both return false on
 * failure and leave the reason in fLastUpdateError.
 */
#include "maintenance/DBUpdate.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "maintenance/PanelServices.h"
#include "maintenance/ScriptRunner.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

struct TStep {
  int FromMinor;  // the step runs when the stored version is 1.FromMinor or older
  const char* File;
  const char* Target;
};

// Must stay in ascending order, since a script starts from the version the row above it leaves. A
// database at 1.6 runs the last three rows.
constexpr TStep Steps[] = {{4, "dbUpdate_14-15.sql", "1.5"},
                           {5, "dbUpdate_15-16.sql", "1.6"},
                           {6, "dbUpdate_16-17.sql", "1.7"},
                           {7, "dbUpdate_17-18.sql", "1.8"},
                           {8, KorvaneLastUpdateScript, KorvaneDBVersion}};

constexpr const char* VersionQuery = "select f_value from t_settings where f_key = 'DB_VERSION'";

// The whole text has to be a number that fits an int: "7" gives 7, while "7b", an empty text and
// an overflow give 0.
int Number(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

// "1.7" gives {1, 7}. An empty text gives {0, 0} and "1.7b" gives {1, 0}, both of which
// UpdateDatabase refuses as unsupported.
std::pair<int, int> ParseDBVersion(std::string text) {
  text = Trim(text);
  if (text.empty()) return {0, 0};
  const std::string major = NextToken(text, '.');
  return {Number(major), Number(text)};
}

std::string UpdateBackupFileName(const std::string& dbPath, TDateTime localNow) {
  return FileNameWithoutExt(dbPath) + "_" + FormatDateTime("yyyymmdd-hhnnss", localNow) + ".fbk";
}

int CurrentUtcOffsetMinutes() { return LocalUtcOffsetMinutes(NowUTC()); }

// The offset is negated to turn local times into UTC: with 120, a reading of 14:00 moves to 12:00.
// Running this twice would shift the readings twice, so it must share a transaction with the
// version change.
std::pair<std::string, std::string> DataFix16Statements(int offsetMinutes) {
  return {"UPDATE t_settings SET   f_value = '" + std::to_string(offsetMinutes) + "' WHERE f_key = 'TIME_ZONE_INT'",
          "UPDATE t_items_data SET   f_ts = DATEADD(" + std::to_string(-offsetMinutes) + " minute to f_ts)"};
}

TVaskKestroDBUpdate::TVaskKestroDBUpdate(std::string scriptsFolder) : fScriptsFolder(std::move(scriptsFolder)) {}

bool TVaskKestroDBUpdate::BackupBeforeUpdate(const TPanelConnectionParams& db) {
  fLastUpdateError.clear();
  try {
    const TServicesAddress address = PanelServicesAddress(db.Server, db.Path);
    // Only a local server's files can be looked up from here, so just in that case is the name
    // tested against existing copies.
    const bool local = IsLocalServer(address.Server);
    std::string file = UpdateBackupFileName(address.Database, Now());
    // Two attempts within one second: the second never writes over the first one's copy.
    for (int n = 2; local && fs::exists(file); ++n)
      file = FileNameWithoutExt(UpdateBackupFileName(address.Database, Now())) + "_" + std::to_string(n) + ".fbk";
    fBackupFileName = file;
    TPanelServices services(address.Server, db.User, db.Password, db.SettingsFolder);
    services.SetCancel(db.Cancel);
    services.Attach();
    services.Backup(address.Database, file);
    services.Detach();
    CheckBackupWritten(address.Server, file);
    return true;
  } catch (const std::exception& e) {
    fLastUpdateError = db.Cancel && db.Cancel->Cancelled() ? "The backup was cancelled." : e.what();
    return false;
  }
}

bool TVaskKestroDBUpdate::UpdateDatabase(const TPanelConnectionParams& db) {
  fLastUpdateError.clear();
  try {
    const TServicesAddress address = PanelServicesAddress(db.Server, db.Path);
    std::string findings;
    {
      TPanelServices services(address.Server, db.User, db.Password, db.SettingsFolder);
      services.SetCancel(db.Cancel);
      services.Attach();
      services.Validate(address.Database, [&](const std::string& line) { findings += line + "\n"; });
    }
    // Validation reports its findings as lines of text; anything but blanks stops the update
    // before a script runs.
    if (!Trim(findings).empty()) {
      fLastUpdateError = findings;
      return false;
    }

    TPanelConnection connection(db);
    connection.Connect();
    if (connection.OdsMajorVersion() < 11) {
      fLastUpdateError = "Unsupported database ODS version";
      return false;
    }
    // A missing row becomes an empty text, then version {0, 0}, which the test below rejects.
    const std::string stored = Trim(connection.SelectFirstValue(VersionQuery).value_or(""));
    const auto [major, minor] = ParseDBVersion(stored);
    if (major < 1 || (major == 1 && minor < 4)) {
      fLastUpdateError = "Unsupported database version";
      return false;
    }
    const auto [currentMajor, currentMinor] = ParseDBVersion(KorvaneDBVersion);
    // No script knows a newer database: it is left as it is.
    if (std::pair(major, minor) > std::pair(currentMajor, currentMinor)) {
      fLastUpdateError = "The database version " + stored + " is newer than this control panel supports";
      return false;
    }
    // The current version made by an earlier build: the last step again, which completes it.
    const bool whole = minor < currentMinor || MissingSchemaObjects([&](const std::string& sql) {
                                                 return connection.SelectFirstValue(sql);
                                               }).empty();
    // Stored 1.6 skips the rows with FromMinor 4 and 5 and runs 6, 7 and 8. A complete database at
    // the current version skips them all and the method succeeds; if schema objects are missing,
    // whole is false and the row whose target is KorvaneDBVersion runs again.
    for (const TStep& step : Steps) {
      if (minor > step.FromMinor && (whole || step.Target != std::string(KorvaneDBVersion))) continue;
      if (RunStep(connection, step.File, step.Target, step.FromMinor == 5)) continue;
      // Steps committed before this one stay, so a later run resumes from the version reached.
      if (db.Cancel && db.Cancel->Cancelled())
        fLastUpdateError = "The update was cancelled: the step that was running has been rolled back.";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    fLastUpdateError = db.Cancel && db.Cancel->Cancelled()
                           ? "The update was cancelled: the step that was running has been rolled back."
                           : e.what();
    return false;
  }
}

// Commits only when the script ran, the data fix, if asked for, succeeded and the version is the
// target; failing one of these rolls the step back. The file is read before the transaction
// starts, so an unreadable script leaves nothing to undo.
bool TVaskKestroDBUpdate::RunStep(TPanelConnection& connection, const char* file, const char* target, bool dataFix) {
  const std::string path = fScriptsFolder + file;
  std::ifstream in(path, std::ios::binary);
  std::stringstream script;
  if (in) script << in.rdbuf();
  if (!in || in.bad()) {
    fLastUpdateError = std::string("Script error: ") + file + "\nThe file " + path + " cannot be read";
    return false;
  }

  connection.StartTransaction();
  std::string failure;
  const bool ran = RunScript(connection, script.str(), [&](const TScriptError& error) {
    failure = "Statement at line " + std::to_string(error.Statement.Line) + ":\n" + error.Statement.Text + "\n\n" +
              error.Message;
    return false;
  });
  if (!ran) {
    connection.Rollback();
    fLastUpdateError = std::string("Script error: ") + file + "\n" + failure;
    return false;
  }
  if (dataFix) {
    try {
      const auto [offset, readings] = DataFix16Statements(CurrentUtcOffsetMinutes());
      connection.ExecSQL(offset);
      connection.ExecSQL(readings);
    } catch (const std::exception& e) {
      connection.Rollback();
      fLastUpdateError = std::string("Data fix error. Procedure: ExecuteDataFix16\n") + e.what();
      return false;
    }
  }
  // Read before the commit, so it sees the value the script has just written. The script has to
  // set DB_VERSION itself: one meant for 1.8 that leaves 1.7 is rolled back.
  const std::string version = Trim(connection.SelectFirstValue(VersionQuery).value_or(""));
  if (version != target) {
    connection.Rollback();
    fLastUpdateError = std::string("Script error: ") + file + "\nThe script left the database version at \"" + version +
                       "\" instead of \"" + target + "\"";
    return false;
  }
  connection.Commit();
  return true;
}
