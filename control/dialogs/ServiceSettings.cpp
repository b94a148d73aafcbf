/*
 * Edits the service's settings together with two things kept elsewhere: the web server's port in
 * its own configuration file and the super user's account in the database. The constructor fills
 * the fields from the settings object, then loads the port and the account; a part that cannot be
 * loaded has its fields disabled, and saving takes that as the sign to skip it. Saving writes the
 * port, then the account, then the settings, and only after that tells the service. The loaded
 * port and e-mail are remembered, so that only a change is written.
 */
#include "dialogs/ServiceSettings.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <type_traits>
#include <utility>

#include "dialogs/DBSettings.h"
#include "dialogs/PanelContext.h"
#include "maintenance/SettingsHelper.h"
#include "maintenance/WebServerConfig.h"
#include "vask/Utils.h"
#include "widgets/BackgroundCall.h"
#include "widgets/DialogButtons.h"
#include "widgets/FolderBrowse.h"
#include "widgets/MessageDialogs.h"
#include "widgets/NumberField.h"
#include "widgets/SlotGuard.h"

namespace {

// Shared by the SELECT and the UPDATE, so the address shown and the account changed belong to the
// same row.
constexpr const char* SuperUserRow = "WHERE id = 0";

// The upper bound of every number field here, the timeouts and the record buffer as well as the
// ports.
constexpr int MaxNumber = 65500;

// E-mail addresses are compared and stored in lower case; only ASCII letters change, whatever the machine's
// locale (a Turkish "I" must not become a dotless "i").
std::string AsciiLower(std::string s) {
  // For example 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'. Bytes outside A to Z, such as those of
  // a UTF-8 letter, pass unchanged.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The order at the end matters: fDatabase must hold its values before LoadSuperAccount connects
// with them, and the old port can be noted only after LoadWebServerPort has set the field.
TVaskKestroFormServiceSettings::TVaskKestroFormServiceSettings(IPanelContext& context)
    : QDialog(context.OwnerWindow()), fContext(context) {
  setObjectName("ServiceSettingsForm");
  setWindowTitle("Service Settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  const auto& settings = context.Settings();

  auto* communication = new QGroupBox("Communication", this);
  auto* comm = new QFormLayout(communication);
  editHTTPPort = new TNumberField(communication, "editHTTPPort", 1, MaxNumber, settings.ServerDefaultPort());
  editHTTPPort->setEnabled(false);
  // 0 switches the service's plain-HTTP server off.
  editHTTPAltPort = new TNumberField(communication, "editHTTPAltPort", 0, MaxNumber, settings.ServerSecondaryPort());
  editHTTPAltPort->setSpecialValueText("off");
  // Shows the default until LoadWebServerPort puts in the port found in the configuration file.
  editApachePort = new TNumberField(communication, "editApachePort", 1, MaxNumber, DefaultWebServerPort);
  labelApachePort = new QLabel("Web interface port", communication);
  labelApachePort->setObjectName("labelApachePort");
  comm->addRow("HTTPS port", editHTTPPort);
  comm->addRow("HTTP port", editHTTPAltPort);
  comm->addRow(labelApachePort, editApachePort);

  fDatabase = new TDatabaseFields(this, settings.SettingsFolder());
  fDatabase->SetValues(QString::fromStdString(settings.DBServer()), QString::fromStdString(settings.DBUser()),
                       QString::fromStdString(settings.DBPass()), QString::fromStdString(settings.DBPath()));

  auto* superUser = new QGroupBox(" Super user ", this);
  auto* su = new QFormLayout(superUser);
  labelSUMail = new QLabel("E-mail", superUser);
  labelSUMail->setObjectName("labelSUMail");
  editSUMail = new QLineEdit(superUser);
  editSUMail->setObjectName("editSUMail");
  labelSUPassword = new QLabel("Password", superUser);
  labelSUPassword->setObjectName("labelSUPassword");
  editSUPassword = new QLineEdit(superUser);
  editSUPassword->setObjectName("editSUPassword");
  editSUPassword->setEchoMode(QLineEdit::Password);
  su->addRow(labelSUMail, editSUMail);
  su->addRow(labelSUPassword, editSUPassword);

  auto* fileExport = new QGroupBox(" File export ", this);
  auto* fe = new QHBoxLayout(fileExport);
  fe->addWidget(new QLabel("Path", fileExport));
  editFileExportPath = new QLineEdit(QString::fromStdString(settings.FileExportPath()), fileExport);
  editFileExportPath->setObjectName("editFileExportPath");
  fe->addWidget(editFileExportPath, 1);
  auto* exportBrowse = new QToolButton(fileExport);
  exportBrowse->setObjectName("btnFileExportPath");
  exportBrowse->setText("...");
  fe->addWidget(exportBrowse);

  auto* collector = new QGroupBox("Data collector", this);
  auto* dc = new QFormLayout(collector);
  editDCTimeoutConn =
      new TNumberField(collector, "editDCTimeoutConn", 500, MaxNumber, settings.DataCollectorTimeoutConn(), "ms");
  editDCTimeoutRead =
      new TNumberField(collector, "editDCTimeoutRead", 1000, MaxNumber, settings.DataCollectorTimeoutRead(), "ms");
  dc->addRow("Connect timeout", editDCTimeoutConn);
  dc->addRow("Read timeout", editDCTimeoutRead);

  auto* advanced = new QGroupBox("Advanced", this);
  auto* adv = new QFormLayout(advanced);
  editRecordsCountBuffer = new TNumberField(advanced, "editRecordsCountBuffer", 1000, MaxNumber,
                                            settings.ReportMaxQueryRowCount(), "records");
  cbSimultaneousReports = new QCheckBox("Simultaneous reports", advanced);
  cbSimultaneousReports->setObjectName("cbSimultaneousReports");
  cbSimultaneousReports->setChecked(settings.SimultaneousReports());
  adv->addRow("Buffer", editRecordsCountBuffer);
  adv->addRow(QString(), cbSimultaneousReports);

  auto* grid = new QGridLayout(this);
  grid->addWidget(communication, 0, 0);
  grid->addWidget(collector, 1, 0);
  grid->addWidget(advanced, 2, 0);
  grid->addWidget(fDatabase, 0, 1);
  grid->addWidget(superUser, 1, 1);
  grid->addWidget(fileExport, 2, 1);
  grid->addWidget(SaveCancelButtons(*this, &TVaskKestroFormServiceSettings::btnSaveClick), 3, 0, 1, 2);

  connect(exportBrowse, &QToolButton::clicked, this,
          &TVaskKestroFormServiceSettings::editFileExportPathEditButtons0Click);
  setFixedSize(sizeHint());

  LoadWebServerPort();
  // The value SaveWebServerPort compares with. If loading failed this is just the default, which
  // does no harm because the disabled field is skipped on save.
  fOldApachePort = editApachePort->value();
  LoadSuperAccount();
}

// The field is disabled first and enabled only at the very end, so each early return leaves it
// disabled.
void TVaskKestroFormServiceSettings::LoadWebServerPort() {
  const std::string file = fContext.Settings().WebServerConfigFile();
  std::error_code ec;
  labelApachePort->setEnabled(false);
  editApachePort->setEnabled(false);
  // With ec given, exists does not throw: a path that cannot be examined counts as not found.
  if (!std::filesystem::exists(file, ec)) return ExtMsgError("Web application settings not found");
  try {
    editApachePort->setValue(ReadWebServerPort(file, DefaultWebServerPort));
  } catch (const std::exception& e) {
    return ExtMsgError(QStringLiteral("Web application settings not found!\n%1").arg(QString::fromStdString(e.what())));
  }
  labelApachePort->setEnabled(true);
  editApachePort->setEnabled(true);
}

// Connects with what the database fields hold. The parameters are copied first because widgets
// must not be read from the background thread. When the query gives no value, the e-mail stays
// empty but editable; only an exception disables the account fields.
void TVaskKestroFormServiceSettings::LoadSuperAccount() {
  const TPanelConnectionParams params = fDatabase->Params();
  try {
    const auto mail = RunInBackground(this, [params] {
      TPanelConnection connection(params);
      connection.Connect();
      return connection.SelectFirstValue(std::string("SELECT f_email FROM t_users ") + SuperUserRow);
    });
    if (mail) {
      editSUMail->setText(QString::fromStdString(*mail));
      fOldSUMail = *mail;
    }
  } catch (const std::exception&) {
    // SaveSuperAccount looks at the e-mail field's enabled state, so this also keeps a later save
    // from trying the account.
    for (QWidget* w : std::initializer_list<QWidget*>{labelSUMail, editSUMail, labelSUPassword, editSUPassword})
      w->setEnabled(false);
    ExtMsgError("Could not connect to the database");
  }
}

void TVaskKestroFormServiceSettings::editFileExportPathEditButtons0Click() {
  TFolderBrowse browse;
  browse.Title = "Select the file export path";
  browse.Directory = editFileExportPath->text();
  if (browse.Execute(this)) editFileExportPath->setText(browse.Directory);
}

// Tells its own errors and returns instead of throwing, so a configuration file that cannot be
// written does not hold up the account and the settings.
void TVaskKestroFormServiceSettings::SaveWebServerPort() {
  if (!editApachePort->isEnabled() || editApachePort->value() == fOldApachePort) return;
  const std::string file = fContext.Settings().WebServerConfigFile();
  const int port = editApachePort->value();
  bool updated = false;
  try {
    updated = WriteWebServerPort(file, port);
  } catch (const std::exception& e) {
    return ExtMsgError(
        QStringLiteral("Error while saving web application settings!\n%1").arg(QString::fromStdString(e.what())));
  }
  if (!updated)
    return ExtMsgError(QStringLiteral("Error while saving web application settings! %1 holds no \"Listen\" line.")
                           .arg(QString::fromStdString(file)));
  // Reached only after a successful write. After a failure the old value stays, and the next save
  // tries the same port again.
  fOldApachePort = port;
  ExtMsgInfo("You must restart your computer before the new setting will take effect.");
}

// Works with the database fields as they are now, including edits not yet stored. A database error
// is not caught here: it reaches btnSaveClick and ends the save before the settings are written.
void TVaskKestroFormServiceSettings::SaveSuperAccount() {
  // Only what the administrator changed is written, so wrong database settings never stop the rest of the save.
  if (!editSUMail->isEnabled()) return;
  const std::string mail = editSUMail->text().toStdString();
  const std::string password = editSUPassword->text().toStdString();
  std::vector<std::string> assignments, values;
  if (mail != fOldSUMail) {
    assignments.push_back("f_email = ?");
    values.push_back(AsciiLower(mail));
  }
  // The stored password is never shown, so an empty field means that it stays as it is.
  if (!password.empty()) {
    assignments.push_back("f_password = ?");
    // The lower-casing applies to the digest's hex digits, not to the password, whose letter case
    // still counts.
    values.push_back(AsciiLower(SHA512Hex(password)));
  }
  if (assignments.empty()) return;
  std::string sql = "UPDATE t_users SET ";
  // Assignments and values were added in pairs, so each question mark meets its value by position.
  // With both changed the text is "UPDATE t_users SET f_email = ?, f_password = ? WHERE id = 0".
  for (size_t i = 0; i < assignments.size(); ++i) sql += (i > 0 ? ", " : "") + assignments[i];
  sql += std::string(" ") + SuperUserRow;
  const TPanelConnectionParams params = fDatabase->Params();
  RunInBackground(this, [params, sql, values] {
    TPanelConnection connection(params);
    connection.Connect();
    connection.StartTransaction();
    connection.ExecSQL(sql, values);
    connection.Commit();
  });
  // Done only after the commit. If saving the settings then fails and the user presses Save again,
  // the account counts as unchanged and is not written twice.
  fOldSUMail = mail;
  editSUPassword->clear();
}

// The settings come last, so an exception from the account leaves them unsaved and the dialog open
// for another try.
void TVaskKestroFormServiceSettings::SaveServiceSettings() {
  SaveWebServerPort();
  SaveSuperAccount();
  // Only the fields the user changed: one that merely shows a stored value at its bound (the disabled HTTPS
  // port above 65500, say) leaves that value as the file and the running service have it.
  using S = TVaskKestroSettings;
  TSettingsEdit edit(fContext.Settings());
  // Takes a getter and setter pair of the settings class. T is the getter's return type without
  // reference or const, so the field's int is converted to whatever type that setting has.
  const auto number = [&edit](const TNumberField* field, auto get, auto set) {
    using T = std::decay_t<decltype((std::declval<S&>().*get)())>;
    if (field->Edited()) edit.Set(get, set, static_cast<T>(field->value()));
  };
  number(editHTTPPort, &S::ServerDefaultPort, &S::SetServerDefaultPort);
  number(editHTTPAltPort, &S::ServerSecondaryPort, &S::SetServerSecondaryPort);
  fDatabase->Store(edit);
  edit.Set(&S::FileExportPath, &S::SetFileExportPath, editFileExportPath->text().toStdString());
  number(editDCTimeoutConn, &S::DataCollectorTimeoutConn, &S::SetDataCollectorTimeoutConn);
  number(editDCTimeoutRead, &S::DataCollectorTimeoutRead, &S::SetDataCollectorTimeoutRead);
  number(editRecordsCountBuffer, &S::ReportMaxQueryRowCount, &S::SetReportMaxQueryRowCount);
  edit.Set(&S::SimultaneousReports, &S::SetSimultaneousReports, cbSimultaneousReports->isChecked());
  edit.Save();
  // Cleared only once Save has returned. If it throws, the flag keeps its state, and the main form
  // still saves on exit when it was set.
  fContext.SetSettingsModified(false);
}

// A failed save keeps the dialog open with the user's input. The service is told outside the try
// block, when the settings are already stored, so trouble there is not reported as an error while
// saving.
void TVaskKestroFormServiceSettings::btnSaveClick() {
  try {
    SaveServiceSettings();
  } catch (const std::exception& e) {
    ExtMsgError(QStringLiteral("Error while saving settings!\n%1").arg(QString::fromStdString(e.what())));
    return;
  }
  Guarded([&] { fContext.TellServiceAfterSave(this, "/reboot"); });
  accept();
}
