#pragma once

#include <QDialog>

#include <memory>

#include "maintenance/PanelDatabase.h"

class QPlainTextEdit;
class TRunProgress;

// "Script Executive": an SQL script loaded or typed by the administrator, run against the database after two
// confirmations. Each statement is committed when it succeeded; the run stops at the first that fails. The
// script runs off the GUI thread, the window showing how far it is; its Cancel (Esc, the window's close) ends the
// statement running at once and rolls it back.
class TScriptExecutiveForm : public QDialog {
  Q_OBJECT
 public:
  // Connects to the database first: on failure it tells so and returns nothing, and no window shows.
  static std::unique_ptr<TScriptExecutiveForm> CreateAndInit(QWidget* owner, const TPanelConnectionParams& db);
  ~TScriptExecutiveForm() override;

  // "Load from file" with the file chosen: its text replaces the editor's.
  void LoadFromFile(const QString& fileName);
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  TScriptExecutiveForm(QWidget* owner, const TPanelConnectionParams& db, std::shared_ptr<TPanelCancel> cancel,
                       std::unique_ptr<TPanelConnection> connection);
  void ToolButton1Click();
  void ToolButton3Click();

  QWidget* fControls;
  QPlainTextEdit* RichEdit1;
  TRunProgress* fProgress;
  TPanelConnectionParams fParams;
  std::shared_ptr<TPanelCancel> fCancel;  // of fConnection: a cancelled connection is made anew for the next run
  std::unique_ptr<TPanelConnection> fConnection;
  bool fRunning = false;
  bool bHaveError = false;
};
