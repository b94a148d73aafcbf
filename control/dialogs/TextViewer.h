#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;

// A read-only text document in a fixed-size dialog; Esc or OK closes it.
class TInfoForm : public QDialog {
  Q_OBJECT
 public:
  explicit TInfoForm(QWidget* owner);
  // Sets the caption and shows the file's text, or nothing when the file is missing.
  void LoadInfo(const QString& captionText, const QString& fName);
  QString Text() const;

 private:
  QPlainTextEdit* RichEdit1;
};
