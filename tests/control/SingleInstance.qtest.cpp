#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include "DatabaseFixture.h"
#include "PanelTestSupport.h"

namespace {

std::unique_ptr<QProcess> Start(const QString& program, const QStringList& args,
                                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  auto p = std::make_unique<QProcess>();
  p->setProcessEnvironment(env);
  p->start(program, args);
  return p;
}

// A probe that holds the guard: it has said "first".
std::unique_ptr<QProcess> StartHolder(const QString& name) {
  auto p = Start(PROBE, {name});
  if (!p->waitForReadyRead(20000)) return nullptr;
  if (p->readLine().trimmed() != "first") return nullptr;
  return p;
}

// The panel of its own instance, its settings folder in data, with the database element's attributes.
std::unique_ptr<QProcess> StartPanelOn(const QTemporaryDir& data, const QString& database) {
  const QString folder = data.path() + "/Morvent/Korvane/";
  QDir().mkpath(folder);
  QFile settings(folder + "Korvane.xml");
  if (!settings.open(QIODevice::WriteOnly)) return nullptr;
  settings.write(("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf><database " + database + "/></conf>\n").toUtf8());
  settings.close();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KORVANE_DATA", data.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  auto panel = Start(PANEL, {"INSTANCE=" + QUuid::createUuid().toString(QUuid::Id128)}, env);
  if (!panel->waitForStarted(20000)) return nullptr;
  return panel;
}

QString UniqueName() { return "Korvane Control" + QUuid::createUuid().toString(QUuid::Id128); }

}  // namespace

class SingleInstanceQTest : public QObject {
  Q_OBJECT
 private slots:
  void ASecondStartSignalsTheFirstAndEnds() {
    const QString name = UniqueName();
    auto first = StartHolder(name);
    QVERIFY(first != nullptr);
    auto second = Start(PROBE, {name});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(second->readAll().trimmed(), QByteArray("second"));
    QVERIFY(first->waitForFinished(20000));
    QCOMPARE(first->readAll().trimmed(), QByteArray("restored"));
    QCOMPARE(first->exitCode(), 0);
  }

  void OtherInstanceNamesRunSideBySide() {
    const QString a = UniqueName(), b = a + "B";
    auto first = StartHolder(a);
    auto other = StartHolder(b);
    QVERIFY(first != nullptr);
    QVERIFY(other != nullptr);
    auto secondB = Start(PROBE, {b});
    QVERIFY(secondB->waitForFinished(20000));
    QCOMPARE(secondB->readAll().trimmed(), QByteArray("second"));
    // Only the holder of B was signalled.
    QVERIFY(other->waitForFinished(20000));
    QVERIFY(!first->waitForReadyRead(300));
    first->kill();
    first->waitForFinished();
  }

  void AGuardLeftByAKilledPanelIsTakenOver() {
    const QString name = UniqueName();
    auto first = StartHolder(name);
    QVERIFY(first != nullptr);
    first->kill();
    QVERIFY(first->waitForFinished(20000));
    auto next = StartHolder(name);
    QVERIFY2(next != nullptr, "the lock of a process that is gone must not keep the next start out");
    next->kill();
    next->waitForFinished();
  }

  void ThePanelItselfEndsOnASecondStartWithTheSameInstance() {
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVANE_DATA", data.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const QString instance = "INSTANCE=" + QUuid::createUuid().toString(QUuid::Id128);
    auto first = Start(PANEL, {instance}, env);
    // The panel reads the settings only after the guard let it through.
    const QString settings = data.path() + "/Morvent/Korvane/Korvane.xml";
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(settings), 20000);
    auto second = Start(PANEL, {instance}, env);
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    auto beside = Start(PANEL, {instance + "B"}, env);
    QVERIFY(!beside->waitForFinished(1500));  // another instance value runs beside it
    QCOMPARE(first->state(), QProcess::Running);
    for (auto* p : {first.get(), beside.get()}) {
      p->terminate();
      if (!p->waitForFinished(10000)) p->kill();
    }
  }

  // Either signal ends a panel that has the embedded database open as its window's close would: the engine's
  // own handlers, installed when it was first attached, must not swallow them. One that comes while the engine
  // is still attaching must not run them either: their shutdown thread outlived the panel's end and crashed it.
  void ASignalEndsThePanelWithItsDatabaseOpen_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("whileAttaching");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM while attaching") << int(SIGTERM) << true;
    QTest::newRow("SIGINT while attaching") << int(SIGINT) << true;
  }
  void ASignalEndsThePanelWithItsDatabaseOpen() {
    QFETCH(int, signal);
    QFETCH(bool, whileAttaching);
    testsupport::TestDatabase db;
    QTemporaryDir data;
    const QString folder = data.path() + "/Morvent/Korvane/";
    auto panel = StartPanelOn(data, QStringLiteral("address=\"\" user=\"%1\" pass=\"unused\" path=\"%2\"")
                                        .arg(testsupport::TestDatabase::User, QString::fromStdString(db.Path())));
    QVERIFY(panel != nullptr);
    // The database version check at the start attaches the embedded engine.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(panel->processId()));
    const auto engineLoaded = [&] {
      if (!maps.open(QIODevice::ReadOnly)) return false;
      const bool loaded = maps.readAll().contains("libEngine");
      maps.close();
      return loaded;
    };
    QTRY_VERIFY_WITH_TIMEOUT(engineLoaded(), 30000);
    if (!whileAttaching) {
      QTRY_VERIFY_WITH_TIMEOUT(QDir(folder + "firebird/lock").entryList(QDir::Files).size() > 0, 30000);
      QTest::qWait(500);  // the attachment ends after the engine is loaded
    }
    QVERIFY(::kill(static_cast<pid_t>(panel->processId()), signal) == 0);
    const bool ended = panel->waitForFinished(20000);
    if (!ended) panel->kill(), panel->waitForFinished(10000);
    QVERIFY2(ended, "the panel kept running");
    QCOMPARE(panel->exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel->exitCode(), 0);
  }

  // A panel waiting for a database server that took the connection and never answered ended only when the
  // wait did, minutes later: a signal ends it at once.
  void ASignalEndsThePanelWaitingForAMuteDatabaseServer() {
    TMuteServer mute;
    QTemporaryDir data;
    auto panel = StartPanelOn(data, QStringLiteral("address=\"%1\" user=\"SYSDBA\" pass=\"unused\" "
                                                   "path=\"/srv/kestro.fdb\"")
                                        .arg(QString::fromStdString(mute.Address())));
    QVERIFY(panel != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(mute.Taken() > 0, 30000);  // the version check waits for the answer
    QVERIFY(::kill(static_cast<pid_t>(panel->processId()), SIGTERM) == 0);
    // Well below the database deadline, which the wait would otherwise run to.
    const bool ended = panel->waitForFinished(5000);
    if (!ended) panel->kill(), panel->waitForFinished(10000);
    QVERIFY2(ended, "the panel kept waiting");
    QCOMPARE(panel->exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel->exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(SingleInstanceQTest)
#include "SingleInstance.qtest.moc"
