// The health check: its report line by line against a database server, a process table of fixtures and fake
// servers on loopback (the service's HTTPS ports with a trusted and an untrusted certificate, its plain-HTTP
// port and the web server), also with each of them down; and that the window paints while a probe waits.

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "FakeHttpServer.h"
#include "Forms.Main.h"
#include "HttpClient.h"
#include "PanelDatabaseFixture.h"
#include "ProcessTable.h"
#include "QtTestSupport.h"
#include "dialogs/SysHealth.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/Processes.h"
#include "maintenance/SettingsHelper.h"
#include "maintenance/WebServerConfig.h"

namespace {

// A server that takes connections and never answers.
class TSilentServer : public QObject {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports. Accepted sockets are kept
  // open and never read or written, so a client that has connected waits for an answer until
  // CloseAll() or its own time limit.
  TSilentServer() {
    connect(&fServer, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* s = fServer.nextPendingConnection()) fSockets << s;
    });
    fServer.listen(QHostAddress::LocalHost, 0);
  }
  quint16 Port() const { return fServer.serverPort(); }
  int Connections() const { return static_cast<int>(fSockets.size()); }
  // Aborting the sockets drops the connections at once, which ends a client's wait. Closing the
  // listener as well means a later attempt on the same port is refused instead of waiting again.
  void CloseAll() {
    for (QTcpSocket* s : fSockets) s->abort();
    fServer.close();
  }

 private:
  QTcpServer fServer;
  // The sockets are children of fServer, which deletes them; this list only refers to them and
  // must not delete them.
  QList<QTcpSocket*> fSockets;
};

// Compares report lines: an expected line that starts with "~" is a pattern for the whole line (a message of
// the HTTP or database client); "..." accepts whatever follows.
QString Mismatch(const QStringList& report, const QStringList& expected) {
  // The result is empty when the report matches, otherwise it describes the first difference. Line
  // numbers in the message count from 1, while the index counts from 0.
  for (int i = 0; i < expected.size(); ++i) {
    if (expected[i] == "...") return {};
    if (i >= report.size()) return QStringLiteral("line %1 missing: %2").arg(i + 1).arg(expected[i]);
    // The group keeps an alternation inside the anchors: without it, "a|b" would accept a line
    // that merely starts with a or ends with b.
    const bool same = expected[i].startsWith('~')
                          ? QRegularExpression("^(?:" + expected[i].mid(1) + ")$").match(report[i]).hasMatch()
                          : report[i] == expected[i];
    // Both texts go in with one two-argument call, so a "%3" that happens to stand in the report
    // line is not taken for a placeholder.
    if (!same) return QStringLiteral("line %1 is \"%2\", expected \"%3\"").arg(i + 1).arg(report[i], expected[i]);
  }
  if (report.size() > expected.size())
    return QStringLiteral("extra line %1: %2").arg(expected.size() + 1).arg(report[expected.size()]);
  return {};
}

// Empty text still yields one empty line, so the list is never empty.
QStringList Report(QDialog& dialog) {
  return dialog.findChild<QPlainTextEdit*>("editVerbose")->toPlainText().split('\n');
}

}  // namespace

// Each test lays out its world first (ports, environment, process table, settings file), then
// builds the settings helper and the dialog, clicks Start and reads the report. The data folder,
// server and database come from the fixture base and are shared by the tests, so a test has to
// rewrite the settings file for its own ports.
class SysHealthQTest : public QObject, private TPanelDatabaseFixture {
  Q_OBJECT
 private:
  QTemporaryDir fCerts;

  QString TrustedCerts() const { return fCerts.path() + "/trusted"; }
  QString OtherCerts() const { return fCerts.path() + "/other"; }
  QString ProcessTable(bool service, bool webServer) const {
    return FixtureProcessTable(fData.path(), service, webServer);
  }
  // Replaces the whole settings file with the given elements inside the root element. The file is
  // closed on return, so the text is on disk before a settings helper is built. fFolder must end
  // with a separator, since the file name is appended directly.
  void WriteSettings(const QString& body) {
    QFile f(fFolder + "Korvane.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf>" + body + "</conf>\n").toUtf8());
  }
  // The password is a parameter so that a row can give a wrong one while address, user and path
  // stay right. All four values go in with one call, so a percent sign in one of them does not
  // disturb the others.
  QString Database(const QString& password) const {
    return QString("<database address=\"%1\" user=\"%2\" pass=\"%3\" path=\"%4\"/>")
        .arg(QString::fromStdString(fServer->Host), QString::fromStdString(fServer->User), password,
             QString::fromStdString(fDb->Path()));
  }
  QString WebConfig() const { return fData.path() + "/httpd.conf"; }
  // Only the certificate from the "trusted" folder is handed over as the authority; that is what
  // makes a server with the "other" certificate fail verification.
  TSysHealthOptions Options(bool service, bool webServer) const {
    TSysHealthOptions options;
    options.ProcessRoot = ProcessTable(service, webServer).toStdString();
    options.ServiceCAFile = (TrustedCerts() + "/cert.pem").toStdString();
    options.TimeoutSeconds = 10;
    return options;
  }

  // A fake endpoint of a kind: "trusted" (HTTPS, a certificate of the installation's root), "untrusted"
  // (HTTPS, another root), "plain" (HTTP), "down" (nothing listens), "off" (port 0); "status N" with any of
  // the servers answers N.
  std::pair<quint16, std::unique_ptr<TFakeHttpServer>> Endpoint(const QString& kind) {
    // With no server object to hold, the caller gets a null pointer and has to check it before
    // looking at requests.
    if (kind == "down") return {ClosedPort(), nullptr};
    if (kind == "off") return {0, nullptr};
    // "trusted 500" splits into the type "trusted" and the status 500. A type other than the two
    // HTTPS kinds leaves the certificate folder empty, which stands for plain HTTP.
    const QString type = kind.section(' ', 0, 0);
    const QString certs = type == "trusted" ? TrustedCerts() : type == "untrusted" ? OtherCerts() : QString();
    // "plain on 127.0.0.2": listening on that address only.
    const QHostAddress address(kind.contains(" on ") ? kind.section(" on ", 1) : QStringLiteral("127.0.0.1"));
    auto server = std::make_unique<TFakeHttpServer>(certs, TVaskKestroSettings::SSLCertPassword, address);
    if (kind.contains(' ') && !kind.contains(" on ")) server->Status = kind.section(' ', 1).toInt();
    // The caller owns the returned server and must hold it until the checks are done, because
    // dropping the pointer destroys it.
    const quint16 port = server->Port();
    return {port, std::move(server)};
  }

 private slots:
  // Runs once before the tests. The folder has to be valid before it is put to use, and the
  // certificates must exist before the first HTTPS endpoint is created. If no database server
  // could be started, fServer is null and the tests that need it skip themselves.
  void initTestCase() {
    QVERIFY(fData.isValid());
    fFolder = UseTestDataFolder(fData);
    testsupport::MakeTestCertificates(TrustedCerts().toStdString(), TVaskKestroSettings::SSLCertPassword);
    testsupport::MakeTestCertificates(OtherCerts().toStdString(), TVaskKestroSettings::SSLCertPassword);
    testsupport::StartServerWithDatabase(fServer, fDb);
  }
  // The tests set the internal port in the environment of the whole process, so it is removed
  // here.
  void cleanupTestCase() {
    qunsetenv("KORVANE_INTERNAL_PORT");
    ShutdownPanelDatabase();
  }

  // With several services on the machine, "service running" is about the process that listens on this
  // instance's ports (the default port here, on IPv4 or IPv6), not any process called Korvane.
  void TheServiceIsTheProcessOnItsPorts_data() {
    QTest::addColumn<QString>("listener");  // who holds the socket on the default port: "" for nobody
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QStringList>("expected");
    const QString head = "=========== checking korvane service ===========";
    QTest::newRow("the second of two services")
        << "Korvane" << false << QStringList{head, "service running....ok (pid 78)", "..."};
    QTest::newRow("on IPv6") << "Korvane" << true << QStringList{head, "service running....ok (pid 78)", "..."};
    // With no listener, process 78 is not created at all; process 77 is still called Korvane, so a
    // check by name alone would wrongly report "ok". The missing "..." also demands that the run
    // ends after this message.
    QTest::newRow("only another instance runs")
        << "" << false << QStringList{head, "service running....fail", "Korvane service is not running!"};
    QTest::newRow("its port held by another program")
        << "nginx" << false
        << QStringList{head, "service running....fail",
                       "Korvane service is not running! Its ports are held by nginx (pid 78)."};
  }
  // Builds a small process tree by hand, in the layout of Linux's /proc. A port leads to a process
  // in two steps: the socket table gives the inode for the port, and the process whose fd folder
  // links to "socket:[inode]" is the holder. For the second service that is port, inode 5002, pid
  // 78.
  void TheServiceIsTheProcessOnItsPorts() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    QFETCH(QString, listener);
    QFETCH(bool, ipv6);
    QFETCH(QStringList, expected);
    // Nothing really listens on these ports; only the fixture tables say so. The probes that
    // follow "service running" may therefore fail, which is why the "ok" rows leave the rest open
    // with "...".
    const quint16 https = ClosedPort(), internal = ClosedPort(), other = ClosedPort();
    qputenv("KORVANE_INTERNAL_PORT", QByteArray::number(internal));
    QTemporaryDir dir;
    const QString root = dir.path();
    // The other instance (pid 77) listens on a port of its own, with a socket of inode 5001.
    AddProcess(root, 77, "Korvane", QByteArray("/opt/korvane/Korvane\0", 21));
    QVERIFY(QDir().mkpath(root + "/77/fd"));
    // The link's target does not exist as a file; only its text matters, as with the socket links
    // under /proc.
    QVERIFY(QFile::link("socket:[5001]", root + "/77/fd/3"));
    if (!listener.isEmpty()) {
      // The terminating zero byte is added with an explicit length, because a plain "\0" literal
      // would be read as an empty string and add nothing.
      AddProcess(root, 78, listener.toUtf8(), "/usr/bin/" + listener.toUtf8() + QByteArray("\0", 1));
      QVERIFY(QDir().mkpath(root + "/78/fd"));
      // A descriptor that is no socket comes first, so the search has to look past it to find
      // descriptor 4.
      QVERIFY(QFile::link("/dev/null", root + "/78/fd/0"));
      QVERIFY(QFile::link("socket:[5002]", root + "/78/fd/4"));
    }
    QDir().mkpath(root + "/net");
    const QString columns =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Writes one row in the format of /proc/net/tcp. The port is four hexadecimal digits, padded
    // with zeros, and the final toUpper gives capital letters: port 8181 becomes "1FF5".
    const auto row = [](int slot, const QString& address, quint16 port, const char* state, int inode) {
      return QStringLiteral(
                 "%1: %2:%3 00000000:0000 %4 00000000:00000000 00:00000000 00000000  1000        0 %5 1 "
                 "0000000000000000 100 0 0 10 0\n")
          .arg(slot)
          .arg(address)
          .arg(port, 4, 16, QChar('0'))
          .arg(state)
          .arg(inode)
          .toUpper();
    };
    const QString any4 = "00000000", any6 = "00000000000000000000000000000000";
    // Process 77 listens on its own port only. The second row has the right port but the state of
    // an established connection, and an inode that no fixture process holds; it must not count as
    // the service.
    QString tcp = columns + row(0, "0100007F", other, "0A", 5001) +
                  row(1, "0100007F", https, "01", 6000);  // a connection to the port, not a listener
    QString tcp6 = columns;
    // The listening row goes into exactly one of the two tables. In the IPv6 case the IPv4 table
    // has no listener on the port, so the check has to read both.
    if (!listener.isEmpty()) (ipv6 ? tcp6 : tcp) += row(2, ipv6 ? any6 : any4, https, "0A", 5002);
    QFile v4(root + "/net/tcp"), v6(root + "/net/tcp6");
    QVERIFY(v4.open(QIODevice::WriteOnly) && v4.write(tcp.toUtf8()) > 0);
    QVERIFY(v6.open(QIODevice::WriteOnly) && v6.write(tcp6.toUtf8()) > 0);
    // Closing writes out what is still buffered; the dialog reads these files while they are still
    // in scope here.
    v4.close();
    v6.close();

    WriteSettings(Database(QString::fromStdString(fServer->Password)) +
                  QStringLiteral("<httpServer port=\"%1\" altPort=\"0\"/>").arg(https));
    // Built only after the settings file and the environment variable are in place.
    TVaskKestroSettingsHelper settings;
    TSysHealthOptions options = Options(true, true);
    // Replaces the standard fixture table that Options() has just set with the hand-made tree; the
    // other options stay.
    options.ProcessRoot = root.toStdString();
    TVaskKestroFormSysHealth dialog(settings, options);
    dialog.show();
    dialog.findChild<QPushButton*>("btnStart")->click();
    // The click returns only when the run is over, so the report is complete here. The database
    // section skipped is three lines: heading, result and an empty line.
    const QStringList report = Report(dialog).mid(3);  // after the database's section
    const QString mismatch = Mismatch(report, expected);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch + "\n" + report.join('\n')));
  }

  // The report, line by line ({default}, {internal}, {alt}, {web}: the ports).
  void TheReportTellsWhatRunsAndWhatNot_data() {
    QTest::addColumn<bool>("databaseUp");
    QTest::addColumn<bool>("serviceRunning");
    QTest::addColumn<QString>("defaultPort");
    QTest::addColumn<QString>("internalPort");
    QTest::addColumn<QString>("altPort");
    QTest::addColumn<bool>("webServerRunning");
    QTest::addColumn<QString>("webConfig");
    QTest::addColumn<QString>("webPort");
    QTest::addColumn<QStringList>("expected");
    // The pieces below are joined into whole reports. The empty line between sections belongs to
    // the end of the database piece and to the start of the web server piece, so a run that stops
    // in the service section has no trailing empty line.
    const QStringList database{
        "=========== checking firebird database server start ===========", "service running....ok", ""};
    const QStringList service{"=========== checking korvane service ===========", "service running....ok"};
    const QStringList portsOk{"listening on https port {default} (default)....ok",
                              "listening on https port {internal} (internal)....ok"};
    const QStringList web{"", "=========== checking httpd service ===========", "service running....ok"};
    const QString hint = "     *** Invalid or self signed certificate? ";
    // This is a pattern, so its dots are escaped. Where it follows the hint, mid(1) takes off the
    // "~" and a new one goes before the whole line; the hint itself is escaped because it contains
    // "*" and "?".
    const QString refused = "~Failed to connect to 127\\.0\\.0\\.1 port {port} .*: Couldn't connect to server";

    // The only configuration with a Windows line ending: the carriage return must not end up in
    // the port.
    QTest::newRow("all up") << true << true << "trusted"
                            << "trusted"
                            << "plain" << true << "Listen 127.0.0.1:{web}\r\n"
                            << "plain"
                            << database + service + portsOk + QStringList{"listening on http port {alt} (alt)....ok"} +
                                   web + QStringList{"listening on port {web}....ok"};
    // Neither a failed HTTPS port nor a missing web server process ends the run; the web server's
    // port is still probed, since it may answer without a local process.
    QTest::newRow("certificate refused, error status, web server elsewhere")
        << true << true << "untrusted"
        << "trusted 500"
        << "plain" << false << "ServerRoot /srv\nListen 0.0.0.0:{web} http\n"
        << "plain"
        << database + service +
               QStringList{"listening on https port {default} (default)....fail",
                           "~" + QRegularExpression::escape(hint) + "SSL certificate problem: .+",
                           "listening on https port {internal} (internal)....fail",
                           hint + "Coult not connect to the internal port! HTTP status code = 500",
                           "listening on http port {alt} (alt)....ok",
                           "",
                           "=========== checking httpd service ===========",
                           "service running....",
                           "     *** Web server is not running! Maybe is on another host?",
                           "listening on port {web}....ok"};
    // The endpoints are all up here, yet the expected report stops after three lines of the
    // service section: without the service no port is probed.
    QTest::newRow("service stopped") << true << false << "trusted"
                                     << "trusted"
                                     << "plain" << true << "Listen {web}\n"
                                     << "plain"
                                     << database + QStringList{"=========== checking korvane service ===========",
                                                               "service running....fail",
                                                               "Korvane service is not running!"};
    // Both HTTPS failures are reported and the run goes on, but the alt port's failure is the last
    // line: the web server section is absent although its server is up.
    QTest::newRow("HTTPS ports down, then the alt port down ends the run")
        << true << true << "down"
        << "down"
        << "down" << true << "Listen {web}\n"
        << "plain"
        << database + service +
               QStringList{"listening on https port {default} (default)....fail",
                           "~" + QRegularExpression::escape(hint) + refused.mid(1).replace("{port}", "{default}"),
                           "listening on https port {internal} (internal)....fail",
                           "~" + QRegularExpression::escape(hint) + refused.mid(1).replace("{port}", "{internal}"),
                           "listening on http port {alt} (alt)....fail",
                           QString(refused).replace("{port}", "{alt}")};
    QTest::newRow("alt port answers 404") << true << true << "trusted"
                                          << "trusted"
                                          << "plain 404" << true << "Listen {web}\n"
                                          << "plain"
                                          << database + service + portsOk +
                                                 QStringList{"listening on http port {alt} (alt)....fail",
                                                             "FATAL: Could not connect to the alt port! HTTP "
                                                             "status code = 404"};
    // Port 0 in the settings means no probe and no failure, so the web server section follows as
    // usual.
    QTest::newRow("alt port switched off")
        << true << true << "trusted"
        << "trusted"
        << "off" << true << "Listen {web}\n"
        << "plain"
        << database + service + portsOk + QStringList{"http port (alt) is switched off"} + web +
               QStringList{"listening on port {web}....ok"};
    QTest::newRow("web server down") << true << true << "trusted"
                                     << "trusted"
                                     << "plain" << true << "Listen {web}\n"
                                     << "down"
                                     << database + service + portsOk +
                                            QStringList{"listening on http port {alt} (alt)....ok"} + web +
                                            QStringList{"listening on port {web}....fail",
                                                        QString(refused).replace("{port}", "{web}")};
    QTest::newRow("web server answers 503")
        << true << true << "trusted"
        << "trusted"
        << "plain" << true << "Listen {web}\n"
        << "plain 503"
        << database + service + portsOk + QStringList{"listening on http port {alt} (alt)....ok"} + web +
               QStringList{"listening on port {web}....fail",
                           "FATAL: Could not connect to the web server! HTTP status code = 503"};
    // Asked on loopback, a server that listens on one other address would seem down.
    QTest::newRow("web server on one address only")
        << true << true << "trusted"
        << "trusted"
        << "plain" << true << "Listen 127.0.0.2:{web}\n"
        << "plain on 127.0.0.2"
        << database + service + portsOk + QStringList{"listening on http port {alt} (alt)....ok"} + web +
               QStringList{"listening on port {web}....ok"};
    QTest::newRow("web server on one address only, down")
        << true << true << "trusted"
        << "trusted"
        << "plain" << true << "Listen 127.0.0.2:{web}\n"
        << "down"
        << database + service + portsOk + QStringList{"listening on http port {alt} (alt)....ok"} + web +
               QStringList{"listening on port {web}....fail",
                           "~Failed to connect to 127\\.0\\.0\\.2 port {web} .*: Couldn't connect to server"};
    // A null QString means that no configuration file is written, unlike an empty one. Whether
    // something listens on 8181 depends on the machine, so either result is accepted, and so is
    // whatever follows.
    QTest::newRow("no web server configuration: its default port")
        << true << true << "trusted"
        << "trusted"
        << "plain" << true << QString() << "plain"
        << database + service + portsOk + QStringList{"listening on http port {alt} (alt)....ok"} + web +
               QStringList{"~listening on port 8181\\.\\.\\.\\.(ok|fail)", "..."};
    // The message comes from the database client, so any text that is not empty will do. It has to
    // be the last line: a failed database ends the run before the service is looked at.
    QTest::newRow("database refuses") << false << true << "trusted"
                                      << "trusted"
                                      << "plain" << true << "Listen {web}\n"
                                      << "plain"
                                      << QStringList{"=========== checking firebird database server start ===========",
                                                     "service running....fail", "~.+"};
  }
  void TheReportTellsWhatRunsAndWhatNot() {
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    QFETCH(bool, databaseUp);
    QFETCH(bool, serviceRunning);
    QFETCH(QString, defaultPort);
    QFETCH(QString, internalPort);
    QFETCH(QString, altPort);
    QFETCH(bool, webServerRunning);
    QFETCH(QString, webConfig);
    QFETCH(QString, webPort);
    QFETCH(QStringList, expected);
    // The server objects live until the end of the test, so they answer during the run and their
    // recorded requests can be read afterwards.
    auto [https, httpsServer] = Endpoint(defaultPort);
    auto [internal, internalServer] = Endpoint(internalPort);
    auto [alt, altServer] = Endpoint(altPort);
    auto [webServer, webServerFake] = Endpoint(webPort);
    qputenv("KORVANE_INTERNAL_PORT", QByteArray::number(internal));
    // A file left by an earlier row would otherwise give the row without a configuration a port to
    // read.
    QFile::remove(WebConfig());
    if (!webConfig.isNull()) {
      // The inner scope closes the file, so its text is on disk before the dialog reads it.
      QFile f(WebConfig());
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QString(webConfig).replace("{web}", QString::number(webServer)).toUtf8());
    }
    WriteSettings(Database(databaseUp ? QString::fromStdString(fServer->Password) : "wrong") +
                  QStringLiteral("<httpServer port=\"%1\" altPort=\"%2\"/>").arg(https).arg(alt) +
                  QStringLiteral("<webServer configFile=\"%1\" processName=\"httpd\"/>").arg(WebConfig()));
    TVaskKestroSettingsHelper settings;
    TVaskKestroFormSysHealth dialog(settings, Options(serviceRunning, webServerRunning));
    dialog.show();
    dialog.findChild<QPushButton*>("btnStart")->click();

    // The ports are known only now, so the placeholders are filled in here, in patterns too. This
    // changes the row's fetched copy, not the table.
    for (QString& line : expected)
      line.replace("{default}", QString::number(https))
          .replace("{internal}", QString::number(internal))
          .replace("{alt}", QString::number(alt))
          .replace("{web}", QString::number(webServer));
    const QStringList report = Report(dialog);
    const QString mismatch = Mismatch(report, expected);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch + "\n" + report.join('\n')));
    // However the run ended, the window stays open for reading the report, and Exit can be used
    // again.
    QVERIFY(dialog.findChild<QPushButton*>("btnExit")->isEnabled());
    QVERIFY(dialog.isVisible());
    // The probes ask for what the Part's front end serves: "/user" of the service, "/" of the web server.
    for (TFakeHttpServer* s : {httpsServer.get(), internalServer.get(), altServer.get()})
      if (s != nullptr) QVERIFY(s->Requests.isEmpty() || s->Requests == QStringList{"GET /user"});
    if (webServerFake != nullptr)
      QVERIFY(webServerFake->Requests.isEmpty() || webServerFake->Requests == QStringList{"GET /"});
  }

  // Opening the window blocks in its own event loop until it closes. The timer is therefore set
  // before the action is triggered; it fires inside that loop, notes title and parent, and sends
  // Escape so that trigger() returns.
  void TheMainFormOpensItAsAWindowOfItsOwn() {
    WriteSettings("");
    TVaskKestroFormMain form;
    QString title;
    // Starts as the main form, so the comparison with null fails if the timer's code never got to
    // look at the window.
    QWidget* parent = &form;
    QTimer::singleShot(0, [&] {
      QWidget* window = QApplication::activeModalWidget();
      QVERIFY(window != nullptr);
      title = window->windowTitle();
      parent = window->parentWidget();
      QTest::keyClick(window, Qt::Key_Escape);
    });
    form.findChild<QAction*>("miSysHealth")->trigger();
    QCOMPARE(title, QString("Check system health"));
    QCOMPARE(parent, nullptr);
  }

  // While a probe waits, the window paints and shows the line it waits on; Exit, Esc and closing wait for the
  // end. Run again, the report starts afresh.
  void TheWindowStaysAliveWhileAProbeWaits() {
    // The service's port belongs to a server that never answers, so the first HTTPS probe hangs. A
    // timer set up before the click looks at the dialog during that wait, which works only if the
    // dialog keeps handling events.
    if (!fServer) QSKIP(testsupport::NoTestServerReason().c_str());
    TSilentServer silent;
    const quint16 port = silent.Port();
    WriteSettings(Database(QString::fromStdString(fServer->Password)) +
                  QStringLiteral("<httpServer port=\"%1\" altPort=\"%2\"/>").arg(port).arg(ClosedPort()));
    qputenv("KORVANE_INTERNAL_PORT", QByteArray::number(ClosedPort()));
    TVaskKestroSettingsHelper settings;
    TVaskKestroFormSysHealth dialog(settings, Options(true, true));
    dialog.show();
    auto* exit = dialog.findChild<QPushButton*>("btnExit");
    auto* start = dialog.findChild<QPushButton*>("btnStart");
    QStringList seenMidway;
    // Both start with the value that fails the test, so a callback that never ran cannot pass for
    // success.
    bool exitEnabledMidway = true, closedMidway = true;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
      // Until the probe has connected there is nothing to observe; the timer simply tries again 20
      // ms later.
      if (silent.Connections() == 0) return;
      // Stopped before events are processed, because otherwise the timer could fire again and
      // enter this code a second time.
      watch.stop();
      QApplication::processEvents();
      seenMidway = Report(dialog);
      // False only if both Exit and Start are disabled during the run.
      exitEnabledMidway = exit->isEnabled() || start->isEnabled();
      QTest::keyClick(&dialog, Qt::Key_Escape);
      dialog.close();
      closedMidway = !dialog.isVisible();
      // Ends the wait by dropping the connection; otherwise the probe would last until the 10
      // second limit. It comes last, since the checks above need the probe to be still waiting.
      silent.CloseAll();
    });
    watch.start(20);
    start->click();

    // The line is shown before its result is known. value() returns an empty string for an index
    // out of range, so an empty list fails the comparison instead of crashing.
    QCOMPARE(seenMidway.value(seenMidway.size() - 1),
             QStringLiteral("listening on https port %1 (default)....").arg(port));
    QVERIFY(!exitEnabledMidway);
    QVERIFY(!closedMidway);
    // Index 5 follows three database lines, the service heading and "service running". The result
    // has been added to the same line that stood open during the wait.
    QCOMPARE(Report(dialog).value(5), QStringLiteral("listening on https port %1 (default)....fail").arg(port));
    QVERIFY(exit->isEnabled());

    // The silent server is closed by now, so this run's probe is refused and does not hang, and no
    // timer is needed. A single service heading shows that the first report was cleared.
    start->click();
    QCOMPARE(Report(dialog).value(0), QString("=========== checking firebird database server start ==========="));
    QCOMPARE(Report(dialog).count("=========== checking korvane service ==========="), 1);
    // The same key that was ignored during the run closes the window once it is over.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included below it for the slots to be found and run.
QTEST_MAIN(SysHealthQTest)
#include "SysHealth.qtest.moc"
