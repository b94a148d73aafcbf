#include "Restore.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "ExtMsg.h"
#include "Forms.Main.h"
#include "maintenance/PanelServices.h"
#include "vask/TextUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr int RestorePageSize = 8192;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name beside the target that nothing uses yet.
fs::path StagingName(const fs::path& target) {
  for (int n = 0;; ++n) {
    fs::path staging = target;
    staging += n == 0 ? std::string(".restoring") : ".restoring" + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(staging, ec))) return staging;
  }
}

}  // namespace

void RestoreInPlace(const std::string& target, const std::function<void(const std::string& file)>& restore) {
  const fs::path staging = StagingName(target);
  try {
    restore(staging.string());
    // An engine that has the old file open (it locks the files it opens) would go on writing to it unseen.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      throw EPanelDatabaseError("The database " + target + " is in use");
    }
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (fd >= 0) ::close(fd);
    if (ec) throw EPanelDatabaseError("Cannot put the restored database in place of " + target + ": " + ec.message());
  } catch (...) {
    std::error_code ec;
    fs::remove(staging, ec);
    throw;
  }
}

bool SameDatabaseFile(const std::string& a, const std::string& b) {
  const auto normal = [](const std::string& p) { return fs::absolute(fs::path(Trim(p))).lexically_normal().string(); };
  if (Lower(normal(a)) == Lower(normal(b))) return true;
  std::error_code ec;
  return fs::equivalent(Trim(a), Trim(b), ec);
}

TRestoreForm::TRestoreForm(TVaskKestroFormMain& owner) : TServicesForm(owner, "Restore database") {
  setObjectName("RestoreForm");
  BFName = AddFileRow("Database backup file", "BFName", "Button1", [this] { Button1Click(); });
  DBFName = AddFileRow("Database file", "DBFName", "Button2", [this] { Button2Click(); });
  setFixedSize(sizeHint());
}

void TRestoreForm::Button1Click() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), BFName->text(), "Database backup File (*.fbk)");
  if (!file.isEmpty()) BFName->setText(file);
}

void TRestoreForm::Button2Click() {
  const QString file = QFileDialog::getSaveFileName(this, QString(), DBFName->text(), "Database file (*.fdb)");
  if (!file.isEmpty()) DBFName->setText(file);
}

void TRestoreForm::btnOKClick() {
  const std::string backup = BFName->text().toStdString();
  const std::string target = DBFName->text().toStdString();
  const auto& settings = fOwner.Settings();
  // The configured server restores (the embedded engine when none is set), as it made the backups. Both files
  // are on its machine: a server elsewhere checks them itself, and is never asked to replace a database the
  // panel cannot see (it refuses an existing target instead).
  const bool local = IsLocalServer(PanelServicesAddress(settings.DBServer(), settings.DBPath()).Server);
  if (backup.empty()) return ExtMsgError("Backup file name not specified");
  if (local && !fs::exists(backup)) return ExtMsgError("The backup file could not be found");
  if (target.empty()) return ExtMsgError("Database file name not specified");
  if (SameDatabaseFile(target, settings.DBPath()))
    return ExtMsgError("Backup cannot be restored over the active database");
  const bool replace = local && fs::exists(target);
  if (replace && !ConfirmPermanentChange(this, QApplication::applicationDisplayName(),
                                         "Are you sure you want to restore the backup?",
                                         "This selected backup will replace the existing database. Please make sure "
                                         "you know what you are doing or you may experience data loss!",
                                         "Yes, restore the backup"))
    return;
  // Here the restore goes beside the target, which the result replaces only when it is whole.
  RunServices("Database restore...", "Database restore failed", "Database restore completed successfully",
              [=](TPanelServices& services, const TServicesAddress&, const auto& onLine) {
                if (!local) return services.Restore(backup, target, false, RestorePageSize, onLine);
                RestoreInPlace(target, [&](const std::string& file) {
                  services.Restore(backup, file, false, RestorePageSize, onLine);
                });
              });
}
