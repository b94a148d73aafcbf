// The settings dialogs: the controller colours and the service settings (with the web server's port and the
// super-user account), against a settings file of their own and fake services on loopback.
#include <QColorDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

#include "ControllerSettings.h"
#include "FakeHttpServer.h"
#include "Forms.Main.h"
#include "HttpClient.h"
#include "QtTestSupport.h"

namespace {

QStringList Contents(const TDialogResponder& responder) {
  QStringList texts;
  for (const auto& s : responder.Seen) texts << s.content;
  return texts;
}

// Answers the next colour dialog: picks color, or cancels when it is invalid.
void AnswerColorDialog(QColor color) {
  // A zero timer fires only once an event loop runs, here the one of the colour dialog that the
  // next click opens. So this has to be called before the click, which does not return until the
  // dialog closes.
  QTimer::singleShot(0, [color] {
    auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog != nullptr);
    if (!color.isValid()) return dialog->reject();
    dialog->setCurrentColor(color);
    dialog->accept();
  });
}

}  // namespace

// The tests share one data folder and one settings file. Each test rewrites that file in full
// before it creates the form, so it does not depend on what an earlier test or data row saved.
class PanelSettingsQTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir fData;
  // Set by initTestCase and ends in "/", so file names are appended to it directly.
  QString fFolder;
  QTemporaryDir fCerts;

  void WriteSettings(const QString& body) {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf>" + body + "</conf>\n").toUtf8());
  }
  static QString Colors(const QString& attributes) {
    return "<controllers><Vintor><alarms><colors " + attributes + "/></alarms></Vintor></controllers>";
  }
  static QString Port(quint16 port) { return QStringLiteral("<httpServer port=\"%1\"/>").arg(port); }
  QString CertFolder() const { return fCerts.path() + "/cert"; }

 private slots:
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    testsupport::MakeTestCertificates(CertFolder().toStdString(), TVaskKestroSettings::SSLCertPassword);
  }

  // Colours are 0x00BBGGRR integers; state 2 ("no colour" by default) is shown, never changed, and survives.
  void TheControllerColoursAreStoredAsTheFileKeepsThem_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("state2");
    QTest::newRow("defaults") << QString() << int(TVaskKestroSettings::NoColor);
    // 255 is 0x0000FF, which is pure red in the 0x00BBGGRR order.
    QTest::newRow("state 2 coloured in the file") << "state2=\"255\" state5=\"536870911\"" << 255;
  }
  void TheControllerColoursAreStoredAsTheFileKeepsThem() {
    QFETCH(QString, stored);
    QFETCH(int, state2);
    TFakeHttpServer service(CertFolder(), TVaskKestroSettings::SSLCertPassword);
    // The fake service listens on a port of its own, so the file has to name that port for the
    // save to reach it.
    WriteSettings(Port(service.Port()) + (stored.isEmpty() ? QString() : Colors(stored)));
    TDialogResponder responder;
    TVaskKestroFormMain form;
    // Set beforehand so that the check after the save shows the flag being cleared, not merely
    // never set.
    form.SetSettingsModified(true);
    const std::vector<int> before = form.Settings().VintorAlarmColors();
    QCOMPARE(before[2], state2);
    TVaskKestroFormControllerSettings dialog(form);
    dialog.show();
    QVERIFY(!dialog.findChild<TColorPanel*>("pState2")->isEnabled());
    QCOMPARE(dialog.findChild<TColorPanel*>("pState1")->Value(), before[1]);

    // The three channels differ, so a swap of red and blue would show up in the stored value.
    AnswerColorDialog(QColor(0x12, 0x34, 0x56));  // red 0x12, green 0x34, blue 0x56
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState0"), Qt::LeftButton);
    AnswerColorDialog(QColor());  // cancelled: unchanged
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState1"), Qt::LeftButton);
    AnswerColorDialog(Qt::white);
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState6"), Qt::LeftButton);
    // No answer is queued for this click. The responder handles task dialogs only, so a colour
    // dialog opening here would stay open.
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState2"), Qt::LeftButton);  // disabled: no dialog opens
    // The save reports its result in a task dialog. The responder has no queued action, so it
    // records the text and presses Esc, which lets the click return.
    dialog.findChild<QPushButton*>("btnSave")->click();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(service.Requests, QStringList{"TRACE /reloadcontrolersettings"});
    QCOMPARE(Contents(responder), QStringList{"Success"});
    QVERIFY(!form.SettingsModified());
    // Only states 0 and 6 may differ from the start: 0x12, 0x34, 0x56 is stored as 0x563412, while
    // the cancelled state 1 and the disabled state 2 keep their values.
    std::vector<int> expected = before;
    expected[0] = 0x563412;
    expected[6] = 0xFFFFFF;
    // A new helper is used so that the comparison covers what was stored, not the form's own copy.
    TVaskKestroSettingsHelper file;
    QCOMPARE(file.VintorAlarmColors(), expected);
  }

  void TheControllerColoursAreSavedWhenTheServiceIsNotReached() {
    quint16 closed;
    {
      // The server lives only for this block. Its port is free again afterwards, so the save finds
      // no service there.
      TFakeHttpServer gone;
      closed = gone.Port();
    }
    WriteSettings(Port(closed));
    TDialogResponder responder;
    TVaskKestroFormMain form;
    {
      // The first dialog picks a colour and is cancelled. Neither the stored settings nor a second
      // dialog on the same form may show that pick.
      TVaskKestroFormControllerSettings dialog(form);
      dialog.show();
      AnswerColorDialog(QColor(1, 2, 3));
      QTest::mouseClick(dialog.findChild<TColorPanel*>("pState3"), Qt::LeftButton);
      dialog.findChild<QPushButton*>("btnCancel")->click();
    }
    QCOMPARE(TVaskKestroSettingsHelper().VintorAlarmColors(), TVaskKestroSettings::DefaultVintorAlarmColors());
    TVaskKestroFormControllerSettings dialog(form);
    dialog.show();
    QCOMPARE(dialog.findChild<TColorPanel*>("pState3")->Value(), TVaskKestroSettings::DefaultVintorAlarmColors()[3]);
    AnswerColorDialog(QColor(1, 2, 3));
    QTest::mouseClick(dialog.findChild<TColorPanel*>("pState3"), Qt::LeftButton);
    dialog.findChild<QPushButton*>("btnSave")->click();
    // An unreachable service does not fail the save: the dialog is still accepted, and two
    // messages follow, first the error and then the request to reboot manually.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QStringList texts = Contents(responder);
    QCOMPARE(texts.size(), 2);
    QVERIFY(texts[0].startsWith("Error while rebooting Kestro Service! "));
    QCOMPARE(texts[1], QString("The settings were saved successfully, but the Kestro Service has to be rebooted "
                               "manually!"));
    // Red 1, green 2, blue 3 gives 0x030201.
    QCOMPARE(TVaskKestroSettingsHelper().VintorAlarmColors()[3], 0x030201);
  }
};

QTEST_MAIN(PanelSettingsQTest)
#include "PanelSettings.qtest.moc"
