#include "widgets/NumberField.h"

#include <algorithm>

TNumberField::TNumberField(QWidget* parent, const char* name, int low, int high, qint64 value, const QString& unit)
    : QSpinBox(parent) {
  setObjectName(name);
  setRange(low, high);
  setValue(static_cast<int>(std::clamp<qint64>(value, low, high)));
  setMinimumWidth(90);
  if (!unit.isEmpty()) setSuffix(" " + unit);
  // Leaving the field with a value beyond the range gives the bound, not the value it had before.
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  fShown = this->value();
}

bool TNumberField::Number(const QString& input, qint64& number) const {
  QString text = input;
  if (!suffix().isEmpty() && text.endsWith(suffix().trimmed())) text.chop(suffix().trimmed().size());
  bool ok = false;
  number = text.trimmed().toLongLong(&ok);
  return ok;
}

QValidator::State TNumberField::validate(QString& input, int& pos) const {
  const QValidator::State state = QSpinBox::validate(input, pos);
  qint64 number = 0;
  // The spin box refuses the key that takes a number past its maximum; here it is taken, and the bound
  // replaces it when the field is left.
  if (state == QValidator::Invalid && Number(input, number)) return QValidator::Intermediate;
  return state;
}

void TNumberField::fixup(QString& input) const {
  qint64 number = 0;
  const qint64 value = Number(input, number) ? std::clamp<qint64>(number, minimum(), maximum()) : minimum();
  input = textFromValue(static_cast<int>(value)) + suffix();
}
