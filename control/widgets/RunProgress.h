#pragma once

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstddef>

class QLabel;
class QProgressBar;

// How far a long run off the GUI thread is: its thread counts, the GUI thread shows the count on a timer, so
// a run of a million statements costs no more than a few repaints a second. Hidden while nothing runs.
class TRunProgress : public QWidget {
  Q_OBJECT
 public:
  explicit TRunProgress(QWidget* parent);

  // Shows done of total with text, where %1 is done and %2 total, until Stop. Both counters outlive the run.
  void Follow(const std::atomic<size_t>& done, const std::atomic<size_t>& total, const QString& text);
  void Stop();

 private:
  void Update();

  QProgressBar* fBar;
  QLabel* fText;
  QTimer fTimer;
  const std::atomic<size_t>* fDone = nullptr;
  const std::atomic<size_t>* fTotal = nullptr;
  QString fFormat;
};
