/*
 * Runs jobs on the database server's services manager from a modal-style dialog, and builds the
 * backup dialog on that. A derived form adds its file rows in its constructor; its btnOKClick
 * checks the input and hands RunServices an action with the texts for each outcome. RunServices
 * attaches, runs the action off the GUI thread, detaches and reports. Meanwhile fRunning turns
 * each attempt to close the window into a request to cancel, so the form outlives its run.
 */
#include "dialogs/Backup.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>

#include "dialogs/PanelContext.h"
#include "maintenance/DatabaseFiles.h"
#include "maintenance/PanelServices.h"
#include "maintenance/SettingsHelper.h"
#include "widgets/DialogButtons.h"
#include "widgets/MessageDialogs.h"
#include "widgets/RunProgress.h"
#include "widgets/ServicesOutput.h"
#include "widgets/SlotGuard.h"

namespace fs = std::filesystem;

TServicesForm::TServicesForm(IPanelContext& context, const QString& caption)
    : QDialog(context.OwnerWindow()), fContext(context) {
  setWindowTitle(caption);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  // The rows and buttons sit in a widget of their own so that a run can disable them together,
  // while fProgress, its sibling, keeps a working Cancel.
  fControls = new QWidget(this);
  fControls->setObjectName("controls");
  auto* inner = new QVBoxLayout(fControls);
  inner->setContentsMargins(0, 0, 0, 0);
  fGrid = new QGridLayout;
  fGrid->setVerticalSpacing(4);
  fGrid->setHorizontalSpacing(4);
  inner->addLayout(fGrid);
  inner->addSpacing(10);
  // btnOKClick is pure virtual here; the call is made at the click, when the derived form is
  // complete, and not during this constructor.
  inner->addWidget(SaveCancelButtons(
      *this, fControls, [this] { Guarded([&] { btnOKClick(); }); }, "Ok", "btnOK"));
  outer->addWidget(fControls);
  fProgress = new TRunProgress(this);
  outer->addWidget(fProgress);
}

// Esc and the Cancel button end up here. Amid a run this only asks for the cancel: RunServices
// still uses the form and reports the outcome once the action has ended.
void TServicesForm::reject() {
  if (fRunning)
    fProgress->CancelRun();
  else
    QDialog::reject();
}

void TServicesForm::closeEvent(QCloseEvent* event) {
  if (fRunning) {
    // Without ignore() the window would close at once, under the run that still uses it.
    event->ignore();
    fProgress->CancelRun();
  } else {
    QDialog::closeEvent(event);
  }
}

QLineEdit* TServicesForm::AddFileRow(const QString& label, const char* editName, const char* buttonName,
                                     std::function<void()> onButton) {
  // An empty QGridLayout already counts one row, so the first call puts its label in row 1 and its
  // edit in row 2, and the next call takes rows 3 and 4.
  const int row = fGrid->rowCount();
  fGrid->addWidget(new QLabel(label, fControls), row, 0, 1, 2);
  auto* edit = new QLineEdit(fControls);
  edit->setObjectName(editName);
  edit->setMinimumWidth(380);
  fGrid->addWidget(edit, row + 1, 0);
  auto* button = new QToolButton(fControls);
  button->setObjectName(buttonName);
  button->setText("...");
  connect(button, &QToolButton::clicked, this, [onButton] { Guarded(onButton); });
  fGrid->addWidget(button, row + 1, 1);
  return edit;
}

void TServicesForm::RunServices(const QString& caption, const QString& failed, const QString& succeeded,
                                const QString& cancelled, const QString& lost, const TAction& action) {
  const auto& settings = fContext.Settings();
  const TServicesAddress address = PanelServicesAddress(settings.DBServer(), settings.DBPath());
  // Read before the run starts, so the worker uses its own values and not the settings object.
  const std::string user = settings.DBUser(), password = settings.DBPass(), folder = settings.SettingsFolder();
  // Shared by the Cancel callback, which fProgress keeps, and the services call on the worker;
  // each holds its own reference.
  auto cancel = std::make_shared<TPanelCancel>();
  fRunning = true;
  fProgress->Show(caption, 0, 0);
  fProgress->OfferCancel([cancel] { cancel->Cancel(); });
  // The Cancel beside the bar is the one that works meanwhile: the dialog's own would only stand greyed above it.
  QPushButton* ownCancel = fControls->findChild<QPushButton*>("btnCancel");
  if (ownCancel != nullptr) ownCancel->hide();
  // Called on both ways out and before any message, so that the dialog is idle again while the
  // message is open.
  const auto finish = [this, ownCancel] {
    fRunning = false;
    fProgress->Stop();
    if (ownCancel != nullptr) ownCancel->show();
  };
  try {
    RunWithVerboseOutput(*fControls, *this, caption, [&](const auto& onLine) {
      TPanelServices services(address.Server, user, password, folder);
      // Set before Attach, so that attaching is already covered by the cancel.
      services.SetCancel(cancel);
      services.Attach();
      try {
        action(services, address, onLine);
      } catch (const EFbError& e) {
        // Attach stands outside this try: a server that can't be reached at the start is reported
        // with its own text, and only a loss amid the action gets the text in lost. After a
        // cancel, the broken connection is the user's doing and passes unchanged.
        if (!e.Unavailable() || cancel->Cancelled()) throw;
        throw EPanelDatabaseError(lost.toStdString() + "\n" + e.what(), e.Code(), true);
      }
      services.Detach();
    });
  } catch (const std::exception& e) {
    finish();
    // After a cancel, whatever was raised counts as the cancellation. A cancel that comes too late
    // to raise anything ends as a success.
    if (cancel->Cancelled()) return ExtMsgError(cancelled);
    return ExtMsgError(QStringLiteral("%1!\n%2").arg(failed, QString::fromStdString(e.what())));
  }
  finish();
  ExtMsgInfo(succeeded);
  accept();
}

TBackupForm::TBackupForm(IPanelContext& context) : TServicesForm(context, "Database backup") {
  setObjectName("BackupForm");
  BFName = AddFileRow("Database backup file", "BFName", "Button1", [this] { Button1Click(); });
  // Fixed last, when the file row is in the layout and counts in sizeHint().
  setFixedSize(sizeHint());
}

void TBackupForm::Button1Click() {
  const QString file = QFileDialog::getSaveFileName(this, QString(), BFName->text(), "Database backup File (*.fbk)");
  if (file.isEmpty()) return;
  // A name without a suffix gets one: "daily" becomes "daily.fbk", while "daily.old" stays as
  // chosen.
  BFName->setText(QFileInfo(file).suffix().isEmpty() ? file + ".fbk" : file);
}

void TBackupForm::btnOKClick() {
  const std::string file = BFName->text().toStdString();
  if (file.empty()) return ExtMsgError("Backup file name not specified");
  if (fs::exists(file) && ExtMsgConfirm("The backup file already exists. Do you want to overwrite it?") != mrYes)
    return;
  // Here the backup goes beside the file, which it replaces only when it is whole; a server elsewhere writes the
  // file itself.
  const auto& settings = fContext.Settings();
  // Same test as in the action below, so that the text about a lost server matches the way the
  // file was written.
  const bool local = IsLocalServer(PanelServicesAddress(settings.DBServer(), settings.DBPath()).Server);
  RunServices("Database backup...", "Database backup failed", "Database backup completed successfully",
              "The backup was cancelled.",
              local ? "The database server stopped answering, or the connection to it was lost: the backup was "
                      "stopped and not written. An existing backup file was kept."
                    : "The database server stopped answering, or the connection to it was lost: the backup was "
                      "stopped, and the backup file on the server may be incomplete.",
              [file](TPanelServices& services, const TServicesAddress& address, const auto& onLine) {
                // A server elsewhere writes its own disk, which the panel cannot rename on.
                if (!IsLocalServer(address.Server)) return services.Backup(address.Database, file, onLine);
                // The old backup stays until the new one is whole: a backup that fails (a full disk) keeps it.
                BackupInPlace(file, [&](const std::string& part) {
                  // Both steps run inside the callback: an exception from the backup or from the
                  // check reaches BackupInPlace before the callback has returned normally.
                  services.Backup(address.Database, part, onLine);
                  CheckBackupWritten(address.Server, part);
                });
              });
}
