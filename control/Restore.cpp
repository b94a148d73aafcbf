#include "Restore.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

#include <cctype>
#include <filesystem>

#include "ExtMsg.h"
#include "Forms.Main.h"
#include "PanelServices.h"
#include "vask/TextUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr int RestorePageSize = 8192;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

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
  if (backup.empty()) return ExtMsgError("Backup file name not specified");
  if (!fs::exists(backup)) return ExtMsgError("The backup file could not be found");
  if (target.empty()) return ExtMsgError("Database file name not specified");
  if (SameDatabaseFile(target, settings.DBPath()))
    return ExtMsgError("Backup cannot be restored over the active database");
  const bool replace = fs::exists(target);
  if (replace && !ConfirmPermanentChange(this, QApplication::applicationDisplayName(),
                                         "Are you sure you want to restore the backup?",
                                         "This selected backup will replace the existing database. Please make sure "
                                         "you know what you are doing or you may experience data loss!",
                                         "Yes, restore the backup"))
    return;
  // The configured server restores (the embedded engine when none is set), as it made the backups.
  RunServices("Database restore...", "Database restore failed", "Database restore completed successfully",
              [=](TPanelServices& services, const TServicesAddress&, const auto& onLine) {
                services.Restore(backup, target, replace, RestorePageSize, onLine);
              });
}
