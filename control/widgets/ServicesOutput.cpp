#include "widgets/ServicesOutput.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include "widgets/BackgroundCall.h"

TfrmVerbose::TfrmVerbose(QWidget* owner) : QWidget(owner, Qt::Window) {
  setObjectName("frmVerbose");
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  edOutput = new QPlainTextEdit(this);
  edOutput->setObjectName("edOutput");
  edOutput->setReadOnly(true);
  edOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont f("Tahoma");
  f.setStyleHint(QFont::SansSerif);
  edOutput->setFont(f);
  layout->addWidget(edOutput, 1);
  // The bar's range grows as the view lays the new lines out, often after Append: a view still where it was put
  // at the end goes on to the new end then.
  QScrollBar* bar = edOutput->verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar] {
    if (bar->value() == fEndSet) FollowEnd();
  });
  auto* status = new QStatusBar(this);
  status->setObjectName("stbStatusBar");
  for (int width : {120, 60, 50}) {
    auto* panel = new QLabel(status);
    panel->setMinimumWidth(width);
    status->addWidget(panel);
  }
  layout->addWidget(status);
  resize(640, 420);
}

void TfrmVerbose::Append(const QString& line) {
  // Following: at the end, or where the view last put itself at the end (the range may have grown since, before
  // it was laid out). Anywhere else the reader moved it, and it stays there; the edit itself may scroll to the
  // end as it appends.
  QScrollBar* bar = edOutput->verticalScrollBar();
  const int reading = bar->value();
  const bool follow = reading >= bar->maximum() || reading == fEndSet;
  edOutput->appendPlainText(line);
  if (follow)
    FollowEnd();
  else
    bar->setValue(reading);
}

void TfrmVerbose::FollowEnd() {
  QScrollBar* bar = edOutput->verticalScrollBar();
  bar->setValue(bar->maximum());
  fEndSet = bar->value();
}

QString TfrmVerbose::Text() const { return edOutput->toPlainText(); }

void RunWithVerboseOutput(QWidget& controls, QWidget& owner, const QString& caption, const TServicesAction& action) {
  auto* window = new TfrmVerbose(&owner);
  window->setWindowTitle(caption);
  window->show();
  // The worker only posts to relay, which lives until every posted line is shown; the window may be closed
  // (and freed) by the reader at any time, so only the GUI thread looks at it, through the guard.
  QPointer<TfrmVerbose> guard(window);
  QObject relay;
  const auto onLine = [&relay, &guard](const std::string& line) {
    QMetaObject::invokeMethod(
        &relay,
        [&guard, text = QString::fromStdString(line)] {
          if (guard) guard->Append(text);
        },
        Qt::QueuedConnection);
  };
  controls.setEnabled(false);
  std::exception_ptr failure;
  try {
    RunInBackground(nullptr, [&action, onLine] { action(onLine); });
  } catch (...) {
    failure = std::current_exception();
  }
  QCoreApplication::sendPostedEvents(&relay, QEvent::MetaCall);
  controls.setEnabled(true);
  if (failure) {
    if (guard) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        guard->Append("");
        guard->Append(QString::fromStdString(e.what()));
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  if (guard) {
    guard->Append("");
    guard->Append("Done.");
  }
}
