#pragma once

#include <QLocale>
#include <QString>

// The panel's process-wide date formats, which every date display of the panel uses (the SQL date texts have
// fixed formats of their own).
struct TPanelFormatSettings {
  QString ShortDateFormat;
  QString LongDateFormat;
  QChar DateSeparator;
};
const TPanelFormatSettings& PanelFormatSettings();

// Fills the formats from the system's locale, patched as PatchDateFormats says. The main block calls it once,
// before any window is made.
void ApplicationInitialize();

// A "/" of a format stands for the date separator; a Bulgarian short date format keeps only what comes
// before its first blank (the year suffix would clutter every date column).
TPanelFormatSettings PatchDateFormats(TPanelFormatSettings formats, QLocale::Language language);
