#pragma once

#include <functional>
#include <memory>
#include <string>

#include "maintenance/PanelDatabase.h"

class TFbServices;

// The panel's services-manager client: backup, restore and validation run by the database server (or by the
// embedded engine for an empty server), through the shared layer's TFbServices. Every call checks its status:
// a failure, including one that the server reports only at the end of a running action, raises
// EPanelDatabaseError with the server's text. One object per run; it may be used from any one thread at a time.
class TPanelServices {
 public:
  using TLineHandler = std::function<void(const std::string& line)>;

  // settingsFolder: as for TPanelConnectionParams, for the embedded engine.
  TPanelServices(std::string server, std::string user, std::string password, std::string settingsFolder);
  ~TPanelServices();
  TPanelServices(const TPanelServices&) = delete;
  TPanelServices& operator=(const TPanelServices&) = delete;

  // The user's cancel: ends the action running at once, even on a server that stopped answering (Backup, Restore
  // and Validate raise EFbError then). Before Attach.
  void SetCancel(std::shared_ptr<TPanelCancel> cancel) { fCancel = std::move(cancel); }
  void Attach();
  void Detach();

  // With onLine, the action runs verbose and every output line goes to it as the server reports it.
  void Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine = {});
  void Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize,
               const TLineHandler& onLine = {});
  // Full validation; what the server finds comes as output lines (none for a sound database).
  void Validate(const std::string& database, const TLineHandler& onLine);

 private:
  // Attached services, made by Attach once the embedded engine's configuration is in place.
  TFbServices& Services();

  std::string fServer, fUser, fPassword, fSettingsFolder;
  std::shared_ptr<TFbServices> fServices;
  std::shared_ptr<TPanelCancel> fCancel;
};

// After a backup the server reported done: where the server runs on this machine, the file must be there and
// hold something; raises EPanelDatabaseError otherwise. (A remote server's files cannot be seen from here.)
void CheckBackupWritten(const std::string& server, const std::string& backupFile);
