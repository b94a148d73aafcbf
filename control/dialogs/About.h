#pragma once

#include <QDialog>

class QLabel;
class QFrame;

// The about dialog: the product, the versions of the service and of the panel, the maker's details and the
// two documents delivered beside the program. A click on plain text or any key closes it.
class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* owner);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* AddLabel(const char* name, const QString& text);
  QLabel* AddLink(const char* name, const QString& text, void (TAboutForm::*slot)());
  void Label8Click();
  void Label20Click();
  void Label17Click();
  void Label14Click();
  void Label5Click();
  void ShowDocument(const QString& caption, const QString& fileName);

  QFrame* Panel1;
};
