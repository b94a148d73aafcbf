/*
 * Imports a chosen file in one of two ways, picked by its extension: a csv file is posted whole to
 * the service on this machine, while any other file is read as SQL, checked in full and then
 * executed over a connection of its own. Both ways go through RunLocked, which disables the
 * controls, sets fRunning and does the work on another thread. While fRunning is set, reject and
 * closeEvent turn a request to close into a cancel request to fProgress. Outcomes are told after
 * RunLocked has returned, when the controls are usable again.
 */
#include "dialogs/ImportSensorsData.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <optional>

#include "dialogs/PanelContext.h"
#include "maintenance/ImportScript.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/PanelHttp.h"
#include "maintenance/SettingsHelper.h"
#include "widgets/BackgroundCall.h"
#include "widgets/MessageDialogs.h"
#include "widgets/RunProgress.h"
#include "widgets/SlotGuard.h"
#include "widgets/Styles.h"

TImportSensorsDataForm::TImportSensorsDataForm(IPanelContext& context)
    : QDialog(context.OwnerWindow()), fContext(context) {
  setObjectName("ImportSensorsDataForm");
  setWindowTitle("Import sensor's data");
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  Panel1 = new QWidget(this);
  Panel1->setObjectName("Panel1");
  if (CarbonStyleActive()) {
    // A plain child widget does not paint its own background, so without auto-fill the palette
    // colour set below would not show.
    Panel1->setAutoFillBackground(true);
    QPalette p = Panel1->palette();
    p.setColor(QPalette::Window, StyleListBoxColor());
    Panel1->setPalette(p);
  }
  auto* grid = new QGridLayout(Panel1);
  grid->setContentsMargins(16, 14, 16, 10);
  grid->setHorizontalSpacing(4);
  grid->addWidget(new QLabel("Select the file you wish to import", Panel1), 0, 0, 1, 2);
  DBEditEh1 = new QLineEdit(Panel1);
  DBEditEh1->setObjectName("DBEditEh1");
  DBEditEh1->setMinimumWidth(420);
  grid->addWidget(DBEditEh1, 1, 0);
  auto* browse = new QToolButton(Panel1);
  browse->setObjectName("DBEditEh1Button");
  browse->setText("...");
  connect(browse, &QToolButton::clicked, this, [this] { Guarded([&] { DBEditEh1EditButtons0Click(); }); });
  grid->addWidget(browse, 1, 1);
  fProgress = new TRunProgress(Panel1);
  grid->addWidget(fProgress, 2, 0, 1, 2);
  outer->addWidget(Panel1);
  auto* buttons = new QDialogButtonBox(this);
  buttons->setContentsMargins(16, 0, 16, 12);
  auto* import = buttons->addButton("Import", QDialogButtonBox::AcceptRole);
  import->setObjectName("Button2");
  auto* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
  close->setObjectName("Button1");
  connect(import, &QPushButton::clicked, this, [this] { Guarded([&] { Button2Click(); }); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  outer->addWidget(buttons);
  // fProgress is not in this list, so the cancel it offers stays usable while a run has everything
  // else disabled.
  fLockable = {DBEditEh1, browse, import, close};
  // The size is fixed last because the hint depends on every widget and margin added above.
  setFixedSize(sizeHint());
}

// Esc arrives here as well as the Close button. During a run the dialog must stay, since the work
// uses locals of the method that started it; the request is passed on as a cancel instead.
void TImportSensorsDataForm::reject() {
  if (fRunning)
    fProgress->CancelRun();
  else
    QDialog::reject();
}

void TImportSensorsDataForm::closeEvent(QCloseEvent* event) {
  if (fRunning) {
    event->ignore();
    fProgress->CancelRun();
  } else {
    QDialog::closeEvent(event);
  }
}

void TImportSensorsDataForm::DBEditEh1EditButtons0Click() {
  const QString file = QFileDialog::getOpenFileName(this, "File name", DBEditEh1->text(),
                                                    "SQL file (*.sql);;CSV Controller file (*.csv)");
  if (!file.isEmpty()) DBEditEh1->setText(file);
}

// The guard is destroyed after work has returned its result and also when it throws, so neither
// way out can leave the dialog locked. It stops fProgress too, which is why a second run needs its
// own Follow call beforehand.
template <class Work>
auto TImportSensorsDataForm::RunLocked(Work work) -> decltype(work()) {
  fRunning = true;
  for (QWidget* w : fLockable) w->setEnabled(false);
  const auto release = qScopeGuard([this] {
    for (QWidget* w : fLockable) w->setEnabled(true);
    fProgress->Stop();
    fRunning = false;
  });
  return RunInBackground(nullptr, std::move(work));
}

// isFile also turns down a folder. The part after the last dot decides the route, in any letter
// case: "LOG.CSV" is uploaded, while "log.csv.sql" or a name without an extension is treated as a
// script.
void TImportSensorsDataForm::Button2Click() {
  const QString fileName = DBEditEh1->text().trimmed();
  if (fileName.isEmpty()) return ExtMsgError("Filename not specified");
  if (!QFileInfo(fileName).isFile()) return ExtMsgError("The specified file does not exist");
  if (QFileInfo(fileName).suffix().toLower() == "csv")
    UploadDataLog(fileName);
  else
    ImportScript(fileName);
}

// completeBaseName drops only the last extension, so "unit 7.a.csv" gives "unit 7.a" and the
// address ends in "/unit%207.a". The file is opened and read inside the background work, and its
// failures come back here as exceptions to be told on the GUI thread.
void TImportSensorsDataForm::UploadDataLog(const QString& fileName) {
  // The service takes the last path segment as the controller's identifier; a name may hold any character.
  const QByteArray name = QUrl::toPercentEncoding(QFileInfo(fileName).completeBaseName());
  const std::string url =
      "https://127.0.0.1:" + std::to_string(fContext.Settings().ServerDefaultPort()) + "/" + name.toStdString();
  const std::string path = fileName.toStdString();
  try {
    RunLocked([url, path] {
      QFile file(QString::fromStdString(path));
      if (!file.open(QIODevice::ReadOnly)) throw EPanelHttpError(file.errorString().toStdString());
      const QByteArray body = file.readAll();
      // readAll has no failure result of its own: a read that breaks off just returns fewer bytes.
      // Without this check a partial log would be posted as if it were complete.
      if (file.error() != QFileDevice::NoError) throw EPanelHttpError(file.errorString().toStdString());
      HttpPostToService(url, body.toStdString());
    });
  } catch (const EPanelHttpStatus& e) {
    const QString message = QString::fromStdString(e.what());
    if (e.Status() == 400) return ExtMsgError(QStringLiteral("The selected file is invalid!\n%1").arg(message));
    if (e.Status() == 404)
      return ExtMsgError(QStringLiteral("Can't find a proper controller for the selected CSV file!\n%1").arg(message));
    return ExtMsgError(QStringLiteral("Unexpected error!\n%1").arg(message));
  } catch (const std::exception& e) {
    return ExtMsgError(QStringLiteral("Unexpected error!\n%1").arg(QString::fromStdString(e.what())));
  }
  ExtMsgInfo("The file is queued successfully!");
}

// Makes two locked runs: the first reads and checks the script, the second connects and executes
// it. The work captures statements, done and total by reference, so these locals must outlive each
// run; they do, because RunLocked returns only with the work's result.
void TImportSensorsDataForm::ImportScript(const QString& fileName) {
  ExtMsgInfo("The import operation may take a very long time");
  const std::string path = fileName.toStdString();
  std::vector<TScriptStatement> statements;
  // Atomic because the background thread writes them while the dialog reads them to show progress.
  std::atomic<size_t> done = 0, total = 0;
  fProgress->Follow(done, total, "Checked %1 statements", "Reading the file");
  // Nothing runs, and the database is not touched, until every statement has passed.
  std::optional<std::string> incomplete;
  const std::optional<TScriptStatement> refused = RunLocked([&] {
    const std::string head = ReadScriptHead(path);
    statements = ReadScriptStatements(path);
    total = statements.size();
    std::optional<TScriptStatement> first = FirstRefusedStatement(statements, done);
    // An export cut short (a full disk, a copy broken off) may still hold only statements that pass, or end
    // inside its last insert.
    incomplete = first ? CutShortRefusal(head, statements, *first) : ImportRefusal(head, statements);
    return first;
  });
  // This comes before the refused statement because both can be set. A file that ends inside an
  // insert has a refused last statement, and the user is then told that the file is cut short, not
  // that it holds a forbidden clause.
  if (incomplete) return ExtMsgError(QString::fromStdString(*incomplete));
  if (refused)
    return ExtMsgError(
        QStringLiteral("Forbidden SQL clause found: %1").arg(QString::fromStdString(refused->Text).toUpper()));

  importTag = false;
  // The check was handed the same counter, so it has to go back to zero or the import would begin
  // with the checked count. total stays, as the statements are the same.
  done = 0;
  fProgress->Follow(done, total, "Imported %1 statements");
  // Shared between the progress widget's cancel action, the connection parameters and this method,
  // which still asks it after the run.
  auto cancel = std::make_shared<TPanelCancel>();
  fProgress->OfferCancel([cancel] { cancel->Cancel(); });
  const TPanelConnectionParams params = fContext.ConnectionParams().LongWork(cancel);
  TImportResult result;
  try {
    result = RunLocked([&] {
      TPanelConnection connection(params);
      connection.Connect();
      return TellLostServer([&] { return RunImportScript(connection, statements, done); });
    });
  } catch (const std::exception&) {
    // A cancel can surface as an exception from the interrupted call. That one is swallowed and
    // told below; any other goes on to the click handler.
    if (!cancel->Cancelled()) throw;
  }
  // Asked before result.Failure, because a cancelled run may have left a failure, or an empty
  // result that would otherwise pass for success.
  if (cancel->Cancelled()) {
    importTag = true;
    return ExtMsgError(
        "The import was cancelled. The records before its last COMMIT stay imported; the rest was rolled back.");
  }
  if (result.Failure) {
    importTag = true;
    return ExtMsgError(QStringLiteral("An error occured while trying to import the data: \n%1\n%2")
                           .arg(QString::fromStdString(result.Failure->Statement.Text),
                                QString::fromStdString(result.Failure->Message)));
  }
  ExtMsgInfo("The import has been completed successfully");
}
