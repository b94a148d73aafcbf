/*
 * Runs backup, restore and validation through one TFbServices object, which the first Attach makes
 * and Detach keeps for reuse. The three actions reach it through Services(), which throws unless
 * it is attached, so Attach must come first. CheckBackupWritten needs no attachment: it looks at
 * the file itself.
 */
#include "maintenance/PanelServices.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "firebird/Firebird.h"
#include "vask/TextUtils.h"

TPanelServices::TPanelServices(std::string server, std::string user, std::string password, std::string settingsFolder)
    : fServer(Trim(server)),
      fUser(std::move(user)),
      fPassword(std::move(password)),
      fSettingsFolder(std::move(settingsFolder)) {}

TPanelServices::~TPanelServices() = default;

void TPanelServices::Attach() {
  if (fServices && fServices->Attached()) return;
  // Before the layer loads the client's dispatcher: the embedded engine reads its configuration once.
  if (fServer.empty()) PrepareSharedEmbeddedEngine(fSettingsFolder);
  // Made once: attaching again after Detach reuses this object, with its first deadline and cancel
  // hook.
  if (!fServices) {
    const auto deadline = PanelCallDeadlineNow();
    fServices = std::make_shared<TFbServices>(TFbServiceParams{fServer, fUser, fPassword, {}, deadline, deadline});
    if (fCancel) {
      fCancel->Check();
      // Held weakly, so the hook does not keep the services alive; lock() keeps them alive while
      // Cancel runs.
      fCancel->Watch([weak = std::weak_ptr<TFbServices>(fServices)] {
        if (auto services = weak.lock()) services->Cancel();
      });
    }
  }
  // Taken just before the call, so that RaiseIfUnanswered gets this attempt's start; if it
  // returns, the original error goes on.
  const auto start = std::chrono::steady_clock::now();
  try {
    fServices->Attach();
  } catch (const EFbError&) {
    RaiseIfUnanswered(fServer, start);
    throw;
  }
}

void TPanelServices::Detach() {
  if (fServices) fServices->Detach();
}

TFbServices& TPanelServices::Services() {
  if (!fServices || !fServices->Attached()) throw EPanelDatabaseError("Not attached to the services manager");
  return *fServices;
}

void TPanelServices::Backup(const std::string& database, const std::string& backupFile, const TLineHandler& onLine) {
  Services().Backup(database, backupFile, onLine);
}

void TPanelServices::Restore(const std::string& backupFile, const std::string& database, bool replace, int pageSize,
                             const TLineHandler& onLine) {
  Services().Restore(backupFile, database, replace, pageSize, onLine);
}

void TPanelServices::Validate(const std::string& database, const TLineHandler& onLine) {
  Services().Validate(database, onLine);
}

void CheckBackupWritten(const std::string& server, const std::string& backupFile) {
  if (!IsLocalServer(server)) return;
  std::error_code ec;
  // With ec, exists returns false instead of throwing, so a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::exists(backupFile, ec) || std::filesystem::file_size(backupFile, ec) == 0)
    throw EPanelDatabaseError("The database server reported the backup done, but " + backupFile +
                              " is missing or empty");
}
