/*
 * Runs the control panel's main window: a menu whose commands open modal dialogs, above a short
 * summary of the settings in use. The constructor keeps one map of menu actions and one of dialog
 * factories, both keyed by dialog, and a command is enabled only when its dialog has a factory.
 * Menu slots that open a dialog go through OpenDialog, which builds it, runs it and destroys it.
 * After the first show, and again after the service settings are accepted, the stored database
 * version is read in the background. An outdated database is then offered a backup, an update and
 * a service restart, in that order.
 */
#include "Forms.Main.h"

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "SingleInstance.h"
#include "dialogs/About.h"
#include "dialogs/AutoBackup.h"
#include "dialogs/Backup.h"
#include "dialogs/ControllerSettings.h"
#include "dialogs/DBSettings.h"
#include "dialogs/DelSensorsData.h"
#include "dialogs/ExportSensorsData.h"
#include "dialogs/ImportSensorsData.h"
#include "dialogs/Restore.h"
#include "dialogs/ScriptExecutive.h"
#include "dialogs/ServiceSettings.h"
#include "dialogs/SysHealth.h"
#include "dialogs/SystemLog.h"
#include "maintenance/DBUpdate.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/PanelHttp.h"
#include "vask/AppUtils.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"
#include "widgets/BackgroundCall.h"
#include "widgets/MessageDialogs.h"
#include "widgets/SlotGuard.h"
#include "widgets/Styles.h"
#include "widgets/WaitWindow.h"

namespace {

// Major and minor number of a version text such as "1.9"; false when it is not two numbers.
bool ParseVersion(std::string text, int& major, int& minor) {
  // Takes the part before the dot and leaves the rest in text, so "1.9" gives 1 and 9. With
  // "1.9.2" the rest is "9.2", which the digit test refuses.
  const std::string majorText = NextToken(text, '.');
  auto number = [](const std::string& t, int& out) {
    // At most six digits keeps std::stoi within the range of int, so it cannot throw. Empty parts,
    // signs and blanks are refused as well.
    if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(t);
    return true;
  };
  // When only the minor part is bad, major has already been written, so callers must not use the
  // numbers after a false result.
  return number(majorText, major) && number(text, minor);
}

}  // namespace

// The commands whose dialogs work on the database are off while the stored version is being read.
class TVaskKestroFormMain::TDatabaseCommandsOff {
 public:
  // Remembers only the actions it switches off itself. A command that was already grey, for want
  // of a factory, is skipped and so is not enabled by the destructor.
  explicit TDatabaseCommandsOff(TVaskKestroFormMain& form) {
    for (TDialog dialog : {TDialog::ServiceSettings, TDialog::Backup, TDialog::Restore, TDialog::ScriptExecutive,
                           TDialog::DataExport, TDialog::DataImport, TDialog::DataDelete, TDialog::SystemLog}) {
      auto it = form.fActions.find(dialog);
      if (it == form.fActions.end() || !it->second->isEnabled()) continue;
      it->second->setEnabled(false);
      fOff.push_back(it->second);
    }
  }
  ~TDatabaseCommandsOff() {
    // A QPointer becomes null when its action is deleted, which can happen if the window goes away
    // during the check; such entries are passed over.
    for (const auto& action : fOff)
      if (action) action->setEnabled(true);
  }
  // A copy would enable the commands as soon as the first of the two objects died, while the
  // version was still being read.
  TDatabaseCommandsOff(const TDatabaseCommandsOff&) = delete;
  TDatabaseCommandsOff& operator=(const TDatabaseCommandsOff&) = delete;

 private:
  std::vector<QPointer<QAction>> fOff;
};

// The order matters. The menu is built while no factory is registered, so AddCommand leaves its
// commands grey; the SetDialogFactory calls after it find those actions and enable them. The
// settings helper is created before UpdateOverview, which reads it. The factories need it only
// when a dialog is opened.
TVaskKestroFormMain::TVaskKestroFormMain(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QApplication::applicationDisplayName());
  setWindowIcon(ApplicationIcon());
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  QFont f = font();
  f.setPointSize(9);
  setFont(f);
  // The callback captures this, so the destructor has to take it back before the window is gone.
  SetOnInstanceRestore([this] { RestoreInstance(); });
  if (CarbonStyleActive()) {
    QPalette p = palette();
    p.setColor(QPalette::Window, StyleListBoxColor());
    setPalette(p);
  }

  QMenu* settings = menuBar()->addMenu("Settings");
  AddCommand(settings, "miServiceSettings", "Service settings", &TVaskKestroFormMain::miServiceSettingsClick,
             TDialog::ServiceSettings);
  AddCommand(settings, "miControlleSettings", "Controller settings", &TVaskKestroFormMain::miControlleSettingsClick,
             TDialog::ControllerSettings);
  settings->addSeparator();
  // Exit has no dialog, so it bypasses AddCommand and the action map and is not greyed out by
  // either mechanism.
  QAction* exit = settings->addAction("Exit", this, &TVaskKestroFormMain::miExitClick);
  exit->setObjectName("miExit");

  QMenu* maintenance = menuBar()->addMenu("Maintenance");
  QMenu* database = maintenance->addMenu("Database");
  AddCommand(database, "Backup1", "Backup", &TVaskKestroFormMain::Backup1Click, TDialog::Backup);
  AddCommand(database, "Restore1", "Restore", &TVaskKestroFormMain::Restore1Click, TDialog::Restore);
  database->addSeparator();
  AddCommand(database, "miScriptExec", "Script executive", &TVaskKestroFormMain::miScriptExecClick,
             TDialog::ScriptExecutive);
  database->addSeparator();
  AddCommand(database, "miAutoBackup", "Configure auto backup", &TVaskKestroFormMain::miAutoBackupClick,
             TDialog::AutoBackup);
  QMenu* itemsData = maintenance->addMenu("Items data");
  AddCommand(itemsData, "miDataExport", "Export", &TVaskKestroFormMain::miDataExportClick, TDialog::DataExport);
  AddCommand(itemsData, "miDataImport", "Import", &TVaskKestroFormMain::miDataImportClick, TDialog::DataImport);
  itemsData->addSeparator();
  AddCommand(itemsData, "miDataDelete", "Delete", &TVaskKestroFormMain::miDataDeleteClick, TDialog::DataDelete);
  AddCommand(maintenance, "Systemlog1", "System log", &TVaskKestroFormMain::Systemlog1Click, TDialog::SystemLog);
  maintenance->addSeparator();
  AddCommand(maintenance, "miSysHealth", "Check system health", &TVaskKestroFormMain::miSysHealthClick,
             TDialog::SysHealth);
  QMenu* help = menuBar()->addMenu("Help");
  AddCommand(help, "miAbout", "About", &TVaskKestroFormMain::miAboutClick, TDialog::About);
  // Each factory receives the owner as an argument and runs only when its command is chosen, so
  // every opening starts with a newly built dialog.
  SetDialogFactory(TDialog::About, [](TVaskKestroFormMain& owner) { return std::make_unique<TAboutForm>(&owner); });
  SetDialogFactory(TDialog::DatabaseSettings,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TDBSettingsForm>(owner); });
  SetDialogFactory(TDialog::Backup, [](TVaskKestroFormMain& owner) { return std::make_unique<TBackupForm>(owner); });
  SetDialogFactory(TDialog::Restore, [](TVaskKestroFormMain& owner) { return std::make_unique<TRestoreForm>(owner); });
  SetDialogFactory(TDialog::ServiceSettings,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TVaskKestroFormServiceSettings>(owner); });
  SetDialogFactory(TDialog::ControllerSettings, [](TVaskKestroFormMain& owner) {
    return std::make_unique<TVaskKestroFormControllerSettings>(owner);
  });
  SetDialogFactory(TDialog::AutoBackup,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TAutoBackupForm>(owner); });
  SetDialogFactory(TDialog::ScriptExecutive, [](TVaskKestroFormMain& owner) -> std::unique_ptr<QDialog> {
    return TScriptExecutiveForm::CreateAndInit(&owner, owner.ConnectionParams());
  });
  SetDialogFactory(TDialog::DataImport,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TImportSensorsDataForm>(owner); });
  // Without an owner, as a window of its own.
  SetDialogFactory(TDialog::SysHealth, [](TVaskKestroFormMain& owner) {
    return std::make_unique<TVaskKestroFormSysHealth>(owner.Settings());
  });
  SetDialogFactory(TDialog::DataExport,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TExportSensorsDataForm>(owner); });
  SetDialogFactory(TDialog::DataDelete,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TDelSensorsDataForm>(owner); });
  SetDialogFactory(TDialog::SystemLog,
                   [](TVaskKestroFormMain& owner) { return std::make_unique<TVaskKestroFormSystemLog>(owner); });

  // What the panel works on, at a glance.
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(14);
  auto* header = new QHBoxLayout;
  auto* icon = new QLabel(central);
  icon->setPixmap(ApplicationIcon().pixmap(48, 48));
  header->addWidget(icon);
  auto* title = new QLabel(QApplication::applicationDisplayName(), central);
  title->setObjectName("title");
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setBold(true);
  title->setFont(titleFont);
  header->addWidget(title, 1);
  layout->addLayout(header);
  fOverview = new QLabel(central);
  fOverview->setObjectName("overview");
  fOverview->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fOverview->setWordWrap(true);
  layout->addWidget(fOverview);
  layout->addStretch(1);
  setCentralWidget(central);

  fSettings = std::make_unique<TVaskKestroSettingsHelper>();
  fSettingsModified = false;
  // The folder name is appended without a separator of its own, so AppPath() has to end with one.
  fDatabaseUpdate = std::make_unique<TVaskKestroDBUpdate>(AppPath() + "update/");
  UpdateOverview();
  setFixedSize(600, 300);
}

void TVaskKestroFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Once the window has painted; what the check finds comes as a message over it.
  if (!std::exchange(fVersionCheckQueued, true)) QTimer::singleShot(0, this, [this] { CheckDatabaseVersion(); });
}

// The restore callback goes first, so that no restore request can reach a window that is being
// destroyed. A failing Save is caught and shown here, because an exception that leaves a
// destructor ends the program.
TVaskKestroFormMain::~TVaskKestroFormMain() {
  SetOnInstanceRestore(nullptr);
  if (fSettings == nullptr) return;
  try {
    if (fSettingsModified) fSettings->Save();
  } catch (const std::exception& e) {
    ExtMsgError(QString::fromStdString(e.what()));
  }
  fSettings.reset();  // saves what changed since (nothing, unless a dialog forgot to save)
}

// Files the action under its dialog, where SetDialogFactory and TDatabaseCommandsOff look it up.
// One dialog can have only one command: a second one would replace the first in the map, and the
// first would no longer follow its factory.
QAction* TVaskKestroFormMain::AddCommand(QMenu* menu, const char* name, const QString& text,
                                         void (TVaskKestroFormMain::*slot)(), TDialog dialog) {
  QAction* action = menu->addAction(text, this, slot);
  action->setObjectName(name);
  // A command whose dialog this build does not hold stays greyed out.
  action->setEnabled(fFactories.count(dialog) > 0);
  fActions[dialog] = action;
  return action;
}

void TVaskKestroFormMain::SetDialogFactory(TDialog dialog, TDialogFactory factory) {
  // Read before the move, because a moved-from std::function may or may not still hold a target.
  const bool present = static_cast<bool>(factory);
  fFactories[dialog] = std::move(factory);
  // An empty factory removes the entry, so OpenDialog takes the dialog as absent. Left in the map,
  // it would throw std::bad_function_call when called.
  if (!present) fFactories.erase(dialog);
  if (auto it = fActions.find(dialog); it != fActions.end()) it->second->setEnabled(present);
}

// Null is accepted: CheckDatabaseVersion then tells the user that this panel cannot update. Do not
// call this while an update runs, since the worker uses a raw pointer to the object replaced here.
void TVaskKestroFormMain::SetDatabaseUpdate(std::unique_ptr<IVaskKestroDatabaseUpdate> update) {
  fDatabaseUpdate = std::move(update);
}

void TVaskKestroFormMain::UpdateOverview() {
  const auto& s = *fSettings;
  const QString database = s.DBPath().empty()     ? QStringLiteral("not set")
                           : s.DBServer().empty() ? QString::fromStdString(s.DBPath()) + " (embedded)"
                                                  : QString::fromStdString(s.DBServer() + ":" + s.DBPath());
  // The label shows rich text, so both texts are escaped; a "<" or "&" in a path would otherwise
  // be taken as markup.
  fOverview->setText(QStringLiteral("<table cellspacing=4>"
                                    "<tr><td>Settings file:&nbsp;&nbsp;</td><td>%1</td></tr>"
                                    "<tr><td>Database:</td><td>%2</td></tr>"
                                    "<tr><td>Service:</td><td>https://127.0.0.1:%3</td></tr></table>")
                         .arg(QString::fromStdString(s.SettingsFilePath()).toHtmlEscaped(), database.toHtmlEscaped())
                         .arg(s.ServerDefaultPort()));
}

// Returns the dialog's result code, or -1 when no dialog was shown. Since -1 is neither Accepted
// nor Rejected, callers that act on a success must compare with Accepted, not test for nonzero.
int TVaskKestroFormMain::OpenDialog(TDialog dialog, bool needsDatabase) {
  if (needsDatabase && !fSettings->DBConnStrAvailable()) {
    ExtMsgError("Missing important database settings");
    return -1;
  }
  auto it = fFactories.find(dialog);
  if (it == fFactories.end()) return -1;
  // The local pointer owns the dialog, which is destroyed on return, also when exec() throws.
  // Nothing may keep a pointer to it after that.
  std::unique_ptr<QDialog> form = it->second(*this);
  if (form == nullptr) return -1;  // it told why itself
  return form->exec();
}

void TVaskKestroFormMain::EndApplication() {
  fEndRequested = true;
  // This only tells the event loop to leave with code 1. The call returns, and the code after it
  // still runs.
  QApplication::exit(1);
}

void TVaskKestroFormMain::RestoreInstance() { RestoreMainForm(); }

void TVaskKestroFormMain::miServiceSettingsClick() {
  Guarded([&] {
    // Without connection settings the user is sent to the database dialog first. It reports
    // Accepted only after a tested and saved connection; any other result ends the command here.
    if (!fSettings->DBConnStrAvailable() && OpenDialog(TDialog::DatabaseSettings, false) != QDialog::Accepted) return;
    if (OpenDialog(TDialog::ServiceSettings, false) == QDialog::Accepted) CheckDatabaseVersion();
    // Also refreshed when the service dialog was cancelled, because the database dialog before it
    // may already have stored new settings.
    UpdateOverview();
  });
}

void TVaskKestroFormMain::miControlleSettingsClick() {
  Guarded([&] { OpenDialog(TDialog::ControllerSettings, false); });
}

void TVaskKestroFormMain::miExitClick() { close(); }
// The following slots differ only in the dialog and the second argument. With true, OpenDialog
// refuses with a message while the connection settings are missing; with false, the dialog opens
// regardless.
void TVaskKestroFormMain::Backup1Click() {
  Guarded([&] { OpenDialog(TDialog::Backup, true); });
}
void TVaskKestroFormMain::Restore1Click() {
  Guarded([&] { OpenDialog(TDialog::Restore, true); });
}
void TVaskKestroFormMain::miScriptExecClick() {
  Guarded([&] { OpenDialog(TDialog::ScriptExecutive, true); });
}
void TVaskKestroFormMain::miAutoBackupClick() {
  Guarded([&] { OpenDialog(TDialog::AutoBackup, false); });
}
void TVaskKestroFormMain::miDataExportClick() {
  Guarded([&] { OpenDialog(TDialog::DataExport, false); });
}
void TVaskKestroFormMain::miDataImportClick() {
  Guarded([&] { OpenDialog(TDialog::DataImport, true); });
}
void TVaskKestroFormMain::miDataDeleteClick() {
  Guarded([&] { OpenDialog(TDialog::DataDelete, true); });
}
void TVaskKestroFormMain::Systemlog1Click() {
  Guarded([&] { OpenDialog(TDialog::SystemLog, true); });
}
void TVaskKestroFormMain::miSysHealthClick() {
  Guarded([&] { OpenDialog(TDialog::SysHealth, false); });
}
void TVaskKestroFormMain::miAboutClick() {
  Guarded([&] { OpenDialog(TDialog::About, false); });
}

void TVaskKestroFormMain::CheckDatabaseVersion() {
  Guarded([&] {
    // Only an outdated database goes further. For a failed read or a newer version,
    // IsDatabaseVersionCurrent has already shown its own message, so nothing is added here.
    if (!fSettings->DBConnStrAvailable() || IsDatabaseVersionCurrent() != TDBVersionState::dvsOutdated) return;
    if (ExtMsgConfirm("The database version does not match. Do you want to run the update script?") != mrYes) return;
    if (fDatabaseUpdate == nullptr) {
      ExtMsgError("This control panel cannot update the database.");
      return;
    }
    // Shared between the wait window's callback and the connection parameters, so a cancel in the
    // window reaches the running work, and the object lives as long as either side holds it.
    auto cancel = std::make_shared<TPanelCancel>();
    const TPanelConnectionParams params = ConnectionParams().LongWork(cancel);
    IVaskKestroDatabaseUpdate* update = fDatabaseUpdate.get();
    auto wait = std::make_unique<TWaitForm>(this, [cancel] { cancel->Cancel(); });
    wait->show();
    // Common end for both steps. The wait window is removed before the message appears, and the
    // error text is taken from the updater, so this must run before another update call can change
    // it.
    const auto failed = [&](const char* what) {
      wait.reset();
      ExtMsgError(QStringLiteral("%1 The application cannot continue.\n\nError message: %2")
                      .arg(what, QString::fromStdString(update->LastUpdateError())));
      EndApplication();
    };
    // The wait window keeps painting while the server works, and keeps every command out meanwhile.
    if (!RunInBackground(nullptr, [update, params] { return update->BackupBeforeUpdate(params); }))
      return failed("Failed to create database backup.");
    // Reached only when the backup returned true, so after a failed backup the update is not
    // started at all.
    if (!RunInBackground(nullptr, [update, params] { return update->UpdateDatabase(params); }))
      return failed("Failed to update the database.");
    wait.reset();
    ExtMsgInfo("The database updated successfully");
    // RebootService reports the cause of a failure itself; this adds what the user has to do. The
    // update counts as done either way.
    if (!RebootService()) ExtMsgInfo("Kestro Service should be restarted manually!");
  });
}

// Built from the current settings on each call, so a saved change takes effect with the next
// connection. The values are all given by position: server, user, password, path, settings folder.
// Swapping two strings would still compile.
TPanelConnectionParams TVaskKestroFormMain::ConnectionParams() const {
  return {fSettings->DBServer(), fSettings->DBUser(), fSettings->DBPass(), fSettings->DBPath(),
          fSettings->SettingsFolder()};
}

// Reads the stored version on a worker and sorts it into four states. A matching version with
// schema parts missing counts as outdated, so the update is offered for it too. Failed and newer
// are told to the user here; outdated is left to the caller.
TDBVersionState TVaskKestroFormMain::IsDatabaseVersionCurrent() {
  std::string version;
  // Stays true unless the worker finds the current version with missing schema objects. The worker
  // writes it through a reference, which holds because RunInBackground returns only when the work
  // is over.
  bool whole = true;
  try {
    TPanelConnectionParams params = ConnectionParams();
    // A server that stopped answering after the attach does not hold the panel's start either.
    params.StatementDeadline = PanelCallDeadlineNow();
    // Only what needs the database waits for the check; the rest of the window stays at the user's hand.
    const TDatabaseCommandsOff off(*this);
    version = RunInBackground(nullptr, [params, &whole] {
      TPanelConnection connection(params);
      connection.Connect();
      // A missing row gives an empty text. That is no parsable version, so the database ends up as
      // outdated and not as failed.
      std::string stored =
          connection.SelectFirstValue("select f_value from t_settings where f_key = 'DB_VERSION'").value_or("");
      // A database of the current version made by an earlier build lacks parts of the schema.
      if (Trim(stored) == CurrentDBVersion)
        whole = MissingSchemaObjects([&](const std::string& sql) { return connection.SelectFirstValue(sql); }).empty();
      return stored;
    });
  } catch (const std::exception& e) {
    // Not taken for an outdated version: an update cannot help a database that cannot be reached.
    ExtMsgError(QStringLiteral("Error when trying to extract the DB version!%1").arg(QString::fromStdString(e.what())));
    return TDBVersionState::dvsFailed;
  }
  // The worker returns the text as stored, so surrounding blanks are removed here before it is
  // compared and parsed.
  version = Trim(version);
  if (version == CurrentDBVersion) return whole ? TDBVersionState::dvsCurrent : TDBVersionState::dvsOutdated;
  int major = 0, minor = 0, currentMajor = 0, currentMinor = 0;
  ParseVersion(CurrentDBVersion, currentMajor, currentMinor);
  // The numbers are compared as pairs, not as text. If the panel's version were 1.9, a stored
  // "1.10" would give (1,10) > (1,9) and count as newer, though as text it sorts before "1.9";
  // "1.8" would fall through to outdated.
  if (ParseVersion(version, major, minor) && std::pair(major, minor) > std::pair(currentMajor, currentMinor)) {
    ExtMsgError(QStringLiteral("The database version %1 is newer than this control panel supports (%2). "
                               "Use the control panel of the release that wrote it.")
                    .arg(QString::fromStdString(version), CurrentDBVersion));
    return TDBVersionState::dvsNewer;
  }
  // Everything else lands here: lower versions, and texts that are not two numbers.
  return TDBVersionState::dvsOutdated;
}

// Returns true when the command went through without an exception. A failure is shown here and
// does not leave the method, so callers have only the result to check.
bool TVaskKestroFormMain::RebootService() {
  const std::string url = "https://127.0.0.1:" + std::to_string(fSettings->ServerDefaultPort()) + "/reboot";
  try {
    // The finished URL is copied into the lambda, so the worker does not read the settings.
    RunInBackground(this, [url] { HttpTraceServiceCommand(url); });
  } catch (const std::exception& e) {
    ExtMsgError(QStringLiteral("Error while rebooting Kestro Service!\n%1").arg(QString::fromStdString(e.what())));
    return false;
  }
  ExtMsgInfo("Success");
  return true;
}

void TVaskKestroFormMain::TellServiceAfterSave(QWidget* dialog, const std::string& command) {
  const std::string url = "https://127.0.0.1:" + std::to_string(fSettings->ServerDefaultPort()) + command;
  try {
    RunInBackground(dialog, [url] { HttpTraceServiceCommand(url); });
    ExtMsgInfo("Success");
  } catch (const std::exception& e) {
    ExtMsgError(QStringLiteral("Error while rebooting Kestro Service!\n%1").arg(QString::fromStdString(e.what())));
    ExtMsgInfo("The settings were saved successfully, but the Kestro Service has to be rebooted manually!");
  }
}
