#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QDialog;
class QLabel;
class QPlainTextEdit;
class TPanelServices;

// The output window of a backup or restore: every line the server reports, as it reports it. A window of its
// own beside the dialog that made it; closing it frees it, and it goes with that dialog.
class TfrmVerbose : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmVerbose(QWidget* owner);

  // The view follows the end as lines come, unless the reader scrolled away from it; back at the end, it
  // follows again.
  void Append(const QString& line);
  QString Text() const;

 private:
  void FollowEnd();

  QPlainTextEdit* edOutput;
  int fEndSet = 0;  // where FollowEnd last put the view
};

// Runs action (attach, the services call with its line handler) off the GUI thread while dialog's controls
// are disabled and a new output window, captioned caption, fills with the server's lines; the window stays
// responsive meanwhile. On success the window ends with an empty line and "Done."; a failure ends it with
// the server's message and is raised to the caller.
using TServicesAction = std::function<void(const std::function<void(const std::string&)>& onLine)>;
void RunWithVerboseOutput(QWidget& controls, QWidget& owner, const QString& caption, const TServicesAction& action);
