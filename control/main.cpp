// KorvaneControl: the administrator's control panel.
#include <QApplication>
#include <cstdlib>

#include "Forms.Main.h"
#include "SingleInstance.h"
#include "maintenance/FormatSettingsPatch.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/PanelSignals.h"
#include "vask/AppUtils.h"
#include "widgets/MessageDialogs.h"
#include "widgets/Styles.h"

int main(int argc, char* argv[]) {
  BlockQuitSignals();
  InitAppUtils(argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName("KorvaneControl");
  QApplication::setApplicationDisplayName("Korvane Control");
  QuitOnSignals(app);
  // A second start with the same INSTANCE only brings the running panel forward and ends without a window.
  if (!CheckPrevInstance("Korvane Control" + QString::fromStdString(AppInstance()))) return 0;
  SetAppCompanyFolder("Morvent/");
  ApplicationInitialize();
  ApplyCarbonStyle(app);
  QApplication::setWindowIcon(ApplicationIcon());

  int result = 0;
  {
    // The enclosing block destroys the window before ReleasePrevInstance and ShutdownPanelDatabase
    // run.
    std::unique_ptr<TVaskKestroFormMain> main;
    try {
      main = std::make_unique<TVaskKestroFormMain>();
    } catch (const std::exception& e) {
      ExtMsgError(QString::fromStdString(e.what()));
      return 1;
    }
    // A quit signal may have come while the window was being built; the event loop is then not
    // entered and the shutdown below runs at once with result 0.
    if (!QuitSignalled()) {
      main->show();
      result = QApplication::exec();
    }
  }
  ReleasePrevInstance();
  // When ShutdownPanelDatabase returns false, _Exit ends the process at once, without running
  // static destructors or atexit handlers, and still passes on the result.
  if (!ShutdownPanelDatabase()) std::_Exit(result);
  return result;
}
