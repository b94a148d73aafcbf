// Holds the single-instance guard of the name in argv[1]: prints "first" and waits to be signalled (then
// prints "restored" and ends), or prints "second" when another holder runs.
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "SingleInstance.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  if (!CheckPrevInstance(QString::fromLocal8Bit(argv[1]))) {
    std::puts("second");
    return 0;
  }
  SetOnInstanceRestore([] {
    std::puts("restored");
    std::fflush(stdout);
    QApplication::quit();
  });
  std::puts("first");
  std::fflush(stdout);
  QTimer::singleShot(30000, &app, [] { QApplication::exit(3); });
  const int rc = QApplication::exec();
  ReleasePrevInstance();
  return rc;
}
