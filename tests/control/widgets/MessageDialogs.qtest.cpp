/*
 * Presses buttons in the message dialogs through queued answers, then checks what the calls return
 * and what the dialogs showed. Each test creates a TDialogResponder and queues its answers first,
 * because a dialog call returns only once its dialog has been answered. Seen then holds one entry
 * for each dialog, in the order shown. Buttons are addressed by numbers that count up from 100 in
 * display order, so a test that presses 101 also pins which button comes second.
 */
#include <QCommandLinkButton>
#include <QMainWindow>
#include <QtTest>

#include "QtTestSupport.h"
#include "widgets/MessageDialogs.h"

class MessageDialogsQTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QApplication::setApplicationDisplayName("Korvane Control"); }

  void EveryButtonReturnsItsResult_data() {
    QTest::addColumn<int>("bit");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("result");
    // The results follow no order of the rows (6, 7, 1, 2 and so on), so each is spelled out
    // instead of being computed from the bit.
    const struct {
      TMsgDlgBtn bit;
      const char* caption;
      int result;
    } rows[] = {{mbYes, "&Yes", 6},
                {mbNo, "&No", 7},
                {mbOK, "OK", 1},
                {mbCancel, "Cancel", 2},
                {mbAbort, "&Abort", 3},
                {mbRetry, "&Retry", 4},
                {mbIgnore, "&Ignore", 5},
                {mbAll, "&All", 12},
                {mbNoToAll, "N&o to All", 13},
                {mbYesToAll, "Yes to &All", 14},
                {mbHelp, "Help", 9},
                {mbClose, "&Close", 8}};
    for (const auto& r : rows) QTest::newRow(r.caption) << int(r.bit) << QString(r.caption) << r.result;
  }
  void EveryButtonReturnsItsResult() {
    QFETCH(int, bit);
    QFETCH(QString, caption);
    QFETCH(int, result);
    TDialogResponder responder;
    // A single button has number 100 whichever bit selected it.
    responder.ThenPress(100);
    // Bits 12 to 15 select nothing.
    const int pressed = ExtMsgDlg("", "text", mtCustom, static_cast<TMsgDlgButtons>((1u << bit) | 0xF000u));
    QCOMPARE(pressed, result);
    QCOMPARE(responder.Seen.size(), 1);
    QCOMPARE(responder.Seen[0].buttons, QStringList{caption});
  }

  void ButtonsAreNumberedInBitOrder() {
    TDialogResponder responder;
    responder.ThenPress(101);
    // The list names mbYesToAll first, yet "&Yes" is button 100 and "Yes to &All" is 101: the
    // order of the list has no effect.
    QCOMPARE(ExtMsgDlg("", "Replace?", mtConfirmation, MsgButtons({mbYesToAll, mbYes})), mrYesToAll);
    QCOMPARE(responder.Seen[0].buttons, (QStringList{"&Yes", "Yes to &All"}));
  }

  void ConfirmAnswersYesNoAndTwoWhenClosed() {
    TDialogResponder responder;
    responder.ThenPress(100);
    responder.ThenPress(101);
    responder.Then(&TDialogResponder::PressEsc);
    responder.Then([](TTaskDialogForm& d) { d.close(); });
    // The four calls use up the four answers in the order queued; Esc and closing the window both
    // end as mrCancel, though the dialog has no Cancel button.
    QCOMPARE(ExtMsgConfirm("Delete?"), mrYes);
    QCOMPARE(ExtMsgConfirm("Delete?"), mrNo);
    QCOMPARE(ExtMsgConfirm("Delete?"), mrCancel);
    QCOMPARE(ExtMsgConfirm("Delete?"), mrCancel);
    QCOMPARE(responder.Seen[0].buttons, (QStringList{"&Yes", "&No"}));
    QCOMPARE(responder.Seen[0].instruction, QString("Confirm"));
    QCOMPARE(responder.Seen[0].content, QString("Delete?"));
  }

  void TheFirstButtonIsTheDefault() {
    TDialogResponder responder;
    // Set only after both checks on the buttons have passed, since a failed QVERIFY leaves just
    // the lambda and not the test.
    bool checked = false;
    responder.Then([&](TTaskDialogForm& d) {
      auto* yes = d.findChild<QPushButton*>("button100");
      auto* no = d.findChild<QPushButton*>("button101");
      QVERIFY(yes->isDefault());
      QVERIFY(!no->isDefault());
      checked = true;
      QTest::keyClick(&d, Qt::Key_Return);  // Enter presses the default button
    });
    QCOMPARE(ExtMsgConfirm("Go on?"), mrYes);
    QVERIFY(checked);
  }

  void KindsGiveTheirMainInstruction() {
    TDialogResponder responder;
    ExtMsgError("e");
    ExtMsgInfo("i");
    ExtMsgDlg("", "w", mtWarning, MsgButtons({mbOK}));
    // A kind without a heading of its own falls back to "Message".
    ExtMsgDlg("", "m", 7, MsgButtons({mbOK}));
    ExtMsgError("Own instruction", "e");
    QStringList instructions;
    for (const auto& s : responder.Seen) instructions << s.instruction;
    QCOMPARE(instructions, (QStringList{"Error", "Information", "Warning", "Message", "Own instruction"}));
  }

  void TheTitleIsTheMainWindowsCaptionOrTheApplicationTitle() {
    TDialogResponder responder;
    ExtMsgInfo("no main window yet");
    {
      // The window lives only in this block, so the first dialog had no main window to take a
      // caption from.
      QMainWindow main;
      main.setWindowTitle("Main caption");
      ExtMsgInfo("with a main window");
    }
    QCOMPARE(responder.Seen[0].title, QString("Korvane Control"));
    QCOMPARE(responder.Seen[1].title, QString("Main caption"));
  }

  void CommandLinksAndAnUncancellableDialog() {
    TDialogResponder responder;
    bool escIgnored = false;
    responder.Then([&](TTaskDialogForm& d) {
      QVERIFY(qobject_cast<QCommandLinkButton*>(d.findChild<QPushButton*>("button100")) != nullptr);
      QTest::keyClick(&d, Qt::Key_Escape);
      // Still visible means that Escape did not close it; the click on the third button then ends
      // the dialog.
      escIgnored = d.isVisible();
      d.findChild<QPushButton*>("button102")->click();
    });
    TTaskDialogRequest request;
    request.Title = "Delete readings";
    request.Inst = "What shall be deleted?";
    request.Buttons = "Everything\r\r\nUp to a date\rNothing";  // any run of control characters separates
    request.Flags = tdfUseCommandLinks;
    request.DefaultButton = 102;
    QCOMPARE(TaskDialogExecute(request, nullptr), 102);
    QVERIFY(escIgnored);
    QCOMPARE(responder.Seen[0].buttons, (QStringList{"Everything", "Up to a date", "Nothing"}));
  }
};

QTEST_MAIN(MessageDialogsQTest)
#include "MessageDialogs.qtest.moc"
