#pragma once

#include <QColor>
#include <QIcon>

class QApplication;

// The panel's look, "Carbon": the Fusion style with a dark palette. When it cannot be applied the panel goes
// on with the system look.
bool ApplyCarbonStyle(QApplication& app);
bool CarbonStyleActive();
// The style's list-box colour, which the main window and the about dialog take as their background.
QColor StyleListBoxColor();
// The application's icon, drawn (the program carries no image files).
QIcon ApplicationIcon();
