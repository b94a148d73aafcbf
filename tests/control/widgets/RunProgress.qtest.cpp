// The progress line of the dialogs that run long work: room only while a run shows it.
#include <QDialog>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "Forms.Main.h"
#include "QtTestSupport.h"
#include "dialogs/DelSensorsData.h"
#include "dialogs/ExportSensorsData.h"
#include "dialogs/ImportSensorsData.h"
#include "dialogs/SystemLog.h"
#include "widgets/RunProgress.h"

namespace {

// The highest stretch of the dialog, from its top to its bottom, that no visible control covers.
int LargestEmptyBand(QWidget& dialog) {
  std::vector<std::pair<int, int>> covered;
  for (QWidget* w : dialog.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const auto children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    if (std::any_of(children.begin(), children.end(), [](QWidget* c) { return c->isVisible(); })) continue;
    const int top = w->mapTo(&dialog, QPoint(0, 0)).y();
    covered.emplace_back(top, top + w->height());
  }
  std::sort(covered.begin(), covered.end());
  int largest = 0, reached = 0;
  for (const auto& [top, bottom] : covered) {
    largest = std::max(largest, top - reached);
    reached = std::max(reached, bottom);
  }
  return std::max(largest, dialog.height() - reached);
}

}  // namespace

class RunProgressQTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir fData;

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    UseTestDataFolder(fData);
  }

  // The idle dialogs kept an empty band about 67 px high for a progress that showed only during a run: a
  // dialog grows by the line while a run shows it, and keeps nothing for it otherwise.
  void AnIdleDialogKeepsNoRoomForTheProgress_data() {
    QTest::addColumn<QString>("dialog");
    for (const char* d : {"export", "delete", "systemlog", "import"}) QTest::newRow(d) << d;
  }
  void AnIdleDialogKeepsNoRoomForTheProgress() {
    QFETCH(QString, dialog);
    TVaskKestroFormMain form;
    std::unique_ptr<QDialog> shown;
    if (dialog == "export") shown = std::make_unique<TExportSensorsDataForm>(form);
    if (dialog == "delete") shown = std::make_unique<TDelSensorsDataForm>(form);
    if (dialog == "systemlog") shown = std::make_unique<TVaskKestroFormSystemLog>(form);
    if (dialog == "import") shown = std::make_unique<TImportSensorsDataForm>(form);
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    const QSize idle = shown->size();
    // Margins and the space between controls, no more.
    QVERIFY2(LargestEmptyBand(*shown) <= 24, qPrintable(QString::number(LargestEmptyBand(*shown))));

    auto* progress = shown->findChild<TRunProgress*>();
    progress->Show("Exporting readings", 107000, 200000);
    QCoreApplication::processEvents();
    QVERIFY(progress->isVisible());
    QVERIFY(shown->height() > idle.height());
    QCOMPARE(shown->width(), idle.width());
    // Nothing is pushed out of the dialog by the line.
    for (QWidget* w : shown->findChildren<QWidget*>())
      if (w->isVisible())
        QVERIFY2(shown->rect().contains(QRect(w->mapTo(shown.get(), QPoint(0, 0)), w->size())),
                 qPrintable(w->objectName()));

    progress->Stop();
    QCoreApplication::processEvents();
    QVERIFY(!progress->isVisible());
    QCOMPARE(shown->size(), idle);
  }
};

QTEST_MAIN(RunProgressQTest)
#include "RunProgress.qtest.moc"
