#pragma once

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// How far a long run off the GUI thread is, the one progress line of every dialog: a text with the count
// ("Exporting readings: 107,000 of 200,000") above a bar. Hidden while nothing runs; in a window of fixed size
// it takes its room only while shown, so an idle dialog keeps no empty band for it.
class TRunProgress : public QWidget {
  Q_OBJECT
 public:
  explicit TRunProgress(QWidget* parent);

  // Shows how far a run counted by its thread is, on a timer, so that a run of a million statements costs no
  // more than a few repaints a second; text holds %1 for the count ("Imported %1 statements"). While the total is
  // 0, beforeTotal (when given) says what the run does until it knows ("Reading the file") over a busy bar. Until
  // Stop; both counters outlive the run.
  void Follow(const std::atomic<size_t>& done, const std::atomic<size_t>& total, const QString& text,
              const QString& beforeTotal = {});
  // Shows "text: done of total" now; the text alone and a busy bar while total is 0. Until Stop.
  void Show(const QString& text, std::int64_t done, std::int64_t total);
  // A "Cancel" button beside the bar (cancelRun) that calls onCancel once, until Stop. Its text says the cancel
  // is on its way once pressed.
  void OfferCancel(std::function<void()> onCancel);
  // What the button does, as Esc and the window's close do while a run offers it; false when none is offered.
  bool CancelRun();
  void Stop();

 private:
  void Update();
  // "1,289 of 200,201".
  static QString Count(std::int64_t done, std::int64_t total);
  void SetBar(std::int64_t done, std::int64_t total);
  void SetShown(bool shown);

  QProgressBar* fBar;
  QLabel* fText;
  QPushButton* fCancel;
  std::function<void()> fOnCancel;
  QTimer fTimer;
  const std::atomic<size_t>* fDone = nullptr;
  const std::atomic<size_t>* fTotal = nullptr;
  QString fFormat;
  QString fBeforeTotal;
};

// A number as the progress line writes it, its digits grouped as the user's locale groups them ("200,201").
QString ProgressNumber(std::int64_t n);
