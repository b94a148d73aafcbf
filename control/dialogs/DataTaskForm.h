#pragma once

#include <QDialog>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

#include "maintenance/PanelDatabase.h"
#include "widgets/BackgroundCall.h"

class QFrame;
class QVBoxLayout;
class TRunProgress;

// What the dialogs on stored data share: the panel of controls (Panel1), and below it how far a long run is.
// A run works off the GUI thread while the controls are disabled and the window keeps painting. Its Cancel, Esc
// and the window's close cancel it: the work's connections (made with the run's cancel) end their calls at once,
// and the dialog stays open to tell the outcome.
class TDataTaskForm : public QDialog {
  Q_OBJECT
 public:
  TDataTaskForm(QWidget* owner, const QString& caption);
  void reject() override;

  // Thread-safe: shows "text: done of total" (a busy bar while total is 0); from a working thread at most
  // every 50 ms, the last step of a stage always.
  class TProgress {
   public:
    TProgress(TDataTaskForm& form, std::shared_ptr<TPanelCancel> cancel) : fForm(form), fCancel(std::move(cancel)) {}
    void Show(const QString& text, std::int64_t done, std::int64_t total);
    // The run's cancel, for the connections the work makes (TPanelConnectionParams::LongWork).
    const std::shared_ptr<TPanelCancel>& Cancel() const { return fCancel; }

   private:
    TDataTaskForm& fForm;
    std::shared_ptr<TPanelCancel> fCancel;
    std::chrono::steady_clock::time_point fLast{};
    QString fLastText;
  };

 protected:
  void closeEvent(QCloseEvent* event) override;
  QFrame* Panel() const { return fPanel; }
  QVBoxLayout* PanelLayout() const { return fPanelLayout; }
  // The row of the command button (named Button2) and "Close" (Button1, also Esc); the command runs guarded.
  void AddButtons(const QString& command, std::function<void()> onCommand);
  // Asks where to save with a save dialog (named SaveDialog1) that asks before it overwrites and adds
  // defaultSuffix (when given) to a name without one; the file, or empty when cancelled.
  virtual QString AskSaveFileName(const QString& title, const QString& filter, const QString& defaultSuffix);
  // Runs work(progress) off the GUI thread; returns its result or raises its exception here, EPanelCancelled
  // when the user cancelled the run.
  template <class Work>
  auto RunWithProgress(Work work) -> decltype(work(std::declval<TProgress&>()));

 private:
  void BeginRun(const std::shared_ptr<TPanelCancel>& cancel);
  void EndRun();
  void SetProgress(const QString& text, std::int64_t done, std::int64_t total);

  QFrame* fPanel;
  QVBoxLayout* fPanelLayout;
  TRunProgress* fProgress;
  bool fRunning = false;
};

template <class Work>
auto TDataTaskForm::RunWithProgress(Work work) -> decltype(work(std::declval<TProgress&>())) {
  auto cancel = std::make_shared<TPanelCancel>();
  BeginRun(cancel);
  struct TEnd {
    TDataTaskForm* form;
    ~TEnd() { form->EndRun(); }
  } end{this};
  auto progress = std::make_shared<TProgress>(*this, cancel);
  try {
    return RunInBackground(fPanel, [work, progress] { return work(*progress); });
  } catch (const std::exception&) {
    // Whatever the cancelled call raised (a cancelled statement, a closed connection), the cause is the cancel.
    if (cancel->Cancelled()) throw EPanelCancelled();
    throw;
  }
}
