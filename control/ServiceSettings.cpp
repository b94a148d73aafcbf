/*
 * Shows and saves settings that live in three places: the panel's settings object, the web
 * server's configuration file and one row of t_users. The constructor builds the fields, fills
 * them from the settings object and then loads the other two. When either load fails, its fields
 * stay disabled, and the save steps read that disabled state as "do not write". The values first
 * loaded are kept in fOldApachePort and fOldSUMail, so unchanged ones are not written again.
 * btnSaveClick runs the whole save and closes the dialog only when no exception came out of it.
 */
#include "ServiceSettings.h"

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

#include "BackgroundCall.h"
#include "DBSettings.h"
#include "DialogButtons.h"
#include "ExtMsg.h"
#include "FBrowse.h"
#include "Forms.Main.h"
#include "SlotGuard.h"
#include "WebServerConfig.h"
#include "vask/Utils.h"

namespace {

// Shared by the SELECT and the UPDATE, so that both address the same row.
constexpr const char* SuperUserRow = "WHERE id = 0";

QSpinBox* NumberField(QWidget* parent, const char* name, int low, int value, const QString& unit = {}) {
  auto* field = new QSpinBox(parent);
  field->setObjectName(name);
  // The range has to be set before the value: a new spin box allows 0 to 99 and would cut 8080
  // down to 99.
  field->setRange(low, 65500);
  field->setValue(value);  // outside the range: the nearer bound
  field->setMinimumWidth(90);
  if (!unit.isEmpty()) field->setSuffix(" " + unit);
  return field;
}

// E-mail addresses are compared and stored in lower case; only ASCII letters change, whatever the machine's
// locale (a Turkish "I" must not become a dotless "i").
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

TVaskKestroFormServiceSettings::TVaskKestroFormServiceSettings(TVaskKestroFormMain& owner)
    : QDialog(&owner), fOwner(owner) {
  setObjectName("ServiceSettingsForm");
  setWindowTitle("Service Settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  const auto& settings = owner.Settings();

  auto* communication = new QGroupBox("Communication", this);
  auto* comm = new QFormLayout(communication);
  editHTTPPort = NumberField(communication, "editHTTPPort", 1, settings.ServerDefaultPort());
  // For display only, yet SaveServiceSettings still writes its value back.
  editHTTPPort->setEnabled(false);
  editHTTPAltPort = NumberField(communication, "editHTTPAltPort", 1, settings.ServerSecondaryPort());
  // Holds the default until LoadWebServerPort puts in the port from the file.
  editApachePort = NumberField(communication, "editApachePort", 1, DefaultWebServerPort);
  labelApachePort = new QLabel("Web interface port", communication);
  labelApachePort->setObjectName("labelApachePort");
  comm->addRow("HTTPS port", editHTTPPort);
  comm->addRow("HTTP port", editHTTPAltPort);
  comm->addRow(labelApachePort, editApachePort);

  // Must be filled before LoadSuperAccount runs, which takes its connection parameters from here.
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
  // Starts empty and is never filled from the database: an empty field means that the password
  // stays as it is.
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
  // The limit is applied while the value is still unsigned. Cast first, 4000000000 would become
  // negative and show as the lower bound 500 instead of 65500. The two fields below with the same
  // cast follow this too.
  editDCTimeoutConn =
      NumberField(collector, "editDCTimeoutConn", 500,
                  static_cast<int>(std::min<std::uint32_t>(settings.DataCollectorTimeoutConn(), 65500)), "ms");
  editDCTimeoutRead =
      NumberField(collector, "editDCTimeoutRead", 1000,
                  static_cast<int>(std::min<std::uint32_t>(settings.DataCollectorTimeoutRead(), 65500)), "ms");
  dc->addRow("Connect timeout", editDCTimeoutConn);
  dc->addRow("Read timeout", editDCTimeoutRead);

  auto* advanced = new QGroupBox("Advanced", this);
  auto* adv = new QFormLayout(advanced);
  editRecordsCountBuffer =
      NumberField(advanced, "editRecordsCountBuffer", 1000,
                  static_cast<int>(std::min<std::uint32_t>(settings.ReportMaxQueryRowCount(), 65500)), "records");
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

  // The loads come last because they fill, enable and disable fields created above.
  LoadWebServerPort();
  // Read back from the field, not from the file. A port of 65530 in the file shows as 65500 and
  // counts as unchanged, so saving leaves the file alone.
  fOldApachePort = editApachePort->value();
  LoadSuperAccount();
}

void TVaskKestroFormServiceSettings::LoadWebServerPort() {
  const std::string file = fOwner.Settings().WebServerConfigFile();
  std::error_code ec;
  // Disabled first and enabled again at the very end, so that both early returns leave the field
  // disabled and SaveWebServerPort skips it.
  labelApachePort->setEnabled(false);
  editApachePort->setEnabled(false);
  // With the error code passed in, exists does not throw; a path that cannot be examined is
  // reported like a missing file.
  if (!std::filesystem::exists(file, ec)) return ExtMsgError("Web application settings not found");
  try {
    editApachePort->setValue(ReadWebServerPort(file, DefaultWebServerPort));
  } catch (const std::exception& e) {
    return ExtMsgError(QStringLiteral("Web application settings not found! %1").arg(QString::fromStdString(e.what())));
  }
  labelApachePort->setEnabled(true);
  editApachePort->setEnabled(true);
}

void TVaskKestroFormServiceSettings::LoadSuperAccount() {
  // Taken from the fields beforehand and captured by value, so the background call touches no
  // widget.
  const TPanelConnectionParams params = fDatabase->Params();
  try {
    const auto mail = RunInBackground(this, [params] {
      TPanelConnection connection(params);
      connection.Connect();
      return connection.SelectFirstValue(std::string("SELECT f_email FROM t_users ") + SuperUserRow);
    });
    // When the query yields no value, the fields stay enabled and the old address is left as it
    // was.
    if (mail) {
      editSUMail->setText(QString::fromStdString(*mail));
      fOldSUMail = *mail;
    }
  } catch (const std::exception&) {
    // SaveSuperAccount tests editSUMail for this state and then writes neither address nor
    // password.
    for (QWidget* w : std::initializer_list<QWidget*>{labelSUMail, editSUMail, labelSUPassword, editSUPassword})
      w->setEnabled(false);
    ExtMsgError("Could not connect to the database");
  }
}

void TVaskKestroFormServiceSettings::editFileExportPathEditButtons0Click() {
  TFolderBrowse browse;
  browse.Title = "Select the file export path";
  browse.Directory = editFileExportPath->text();
  // Cancelling the folder choice keeps the path already typed.
  if (browse.Execute(this)) editFileExportPath->setText(browse.Directory);
}

// Writes the port to the web server's file when it was changed. Failures are shown here and not
// thrown, so the remaining save steps still run.
void TVaskKestroFormServiceSettings::SaveWebServerPort() {
  if (!editApachePort->isEnabled() || editApachePort->value() == fOldApachePort) return;
  const std::string file = fOwner.Settings().WebServerConfigFile();
  const int port = editApachePort->value();
  bool updated = false;
  try {
    updated = WriteWebServerPort(file, port);
  } catch (const std::exception& e) {
    return ExtMsgError(
        QStringLiteral("Error while saving web application settings! %1").arg(QString::fromStdString(e.what())));
  }
  if (!updated)
    return ExtMsgError(QStringLiteral("Error while saving web application settings! %1 holds no \"Listen\" line.")
                           .arg(QString::fromStdString(file)));
  // Moved on after a successful write only: if a later step fails and the user saves again, the
  // port is not written twice, while a failed write is tried again.
  fOldApachePort = port;
  ExtMsgInfo("You must restart your computer before the new setting will take effect.");
}

void TVaskKestroFormServiceSettings::SaveSuperAccount() {
  // Only what the administrator changed is written, so wrong database settings never stop the rest of the save.
  if (!editSUMail->isEnabled()) return;
  const std::string mail = editSUMail->text().toStdString();
  const std::string password = editSUPassword->text().toStdString();
  // The two lists grow together, so the nth placeholder belongs to the nth value. With both fields
  // changed the text becomes "UPDATE t_users SET f_email = ?, f_password = ? WHERE id = 0".
  // Passing the values as parameters means that a quote in the address needs no escaping.
  std::vector<std::string> assignments, values;
  if (mail != fOldSUMail) {
    assignments.push_back("f_email = ?");
    values.push_back(AsciiLower(mail));
  }
  if (!password.empty()) {
    assignments.push_back("f_password = ?");
    values.push_back(AsciiLower(SHA512Hex(password)));
  }
  // Nothing changed: no connection is opened at all.
  if (assignments.empty()) return;
  std::string sql = "UPDATE t_users SET ";
  for (size_t i = 0; i < assignments.size(); ++i) sql += (i > 0 ? ", " : "") + assignments[i];
  sql += std::string(" ") + SuperUserRow;
  // These are the values in the dialog's database fields, which are stored in the settings only
  // after this step.
  const TPanelConnectionParams params = fDatabase->Params();
  RunInBackground(this, [params, sql, values] {
    TPanelConnection connection(params);
    connection.Connect();
    connection.StartTransaction();
    connection.ExecSQL(sql, values);
    connection.Commit();
  });
  // Keeps the address as typed, not in lower case, because the next comparison is with the field's
  // text. With the password field cleared as well, a second save finds nothing to write.
  fOldSUMail = mail;
  editSUPassword->clear();
}

// The account is saved before the settings object is touched, so an exception there leaves all
// settings below as they were. The setters fill the object and Save comes after the last of them.
void TVaskKestroFormServiceSettings::SaveServiceSettings() {
  SaveWebServerPort();
  SaveSuperAccount();
  auto& settings = fOwner.Settings();
  // The cast loses nothing, as the port fields end at 65500 and 16 bits reach 65535.
  settings.SetServerDefaultPort(static_cast<std::uint16_t>(editHTTPPort->value()));
  settings.SetServerSecondaryPort(static_cast<std::uint16_t>(editHTTPAltPort->value()));
  fDatabase->Store(settings);
  settings.SetFileExportPath(editFileExportPath->text().toStdString());
  settings.SetDataCollectorTimeoutConn(static_cast<std::uint32_t>(editDCTimeoutConn->value()));
  settings.SetDataCollectorTimeoutRead(static_cast<std::uint32_t>(editDCTimeoutRead->value()));
  settings.SetReportMaxQueryRowCount(static_cast<std::uint32_t>(editRecordsCountBuffer->value()));
  settings.SetSimultaneousReports(cbSimultaneousReports->isChecked());
  settings.Save();
  // Not reached when Save throws, so the modified mark then stays as it was.
  fOwner.SetSettingsModified(false);
}

void TVaskKestroFormServiceSettings::btnSaveClick() {
  try {
    SaveServiceSettings();
  } catch (const std::exception& e) {
    ExtMsgError(QStringLiteral("Error while saving settings! %1").arg(QString::fromStdString(e.what())));
    // Leaves the dialog open with the user's input, and the service is not told to reboot.
    return;
  }
  Guarded([&] { fOwner.TellServiceAfterSave(this, "/reboot"); });
  accept();
}
