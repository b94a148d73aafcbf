#pragma once

#include <QSpinBox>

// A whole-number field with a range. A value put into it or typed outside the range becomes the nearer bound
// (when it is set, or when the field is left); a text that is no whole number reads as the lower bound.
// Edited() tells whether the value differs from the one the field first showed, so that a dialog writes back
// only what the user changed, not a value that showing it took to a bound.
class TNumberField : public QSpinBox {
  Q_OBJECT
 public:
  TNumberField(QWidget* parent, const char* name, int low, int high, qint64 value, const QString& unit = {});

  bool Edited() const { return value() != fShown; }

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 private:
  // The whole number the text holds without its unit; false when it holds none.
  bool Number(const QString& input, qint64& number) const;

  int fShown;
};
