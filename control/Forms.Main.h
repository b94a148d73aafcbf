#pragma once

#include <QMainWindow>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dialogs/PanelContext.h"
#include "maintenance/DBUpdate.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/SettingsHelper.h"

class QAction;
class QDialog;
class QLabel;

// The result of the stored database version check.
enum class TDBVersionState {
  dvsCurrent,   // KorvaneDBVersion, with the schema whole
  dvsOutdated,  // older, no version stored, or the current one lacking objects: the update brings it forward
  dvsNewer,     // written by a newer release: refused, the panel never updates it
  dvsFailed     // the database could not be reached or read: shown as such
};

// The panel's one permanent window: it owns the settings object that every dialog reads and writes, opens
// the dialogs from its menus, checks the stored database version and asks the service to restart. The dialogs see
// it as their context only.
class TVaskKestroFormMain : public QMainWindow, public IPanelContext {
  Q_OBJECT
 public:
  // The dialogs that the menus open; each registers its maker with SetDialogFactory.
  enum class TDialog {
    DatabaseSettings,
    ServiceSettings,
    ControllerSettings,
    Backup,
    Restore,
    ScriptExecutive,
    AutoBackup,
    DataExport,
    DataImport,
    DataDelete,
    SystemLog,
    SysHealth,
    About
  };
  using TDialogFactory = std::function<std::unique_ptr<QDialog>(TVaskKestroFormMain& owner)>;

  // FormCreate: reads the settings. The database version is checked once the window shows first, so that a
  // database server that is slow to answer, or never does, keeps no window from the user.
  explicit TVaskKestroFormMain(QWidget* parent = nullptr);
  // FormDestroy: saves the settings the panel changed.
  ~TVaskKestroFormMain() override;

  QWidget* OwnerWindow() override { return this; }
  TVaskKestroSettingsHelper& Settings() override { return *fSettings; }
  bool SettingsModified() const { return fSettingsModified; }
  void SetSettingsModified(bool value) override { fSettingsModified = value; }

  void SetDialogFactory(TDialog dialog, TDialogFactory factory);
  void SetDatabaseUpdate(std::unique_ptr<IVaskKestroDatabaseUpdate> update);
  TPanelConnectionParams ConnectionParams() const override;

  void CheckDatabaseVersion();
  // Reads the stored version; shows a failure to reach or read the database, and a newer version, itself.
  TDBVersionState IsDatabaseVersionCurrent();
  // TRACE "/reboot" to the service on 127.0.0.1; tells the outcome and answers whether it worked.
  bool RebootService();
  void TellServiceAfterSave(QWidget* dialog, const std::string& command) override;
  // True after a failed update or backup ended the program.
  bool EndRequested() const { return fEndRequested; }

  static constexpr const char* CurrentDBVersion = KorvaneDBVersion;

 public slots:
  void RestoreInstance();

 private slots:
  void miServiceSettingsClick();
  void miControlleSettingsClick();
  void miExitClick();
  void Backup1Click();
  void Restore1Click();
  void miScriptExecClick();
  void miAutoBackupClick();
  void miDataExportClick();
  void miDataImportClick();
  void miDataDeleteClick();
  void Systemlog1Click();
  void miSysHealthClick();
  void miAboutClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  class TDatabaseCommandsOff;
  QAction* AddCommand(QMenu* menu, const char* name, const QString& text, void (TVaskKestroFormMain::*slot)(),
                      TDialog dialog);
  // Opens the dialog modally and frees it; with needsDatabase only when the database settings are complete.
  // Returns the dialog's result, or -1 when nothing opened.
  int OpenDialog(TDialog dialog, bool needsDatabase);
  void EndApplication();
  void UpdateOverview();

  std::unique_ptr<TVaskKestroSettingsHelper> fSettings;
  bool fSettingsModified = false;
  bool fEndRequested = false;
  bool fVersionCheckQueued = false;
  std::map<TDialog, TDialogFactory> fFactories;
  std::map<TDialog, QAction*> fActions;
  std::unique_ptr<IVaskKestroDatabaseUpdate> fDatabaseUpdate;
  QLabel* fOverview = nullptr;
};
