/*
 * Gathers each connection's bytes until one whole request is there, records it, answers and hangs
 * up. The constructor puts a plain or a TLS server behind the same base pointer, so accepting and
 * parsing are shared. Status and Body are read only when an answer is written, so a test can
 * change them between requests.
 */
#pragma once

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

// A one-answer HTTP(S) server on loopback, served by the thread's event loop (the panel's waits run one): each
// request is recorded by its request line ("TRACE /reboot") and its body (by Content-Length), and answered
// with Status and Body, then closed.
class TFakeHttpServer : public QObject {
 public:
  // certFolder: where MakeTestCertificates left key.pem and server.pem; empty for plain HTTP.
  explicit TFakeHttpServer(const QString& certFolder = {}, const QString& keyPassword = {},
                           const QHostAddress& address = QHostAddress::LocalHost) {
    if (certFolder.isEmpty()) {
      fServer = std::make_unique<QTcpServer>();
    } else {
      auto tls = std::make_unique<QSslServer>();
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      QFile key(certFolder + "/key.pem"), cert(certFolder + "/server.pem");
      key.open(QIODevice::ReadOnly);
      cert.open(QIODevice::ReadOnly);
      config.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, keyPassword.toUtf8()));
      config.setLocalCertificate(QSslCertificate(cert.readAll()));
      config.setPeerVerifyMode(QSslSocket::VerifyNone);
      tls->setSslConfiguration(config);
      fServer = std::move(tls);
    }
    // With TLS a socket joins the queue only after its handshake; this signal comes once it is
    // there to fetch.
    connect(fServer.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { Accept(); });
    // Port 0 lets the system pick a free port, which Port() reads back.
    fServer->listen(address, 0);
  }
  quint16 Port() const { return fServer->serverPort(); }

  int Status = 200;
  QByteArray Body = "{}";
  QStringList Requests;
  QList<QByteArray> RequestBodies;

 private:
  void Accept() {
    while (QTcpSocket* socket = fServer->nextPendingConnection()) {
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        // A request may arrive in pieces, so bytes add up per socket and parsing restarts from the
        // front.
        fPending[socket] += socket->readAll();
        const QByteArray& data = fPending[socket];
        const qsizetype headerEnd = data.indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        const QByteArray header = data.left(headerEnd).toLower();
        const qsizetype length = header.indexOf("\r\ncontent-length:");
        // 17 is the length of the searched text. With the match at 16 and the next line break at
        // 36, 3 characters remain, " 12", giving 12; no such header means no body.
        const qsizetype bodySize =
            length < 0
                ? 0
                : header.mid(length + 17, header.indexOf("\r\n", length + 2) - length - 17).trimmed().toLongLong();
        if (data.size() < headerEnd + 4 + bodySize) return;
        Requests << QString::fromLatin1(data.left(data.indexOf("\r\n"))).section(' ', 0, 1);
        RequestBodies << data.mid(headerEnd + 4, bodySize);
        // data refers into this entry, so it goes only after both records are taken.
        fPending.remove(socket);
        socket->write("HTTP/1.1 " + QByteArray::number(Status) + " Fake\r\nContent-Length: " +
                      QByteArray::number(Body.size()) + "\r\nConnection: close\r\n\r\n" + Body);
        // Pending output is still sent before the connection closes, which then frees the socket.
        socket->disconnectFromHost();
      });
    }
  }

  std::unique_ptr<QTcpServer> fServer;
  QHash<QTcpSocket*, QByteArray> fPending;
};
