/*
 * Lets the user edit the four connection settings and stores them only once a connection made with
 * those same fields has worked. The constructor builds the fields and wires the buttons; the test
 * button and Save share one connection test, which throws on failure. Until Save, the edits live
 * only in the line edits, so Cancel has nothing to undo.
 */
#include "DBSettings.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "BackgroundCall.h"
#include "ExtMsg.h"
#include "Forms.Main.h"
#include "PanelDatabase.h"
#include "SlotGuard.h"

TDBSettingsForm::TDBSettingsForm(TVaskKestroFormMain& owner) : QDialog(&owner), fOwner(owner) {
  setObjectName("DBSettingsForm");
  setWindowTitle("Database settings");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  auto* group = new QGroupBox(" Database settings ", this);
  auto* form = new QFormLayout(group);
  form->setHorizontalSpacing(12);
  auto edit = [&](const char* name, const QString& text) {
    auto* e = new QLineEdit(text, group);
    e->setObjectName(name);
    e->setMinimumWidth(300);
    return e;
  };
  editDBAddress = edit("editDBAddress", "127.0.0.1");
  editDBUser = edit("editDBUser", "sysdba");
  editDBPass = edit("editDBPass", "quillbrox");
  editDBPass->setEchoMode(QLineEdit::Password);
  editDBPath = edit("editDBPath", "");
  auto* pathRow = new QHBoxLayout;
  pathRow->setSpacing(4);
  pathRow->addWidget(editDBPath, 1);
  auto* browse = new QToolButton(group);
  browse->setObjectName("btnDBPath");
  browse->setText("...");
  pathRow->addWidget(browse);
  form->addRow("Address", editDBAddress);
  form->addRow("User name", editDBUser);
  form->addRow("Password", editDBPass);
  form->addRow("Database", pathRow);
  auto* test = new QPushButton("Test connection", group);
  test->setObjectName("btnTestDBConn");
  // Push buttons in a QDialog are auto-default. Left so, this one could become the default button,
  // and Enter in a field would start a test instead of Save.
  test->setAutoDefault(false);
  form->addRow(QString(), test);
  outer->addWidget(group);

  auto* buttons = new QDialogButtonBox(this);
  auto* save = buttons->addButton("Save", QDialogButtonBox::AcceptRole);
  save->setObjectName("btnSave");
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  cancel->setObjectName("btnCancel");
  outer->addWidget(buttons);

  connect(browse, &QToolButton::clicked, this, &TDBSettingsForm::btnDBPathClick);
  connect(test, &QPushButton::clicked, this, &TDBSettingsForm::btnTestDBConnClick);
  connect(save, &QPushButton::clicked, this, &TDBSettingsForm::btnSaveClick);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  setFixedSize(sizeHint());
}

// aSilent drops only the success message; a failure throws either way, and btnSaveClick relies on
// that.
void TDBSettingsForm::TestDBConnection(bool aSilent) {
  // The widgets are read here, on the GUI thread; the worker gets its own copy of the texts and
  // touches no widget.
  const TPanelConnectionParams params{editDBAddress->text().trimmed().toStdString(), editDBUser->text().toStdString(),
                                      editDBPass->text().toStdString(), editDBPath->text().toStdString(),
                                      fOwner.Settings().SettingsFolder()};
  try {
    RunInBackground(this, [params] {
      TPanelConnection connection(params);
      connection.Connect();
    });
  } catch (const std::exception& e) {
    throw EPanelDatabaseError(std::string("Could not connect to the database!\n") + e.what());
  }
  if (!aSilent) ExtMsgInfo("Successfully connected to database");
}

void TDBSettingsForm::btnTestDBConnClick() {
  Guarded([&] { TestDBConnection(false); });
}

void TDBSettingsForm::btnSaveClick() {
  Guarded([&] {
    // Must come first: a failed test throws past the setters and accept(), so the settings keep
    // their old values and the dialog stays open.
    TestDBConnection(true);
    auto& settings = fOwner.Settings();
    settings.SetDBServer(editDBAddress->text().trimmed().toStdString());
    settings.SetDBUser(editDBUser->text().toStdString());
    settings.SetDBPass(editDBPass->text().toStdString());
    settings.SetDBPath(editDBPath->text().toStdString());
    // Written at once; the flag is cleared only after that, so a Save that throws leaves it as it
    // was.
    settings.Save();
    fOwner.SetSettingsModified(false);
    accept();
  });
}

void TDBSettingsForm::btnDBPathClick() {
  const QString file =
      QFileDialog::getOpenFileName(this, "Select the database path", editDBPath->text(), "Firebird database (*.fdb)");
  // A cancelled file dialog returns an empty string, which keeps the path already entered.
  if (!file.isEmpty()) editDBPath->setText(file);
}
