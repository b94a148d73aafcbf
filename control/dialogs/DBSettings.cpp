/*
 * Edits the connection settings of the database and tries them out. TDatabaseFields holds the
 * edits and turns them into connection parameters, which both the test and Store use, so the two
 * treat the typed text alike. TDBSettingsForm puts these fields in a dialog whose Save goes
 * through a fixed order: connect, store, write the file, close.
 */
#include "dialogs/DBSettings.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/PanelContext.h"
#include "maintenance/SettingsHelper.h"
#include "widgets/BackgroundCall.h"
#include "widgets/DialogButtons.h"
#include "widgets/MessageDialogs.h"
#include "widgets/SlotGuard.h"

TDatabaseFields::TDatabaseFields(QWidget* parent, const std::string& settingsFolder)
    : QGroupBox(" Database settings ", parent), fSettingsFolder(settingsFolder) {
  auto* form = new QFormLayout(this);
  form->setHorizontalSpacing(12);
  auto edit = [&](const char* name) {
    auto* e = new QLineEdit(this);
    e->setObjectName(name);
    e->setMinimumWidth(300);
    return e;
  };
  editDBAddress = edit("editDBAddress");
  editDBUser = edit("editDBUser");
  editDBPass = edit("editDBPass");
  editDBPass->setEchoMode(QLineEdit::Password);
  editDBPath = edit("editDBPath");
  auto* pathRow = new QHBoxLayout;
  pathRow->setSpacing(4);
  pathRow->addWidget(editDBPath, 1);
  auto* browse = new QToolButton(this);
  browse->setObjectName("btnDBPath");
  browse->setText("...");
  pathRow->addWidget(browse);
  form->addRow("Address", editDBAddress);
  form->addRow("User name", editDBUser);
  form->addRow("Password", editDBPass);
  form->addRow("Database", pathRow);
  auto* test = new QPushButton("Test connection", this);
  test->setObjectName("btnTestDBConn");
  // Push buttons in a dialog are auto-default; without this, Enter in a field could start the test
  // instead of Save.
  test->setAutoDefault(false);
  form->addRow(QString(), test);
  connect(browse, &QToolButton::clicked, this, &TDatabaseFields::btnDBPathClick);
  connect(test, &QPushButton::clicked, this, &TDatabaseFields::btnTestDBConnClick);
}

void TDatabaseFields::SetValues(const QString& address, const QString& user, const QString& password,
                                const QString& path) {
  editDBAddress->setText(address);
  editDBUser->setText(user);
  editDBPass->setText(password);
  editDBPath->setText(path);
}

TPanelConnectionParams TDatabaseFields::Params() const {
  // Only the address is trimmed. The user name, password and path are taken as typed, since a
  // space can belong to them.
  return {editDBAddress->text().trimmed().toStdString(), editDBUser->text().toStdString(),
          editDBPass->text().toStdString(), editDBPath->text().toStdString(), fSettingsFolder};
}

void TDatabaseFields::TestDBConnection(bool aSilent) {
  // Taken before the background call, as widgets may be read only on the GUI thread; the lambda
  // gets a copy.
  const TPanelConnectionParams params = Params();
  try {
    RunInBackground(window(), [params] {
      // Lives only inside the lambda, so the connection is gone when the test ends, whether it
      // worked or not.
      TPanelConnection connection(params);
      connection.Connect();
    });
  } catch (const std::exception& e) {
    // A failure in the background arrives here and goes on as one type, with a first line that
    // says what was tried and the client's own text below it. It is thrown in silent mode too:
    // aSilent drops only the message of success.
    throw EPanelDatabaseError(std::string("Could not connect to the database!\n") + e.what());
  }
  if (!aSilent) ExtMsgInfo("Successfully connected to database");
}

void TDatabaseFields::Store(TSettingsEdit& edit) const {
  using S = TVaskKestroSettings;
  // One reading of the fields serves all four settings. The caller still has to call Save() on
  // edit, as btnSaveClick does.
  const TPanelConnectionParams params = Params();
  edit.Set(&S::DBServer, &S::SetDBServer, params.Server);
  edit.Set(&S::DBUser, &S::SetDBUser, params.User);
  edit.Set(&S::DBPass, &S::SetDBPass, params.Password);
  edit.Set(&S::DBPath, &S::SetDBPath, params.Path);
}

void TDatabaseFields::btnTestDBConnClick() {
  // TestDBConnection reports failure by throwing, and an exception must not leave a Qt slot.
  Guarded([&] { TestDBConnection(false); });
}

void TDatabaseFields::btnDBPathClick() {
  const QString file =
      QFileDialog::getOpenFileName(this, "Select the database path", editDBPath->text(), "Firebird database (*.fdb)");
  // An empty name means the picker was cancelled; the path in the field is then kept.
  if (!file.isEmpty()) editDBPath->setText(file);
}

TDBSettingsForm::TDBSettingsForm(IPanelContext& context) : QDialog(context.OwnerWindow()), fContext(context) {
  setObjectName("DBSettingsForm");
  setWindowTitle("Database settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  fFields = new TDatabaseFields(this, context.Settings().SettingsFolder());
  fFields->SetValues("127.0.0.1", "sysdba", "quillbrox", "");
  outer->addWidget(fFields);

  outer->addWidget(SaveCancelButtons(*this, &TDBSettingsForm::btnSaveClick));
  setFixedSize(sizeHint());
}

void TDBSettingsForm::btnSaveClick() {
  Guarded([&] {
    // Comes first because it throws when the connection fails: the settings then stay untouched
    // and the dialog open for a correction.
    fFields->TestDBConnection(true);
    TSettingsEdit edit(fContext.Settings());
    fFields->Store(edit);
    edit.Save();
    fContext.SetSettingsModified(false);
    // Last, so that an exception from storing or saving also leaves the dialog open.
    accept();
  });
}
