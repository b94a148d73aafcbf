// The panel's requests to the service and the web server on this machine, with a proxy named in the
// environment that nothing listens on: each request still reaches its server on loopback.
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "FakeHttpServer.h"
#include "HttpClient.h"
#include "maintenance/PanelHttp.h"
#include "vask/Classes.Settings.h"

namespace {

using TCall = std::function<void(const std::string& scheme, quint16 port, const std::string& caFile)>;

// Port 9 (discard) on loopback: nothing listens there, so a request sent through it fails at once.
constexpr const char* DeadProxy = "http://127.0.0.1:9";
// Names a proxy for both the http and the https row of the table, and the all_proxy pair covers
// either scheme, so no row can pass for want of a variable that applies to it.
const char* const ProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

}  // namespace

// QTest keeps table cells by metatype, so addColumn and QFETCH need TCall declared. The macro must
// stand at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(TCall)

class PanelHttpQTest : public QObject {
  Q_OBJECT
 private:
  // Lives as long as the test object, so the certificate paths stay valid for each row's server
  // and client.
  QTemporaryDir fCerts;

 private slots:
  void initTestCase() {
    QVERIFY(fCerts.isValid());
    testsupport::MakeTestCertificates(fCerts.path().toStdString(), TVaskKestroSettings::SSLCertPassword);
    for (const char* name : ProxyVariables) qputenv(name, DeadProxy);
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
  }

  // QTest calls this first, then runs the test function once per row: whether the server speaks
  // TLS, the request line it must receive, and the call that sends it.
  void NoRequestGoesThroughAProxy_data() {
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("request");
    QTest::addColumn<TCall>("call");
    // Copied into each call by [=], because the calls run after this function has returned and a
    // reference would dangle.
    const auto url = [](const std::string& scheme, quint16 port, const char* path) {
      return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    };
    QTest::newRow("service command") << true << "TRACE /reboot"
                                     << TCall([=](const std::string& scheme, quint16 port, const std::string&) {
                                          HttpTraceServiceCommand(url(scheme, port, "/reboot"));
                                        });
    QTest::newRow("data log to the service")
        << true << "POST /a1b2" << TCall([=](const std::string& scheme, quint16 port, const std::string&) {
             HttpPostToService(url(scheme, port, "/a1b2"), "1;2;EOF");
           });
    QTest::newRow("health check of an https port")
        << true << "GET /user" << TCall([=](const std::string& scheme, quint16 port, const std::string& caFile) {
             // Any other status becomes an exception, so that it reaches the test through the same
             // error text as a failed connection.
             if (HttpGetStatus(url(scheme, port, "/user"), caFile, 10) != 200) throw std::runtime_error("status");
           });
    QTest::newRow("health check of a plain port")
        << false << "GET /user" << TCall([=](const std::string& scheme, quint16 port, const std::string& caFile) {
             if (HttpGetStatus(url(scheme, port, "/user"), caFile, 10) != 200) throw std::runtime_error("status");
           });
  }
  void NoRequestGoesThroughAProxy() {
    QFETCH(bool, tls);
    QFETCH(QString, request);
    QFETCH(TCall, call);
    TFakeHttpServer server(tls ? fCerts.path() : QString(), TVaskKestroSettings::SSLCertPassword);
    QVERIFY(server.Port() != 0);
    const std::string caFile = (fCerts.path() + "/cert.pem").toStdString();
    const std::string scheme = tls ? "https" : "http";
    const quint16 port = server.Port();
    // The call blocks; the fake server answers on this thread's event loop.
    std::atomic<bool> done{false};
    // Needs no lock: the caller writes it before setting done, and it is read only after join.
    std::string error;
    std::thread caller([&] {
      try {
        call(scheme, port, caFile);
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the whole process, so its text is
        // carried over to the test thread.
        error = e.what();
      }
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    caller.join();
    QVERIFY2(error.empty(), error.c_str());
    // Compares the whole list, so a repeated or additional request fails as well as a missing one.
    QCOMPARE(server.Requests, QStringList{request});
  }
};

QTEST_GUILESS_MAIN(PanelHttpQTest)
#include "PanelHttp.qtest.moc"
