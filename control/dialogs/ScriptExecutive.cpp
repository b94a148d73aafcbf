/*
 * Runs an administrator's SQL script over a connection that is opened before the window exists and
 * kept between runs. Connecting, reading a file and executing each happen on a background thread,
 * while messages and editor changes stay on the GUI thread. fCancel and fConnection form a pair:
 * the token is built into the connection's parameters, so once it is cancelled both are replaced
 * together before the next run. fRunning makes reject and closeEvent ask for a cancel instead of
 * closing while a script executes.
 */
#include "dialogs/ScriptExecutive.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include <atomic>
#include <optional>

#include "maintenance/ScriptRunner.h"
#include "widgets/BackgroundCall.h"
#include "widgets/MessageDialogs.h"
#include "widgets/RunProgress.h"
#include "widgets/SlotGuard.h"

std::unique_ptr<TScriptExecutiveForm> TScriptExecutiveForm::CreateAndInit(QWidget* owner,
                                                                          const TPanelConnectionParams& db) {
  // The connection and the form must get this same token, otherwise a cancel from the window would
  // not reach the statement being run.
  auto cancel = std::make_shared<TPanelCancel>();
  auto connection = std::make_unique<TPanelConnection>(db.LongWork(cancel));
  try {
    // The work borrows a plain pointer; ownership stays here until the connect has succeeded. If
    // it throws, the connection is destroyed on return and no form is made.
    TPanelConnection* c = connection.get();
    RunInBackground(owner, [c] { c->Connect(); });
  } catch (const std::exception& e) {
    ExtMsgError(QStringLiteral("Error establishing database connection\n%1").arg(QString::fromStdString(e.what())));
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TScriptExecutiveForm>(
      new TScriptExecutiveForm(owner, db, std::move(cancel), std::move(connection)));
}

// fParams keeps the parameters as they were given, without a token, so that a later reconnect can
// combine them with a fresh one.
TScriptExecutiveForm::TScriptExecutiveForm(QWidget* owner, const TPanelConnectionParams& db,
                                           std::shared_ptr<TPanelCancel> cancel,
                                           std::unique_ptr<TPanelConnection> connection)
    : QDialog(owner), fParams(db), fCancel(std::move(cancel)), fConnection(std::move(connection)) {
  setObjectName("ScriptExecutiveForm");
  setWindowTitle("Script Executive");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Holds the toolbar and the editor, and is what the background calls are given. fProgress is
  // added beside it, not inside, so its cancel does not depend on the state of these controls.
  fControls = new QWidget(this);
  auto* controls = new QVBoxLayout(fControls);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(0);
  auto* toolBar = new QToolBar(fControls);
  toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const auto addButton = [&](const char* name, const QString& caption, QStyle::StandardPixmap icon) {
    QAction* action = toolBar->addAction(style()->standardIcon(icon), caption);
    action->setObjectName(name);
    return action;
  };
  connect(addButton("ToolButton1", "Load from file", QStyle::SP_DialogOpenButton), &QAction::triggered, this,
          [this] { Guarded([&] { ToolButton1Click(); }); });
  connect(addButton("ToolButton3", "Execute", QStyle::SP_DialogApplyButton), &QAction::triggered, this,
          [this] { Guarded([&] { ToolButton3Click(); }); });
  toolBar->addSeparator();
  connect(addButton("ToolButton5", "Close", QStyle::SP_DialogCancelButton), &QAction::triggered, this,
          &QDialog::reject);
  controls->addWidget(toolBar);
  RichEdit1 = new QPlainTextEdit(fControls);
  RichEdit1->setObjectName("RichEdit1");
  RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
  RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  RichEdit1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  controls->addWidget(RichEdit1, 1);
  layout->addWidget(fControls, 1);
  fProgress = new TRunProgress(this);
  fProgress->setContentsMargins(8, 6, 8, 8);
  layout->addWidget(fProgress);
  setMinimumSize(500, 300);
  resize(760, 480);
}

TScriptExecutiveForm::~TScriptExecutiveForm() = default;

void TScriptExecutiveForm::reject() {
  if (fRunning)
    fProgress->CancelRun();
  else
    QDialog::reject();
}

// Ignoring the event keeps the window, and with it the connection in use, alive until the run has
// ended. The user closes it again afterwards.
void TScriptExecutiveForm::closeEvent(QCloseEvent* event) {
  if (fRunning) {
    event->ignore();
    fProgress->CancelRun();
  } else {
    QDialog::closeEvent(event);
  }
}

void TScriptExecutiveForm::ToolButton1Click() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), QString(), "Script files (*.sql);;All files (*)");
  if (!file.isEmpty()) LoadFromFile(file);
}

// The text is set only after the whole file has been read, so a read that throws leaves the editor
// as it was.
void TScriptExecutiveForm::LoadFromFile(const QString& fileName) {
  const std::string path = fileName.toStdString();
  const std::string text = RunInBackground(fControls, [path] { return ReadScriptFile(path); });
  RichEdit1->setPlainText(QString::fromStdString(text));
}

void TScriptExecutiveForm::ToolButton3Click() {
  // Only a document with no text at all returns silently; one that holds just spaces or line
  // breaks still asks for confirmation.
  if (RichEdit1->document()->isEmpty()) return;
  if (!ConfirmPermanentChange(this, QApplication::applicationDisplayName(),
                              "Are you sure you want to execute the script?",
                              "This script may damage your database. Please make sure you know what you are doing "
                              "or you may experience data loss!",
                              "Yes, execute the script"))
    return;

  bHaveError = false;
  if (fCancel->Cancelled()) {
    // The last run was cancelled: its attachment is not used again.
    auto cancel = std::make_shared<TPanelCancel>();
    auto connection = std::make_unique<TPanelConnection>(fParams.LongWork(cancel));
    TPanelConnection* c = connection.get();
    RunInBackground(fControls, [c] { c->Connect(); });
    // The members are replaced only after Connect has succeeded. If it throws, the cancelled token
    // stays in place and the next Execute tries to connect again.
    fCancel = std::move(cancel);
    fConnection = std::move(connection);
  }
  // A copy taken on the GUI thread, since the editor must not be read from the background one.
  const std::string script = RichEdit1->toPlainText().toStdString();
  std::optional<TScriptError> failure;
  std::atomic<size_t> done = 0, total = 0;
  TScriptRunOptions options;
  options.AutoCommit = true;
  // Called from the background run. Relaxed order is enough, as the two numbers only feed the
  // display and no other data depends on them.
  options.OnProgress = [&](size_t d, size_t t) {
    total.store(t, std::memory_order_relaxed);
    done.store(d, std::memory_order_relaxed);
  };
  TPanelConnection& connection = *fConnection;
  // A copy of its own, so the cancel action and the checks below refer to the token this run
  // started with.
  const std::shared_ptr<TPanelCancel> cancel = fCancel;
  fRunning = true;
  fProgress->Follow(done, total, "Executed %1 statements");
  fProgress->OfferCancel([cancel] { cancel->Cancel(); });
  // Has to run on both ways out. If a thrown error skipped it, fRunning would stay set and the
  // window could no longer be closed.
  const auto finish = [this] {
    fRunning = false;
    fProgress->Stop();
  };
  try {
    RunInBackground(fControls, [&] {
      // The error is told on the GUI thread once the run has stopped.
      RunScript(
          connection, script,
          [&](const TScriptError& error) {
            // Returning false stops the run at this statement. The error is copied because it is
            // told later, after the callback has ended.
            failure = error;
            return false;
          },
          options);
      // What followed the failing statement's commit holds nothing: the transaction is left clean.
      if (!cancel->Cancelled() && connection.InTransaction()) connection.Commit();
    });
  } catch (...) {
    finish();
    // An exception after a cancel is taken as its result and told below; any other goes on to the
    // click handler.
    if (!cancel->Cancelled()) throw;
  }
  finish();
  // Comes before the failure check, since an interrupted statement may also have been reported as
  // a failed one.
  if (cancel->Cancelled()) {
    bHaveError = true;
    return ExtMsgError(
        "The script was cancelled. The statement that was running has been rolled back; the statements before it "
        "stay committed.");
  }
  if (failure) {
    bHaveError = true;
    return ExtMsgError(
        QStringLiteral("%1\n\n%2")
            .arg(QString::fromStdString(failure->Message), QString::fromStdString(failure->Statement.Text)));
  }
  ExtMsgInfo("Script executed successfully");
}
