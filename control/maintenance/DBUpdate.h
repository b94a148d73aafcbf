#pragma once

#include <string>
#include <utility>

#include "firebird/Firebird.Schema.h"
#include "maintenance/PanelDatabase.h"
#include "vask/DateTimeUtils.h"

// The update of an outdated database, which the main form hands the database to. Both steps block until the
// server is done: the main form calls them off the GUI thread, one at a time.
class IVaskKestroDatabaseUpdate {
 public:
  virtual ~IVaskKestroDatabaseUpdate() = default;
  virtual bool BackupBeforeUpdate(const TPanelConnectionParams& db) = 0;
  virtual bool UpdateDatabase(const TPanelConnectionParams& db) = 0;
  virtual std::string LastUpdateError() const = 0;
};

// Brings an older database to the version both programs expect by the update scripts delivered beside the
// program (update/dbUpdate_14-15.sql ... dbUpdate_18-19.sql), after a backup and a full validation.
//
// Each script runs in one transaction, committed when the script ran whole and raised "DB_VERSION" to its
// target; a refused statement rolls the script back and stops the update, so the database stays at the version
// of the last complete step (the last script commits its changes of structure first, each made only where
// missing, so that what follows can use them; it can always run again). A database of the current version that
// lacks parts of the schema (KorvaneRequiredObjects: made by an earlier build) has the last script run again. The
// time-zone data fix runs inside the transaction of script 15-16: the readings are moved exactly when the version
// says they were.
//
// Both operations block: the main form runs them off the GUI thread.
class TVaskKestroDBUpdate : public IVaskKestroDatabaseUpdate {
 public:
  // scriptsFolder with a trailing "/"; the program folder's "update/" by default.
  explicit TVaskKestroDBUpdate(std::string scriptsFolder);

  bool BackupBeforeUpdate(const TPanelConnectionParams& db) override;
  bool UpdateDatabase(const TPanelConnectionParams& db) override;
  std::string LastUpdateError() const override { return fLastUpdateError; }
  // The file the last backup before an update was written to.
  const std::string& BackupFileName() const { return fBackupFileName; }

 private:
  bool RunStep(TPanelConnection& connection, const char* file, const char* target, bool dataFix);

  std::string fScriptsFolder;
  std::string fLastUpdateError;
  std::string fBackupFileName;
};

// The stored version text as major and minor number ("1.5" gives 1 and 5); a part that is no number counts 0,
// an empty text 0 and 0.
std::pair<int, int> ParseDBVersion(std::string text);
// The backup before an update: beside the database, its name with the time ("kestro_20240131-142502.fbk"), so
// a second attempt never replaces the copy the first one made.
std::string UpdateBackupFileName(const std::string& dbPath, TDateTime localNow);
// The local time's offset from UTC now, in whole minutes (UTC+2 gives 120).
int CurrentUtcOffsetMinutes();
// The statements of the time-zone data fix for that offset: the stored offset, then the readings moved to UTC.
std::pair<std::string, std::string> DataFix16Statements(int offsetMinutes);
