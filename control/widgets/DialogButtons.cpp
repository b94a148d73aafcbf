/*
 * Builds a button box with a saving and a cancelling button, and connects each button's click
 * directly instead of using the box's accepted and rejected signals.
 */
#include "widgets/DialogButtons.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

QDialogButtonBox* SaveCancelButtons(QDialog& dialog, QWidget* parent, std::function<void()> onSave,
                                    const QString& saveText, const QString& saveName) {
  auto* buttons = new QDialogButtonBox(parent != nullptr ? parent : &dialog);
  auto* save = buttons->addButton(saveText, QDialogButtonBox::AcceptRole);
  save->setObjectName(saveName);
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  cancel->setObjectName("btnCancel");
  // The dialog is the context object, so onSave is not called after it is destroyed.
  QObject::connect(save, &QPushButton::clicked, &dialog, std::move(onSave));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  return buttons;
}
