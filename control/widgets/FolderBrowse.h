#pragma once

#include <QString>

class QWidget;

// The folder picker: a folder dialog over the owner window that opens at Directory (when set) and puts the
// chosen folder there.
class TFolderBrowse {
 public:
  QString Directory;
  QString Title;

  // True when a folder was chosen; Directory is left as it was otherwise.
  bool Execute(QWidget* owner);
};
