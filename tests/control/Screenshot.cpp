// Saves the main window as a PNG (argv[1]), on a fresh data folder; scripts/panel-screenshot runs it under Xvfb.
// The settings name a database but no password, so the panel starts without the version check.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include "FormatSettingsPatch.h"
#include "Forms.Main.h"
#include "Styles.h"
#include "vask/AppUtils.h"

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  QTemporaryDir data;
  qputenv("KORVANE_DATA", data.path().toUtf8());
  QDir().mkpath(data.path() + "/Morvent/Korvane");
  QFile settings(data.path() + "/Morvent/Korvane/Korvane.xml");
  if (settings.open(QIODevice::WriteOnly))
    settings.write(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><database address=\"\" user=\"SYSDBA\" pass=\"\" "
        "path=\"/srv/korvane/data/Morvent/Korvane/kestro.fdb\"/></conf>\n");
  settings.close();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("Korvane Control");
  SetAppCompanyFolder("Morvent/");
  ApplicationInitialize();
  ApplyCarbonStyle(app);
  QApplication::setWindowIcon(ApplicationIcon());
  TVaskKestroFormMain main;
  main.show();
  int rc = 1;
  QTimer::singleShot(800, &app, [&] {
    rc = main.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    QApplication::quit();
  });
  QApplication::exec();
  return rc;
}
