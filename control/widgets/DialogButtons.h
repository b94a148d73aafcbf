#pragma once

#include <QDialogButtonBox>
#include <QString>

#include <functional>

class QDialog;

// The closing row of the panel's settings and database dialogs: the saving button (btnSave "Save" unless
// named otherwise), whose slot decides whether the dialog closes, and "Cancel" (btnCancel, as Esc), which
// closes it rejected. parent: where the row lies (the dialog itself when null).
QDialogButtonBox* SaveCancelButtons(QDialog& dialog, QWidget* parent, std::function<void()> onSave,
                                    const QString& saveText, const QString& saveName);

template <class Dialog>
QDialogButtonBox* SaveCancelButtons(Dialog& dialog, void (Dialog::*onSave)(), QWidget* parent = nullptr,
                                    const QString& saveText = QStringLiteral("Save"),
                                    const QString& saveName = QStringLiteral("btnSave")) {
  return SaveCancelButtons(
      dialog, parent, [&dialog, onSave] { (dialog.*onSave)(); }, saveText, saveName);
}
