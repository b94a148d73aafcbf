/*
 * Builds the dialog once and fills it on demand: LoadInfo can be called again and replaces both
 * caption and text.
 */
#include "dialogs/TextViewer.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TInfoForm::TInfoForm(QWidget* owner) : QDialog(owner) {
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* layout = new QVBoxLayout(this);
  RichEdit1 = new QPlainTextEdit(this);
  RichEdit1->setObjectName("RichEdit1");
  RichEdit1->setReadOnly(true);
  RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(RichEdit1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setObjectName("btnOK");
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  setFixedSize(560, 420);
}

void TInfoForm::LoadInfo(const QString& captionText, const QString& fName) {
  setWindowTitle(captionText);
  QFile file(fName);
  // The bytes are decoded as UTF-8 whatever the file holds. If it cannot be opened, the empty
  // string clears the text of an earlier call, so that does not stand under the new caption.
  RichEdit1->setPlainText(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
}

QString TInfoForm::Text() const { return RichEdit1->toPlainText(); }
