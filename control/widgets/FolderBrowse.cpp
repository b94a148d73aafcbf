/*
 * Shows Qt's folder dialog, which gives an empty string when the user cancels.
 */
#include "widgets/FolderBrowse.h"

#include <QFileDialog>

bool TFolderBrowse::Execute(QWidget* owner) {
  const QString chosen = QFileDialog::getExistingDirectory(owner, Title, Directory, QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  Directory = chosen;
  return true;
}
