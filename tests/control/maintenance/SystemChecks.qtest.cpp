// What the health check reads without a window: processes by name in a process table of fixtures and on this
// machine, and the address in the web server's configuration.
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "ProcessTable.h"
#include "maintenance/Processes.h"
#include "maintenance/WebServerConfig.h"

class SystemChecksQTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir fData;

  QString ProcessTable(bool service, bool webServer) const {
    return FixtureProcessTable(fData.path(), service, webServer);
  }
  QString WebConfig() const { return fData.path() + "/httpd.conf"; }

 private slots:
  void initTestCase() { QVERIFY(fData.isValid()); }

  // The process table: the kernel's name, the program's file name or the program as started, in any case.
  void FindsProcessesByName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("running");
    QTest::newRow("kernel name") << "Korvane" << true;
    QTest::newRow("letter case") << "KORVANE" << true;
    QTest::newRow("program as started") << "/usr/sbin/httpd" << true;
    QTest::newRow("program's file name, comm cut short") << "longer-than-15-chars" << true;
    QTest::newRow("a longer name is another program") << "Korvan" << false;
    QTest::newRow("an argument is no name") << "nossl" << false;
    QTest::newRow("no such process") << "apache2" << false;
  }
  void FindsProcessesByName() {
    QFETCH(QString, name);
    QFETCH(bool, running);
    const QString root = ProcessTable(true, true);
    AddProcess(root, 120, "longer-than-15-", QByteArray("./longer-than-15-chars\0", 23));
    AddProcess(root, 121, "", "");  // a zombie: no name, no command line
    QCOMPARE(IsProcessRunning(name.toStdString(), root.toStdString()), running);
  }

  // The address the web server's probe asks: that of the first Listen line, none for every address.
  void ReadsTheWebServersAddress_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("address");
    QTest::newRow("port alone") << QByteArray("Listen 8181\n") << "";
    QTest::newRow("IPv4 with arguments") << QByteArray("# Listen 10.0.0.9:80\nListen 10.0.0.5:8181 http\n")
                                         << "10.0.0.5";
    QTest::newRow("IPv6") << QByteArray("Listen [::1]:8181\r\n") << "[::1]";
    QTest::newRow("every IPv4 address") << QByteArray("Listen 0.0.0.0:8181\n") << "";
    QTest::newRow("every IPv6 address") << QByteArray("Listen [::]:8181\n") << "";
    QTest::newRow("first line counts") << QByteArray("Listen 8181\nListen 10.0.0.5:8282\n") << "";
    QTest::newRow("no Listen line") << QByteArray("ServerRoot /srv\n") << "";
  }
  void ReadsTheWebServersAddress() {
    QFETCH(QByteArray, config);
    QFETCH(QString, address);
    QFile f(WebConfig());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(config);
    f.close();
    QCOMPARE(QString::fromStdString(ReadWebServerListen(WebConfig().toStdString(), 0).address), address);
  }

  void FindsARunningProgramOfThisMachine() {
    QTemporaryDir dir;
    const QString name = QStringLiteral("kvhc%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
    QVERIFY(QFile::copy("/bin/sleep", dir.path() + "/" + name));
    QVERIFY(!IsProcessRunning(name.toStdString()));
    QProcess program;
    program.start(dir.path() + "/" + name, {"30"});
    QVERIFY(program.waitForStarted());
    QVERIFY(IsProcessRunning(name.toStdString()));
    program.kill();
    QVERIFY(program.waitForFinished());
    QVERIFY(!IsProcessRunning(name.toStdString()));
  }
};

QTEST_GUILESS_MAIN(SystemChecksQTest)
#include "SystemChecks.qtest.moc"
