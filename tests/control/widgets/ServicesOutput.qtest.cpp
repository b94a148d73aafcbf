// The output window of a backup or restore, which fills with the server's lines while the reader watches it.
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QtTest>

#include "QtTestSupport.h"
#include "widgets/ServicesOutput.h"

class ServicesOutputQTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir fData;

  static void AppendLines(TfrmVerbose& window, int from, int count) {
    for (int n = from; n < from + count; ++n) {
      window.Append(QStringLiteral("gbak: writing data for table T_ITEMS_DATA, line %1").arg(n));
      // The lines come in bursts, as the server sends them, with the window painting between.
      if (n % 50 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
  }
  static bool AtEnd(QPlainTextEdit& output) {
    QScrollBar* bar = output.verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
  }

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    UseTestDataFolder(fData);
  }

  // The view stayed at line 2 while a backup's output grew to 1,188 lines, and ended away from the error of a
  // failed one: it follows the end as lines come, stays where the reader scrolled up to, and follows again once
  // the reader is back at the end.
  void TheViewFollowsTheEndUnlessTheReaderScrolledUp() {
    QWidget owner;
    QPointer<TfrmVerbose> window = new TfrmVerbose(&owner);
    window->show();  // lines come at once, before the window has laid itself out
    auto* output = window->findChild<QPlainTextEdit*>("edOutput");
    QScrollBar* bar = output->verticalScrollBar();

    AppendLines(*window, 1, 100);
    QVERIFY(AtEnd(*output));
    // The window manager sizes the window while the lines come: the end moves away under the view.
    window->resize(640, 200);
    QCoreApplication::processEvents();
    AppendLines(*window, 101, 1088);
    QVERIFY2(AtEnd(*output), qPrintable(QStringLiteral("%1 of %2").arg(bar->value()).arg(bar->maximum())));

    bar->triggerAction(QAbstractSlider::SliderPageStepSub);  // the reader scrolls up to read
    const int reading = bar->value();
    QVERIFY(reading < bar->maximum());
    AppendLines(*window, 1189, 300);
    QCOMPARE(bar->value(), reading);

    bar->triggerAction(QAbstractSlider::SliderToMaximum);  // and back to the end
    AppendLines(*window, 1489, 300);
    QVERIFY(AtEnd(*output));

    // The error of a failed run ends the output: it is in view.
    window->Append("");
    window->Append("Error writing data to the backup file");
    QCoreApplication::processEvents();
    QVERIFY(AtEnd(*output));
    QCOMPARE(output->document()->lastBlock().text(), QString("Error writing data to the backup file"));
    QTextCursor end(output->document());
    end.movePosition(QTextCursor::End);
    QVERIFY(output->viewport()->rect().contains(output->cursorRect(end).center()));
    delete window;
  }
};

QTEST_MAIN(ServicesOutputQTest)
#include "ServicesOutput.qtest.moc"
