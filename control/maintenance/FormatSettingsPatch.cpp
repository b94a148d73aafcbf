/*
 * Holds one process-wide settings object, which starts with fixed day-first formats until
 * ApplicationInitialize overwrites it from the system locale; references handed out earlier then
 * show the new values.
 */
#include "maintenance/FormatSettingsPatch.h"

namespace {

TPanelFormatSettings& Settings() {
  static TPanelFormatSettings settings{"dd.MM.yyyy", "d MMMM yyyy", '.'};
  return settings;
}

// The first character of a date format that is no part of a field: the separator between day, month, year.
QChar SeparatorOf(const QString& format) {
  for (QChar c : format)
    if (c != 'd' && c != 'M' && c != 'y') return c;
  // Reached for an empty format or one of field letters alone; PatchDateFormats then replaces
  // nothing.
  return '/';
}

}  // namespace

const TPanelFormatSettings& PanelFormatSettings() { return Settings(); }

TPanelFormatSettings PatchDateFormats(TPanelFormatSettings formats, QLocale::Language language) {
  if (formats.DateSeparator != '/') {
    formats.ShortDateFormat.replace('/', formats.DateSeparator);
    formats.LongDateFormat.replace('/', formats.DateSeparator);
  }
  if (language == QLocale::Bulgarian) {
    const qsizetype blank = formats.ShortDateFormat.indexOf(' ');
    // "d.MM.yyyy x" becomes "d.MM.yyyy"; without a blank, indexOf gives -1 and the format stays
    // whole.
    if (blank >= 0) formats.ShortDateFormat.truncate(blank);
  }
  return formats;
}

void ApplicationInitialize() {
  const QLocale locale = QLocale::system();
  TPanelFormatSettings formats;
  formats.ShortDateFormat = locale.dateFormat(QLocale::ShortFormat);
  formats.LongDateFormat = locale.dateFormat(QLocale::LongFormat);
  // Taken from the short format only, yet applied to the long one too.
  formats.DateSeparator = SeparatorOf(formats.ShortDateFormat);
  Settings() = PatchDateFormats(formats, locale.language());
}
