#include "dialogs/Restore.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

#include <filesystem>

#include "dialogs/PanelContext.h"
#include "maintenance/DatabaseFiles.h"
#include "maintenance/PanelServices.h"
#include "maintenance/SettingsHelper.h"
#include "vask/TextUtils.h"
#include "widgets/MessageDialogs.h"

namespace fs = std::filesystem;

namespace {

constexpr int RestorePageSize = 8192;

}  // namespace

TRestoreForm::TRestoreForm(IPanelContext& context) : TServicesForm(context, "Restore database") {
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
  const auto& settings = fContext.Settings();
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
              "The restore was cancelled. An existing database file was not replaced.",
              "The database server stopped answering, or the connection to it was lost: the restore was stopped. An "
              "existing database file was not replaced.",
              [=](TPanelServices& services, const TServicesAddress&, const auto& onLine) {
                if (!local) return services.Restore(backup, target, false, RestorePageSize, onLine);
                RestoreInPlace(target, [&](const std::string& file) {
                  services.Restore(backup, file, false, RestorePageSize, onLine);
                });
              });
}
