/*
 * Lets one process per instance name run and brings its window back when another is started.
 * CheckPrevInstance decides by the lock file; the local socket merely carries the restore message
 * to the process that holds the lock. Lock, server and handler live in one static TGuard, which
 * ReleasePrevInstance empties.
 */
#include "SingleInstance.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMainWindow>
#include <QStandardPaths>

#include <memory>

namespace {

struct TGuard {
  std::function<void()> onInstanceRestore;
  std::unique_ptr<QLockFile> lock;
  std::unique_ptr<QLocalServer> server;
};

TGuard& Guard() {
  // Created on first use, so the handler may be set before or after CheckPrevInstance.
  static TGuard guard;
  return guard;
}

// The instance name may hold any character a file name may: the files are named by its digest.
QString GuardPath(const QString& name, const char* suffix) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  // Sixteen hex digits also keep the socket path short, as Unix limits its length to about a
  // hundred bytes.
  const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
  return folder + "/korvane-control-" + QString::fromLatin1(digest) + suffix;
}

constexpr char RestoreMessage[] = "restore\n";

}  // namespace

void SetOnInstanceRestore(std::function<void()> handler) { Guard().onInstanceRestore = std::move(handler); }

bool CheckPrevInstance(const QString& name) {
  TGuard& g = Guard();
  const QString socketPath = GuardPath(name, ".sock");
  auto lock = std::make_unique<QLockFile>(GuardPath(name, ".lock"));
  lock->setStaleLockTime(0);  // only a lock whose process is gone is stale
  if (!lock->tryLock(0)) {
    // Any other error, such as a folder that cannot be written, does not show that another
    // instance runs, so nobody is signalled.
    if (lock->error() != QLockFile::LockFailedError) return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // The waits do the socket's work without an event loop, for up to two seconds each. The result
    // is false even if nobody answers.
    if (socket.waitForConnected(2000)) {
      socket.write(RestoreMessage);
      socket.waitForBytesWritten(2000);
      socket.disconnectFromServer();
    }
    return false;
  }
  // A socket file left by a panel that crashed would make listen() fail: the lock says nobody serves it.
  QLocalServer::removeServer(socketPath);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socketPath)) return false;
  QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [s = server.get()] {
    while (QLocalSocket* client = s->nextPendingConnection()) {
      auto check = [client] {
        if (!client->readAll().contains("restore")) return;
        if (Guard().onInstanceRestore) Guard().onInstanceRestore();
      };
      QObject::connect(client, &QLocalSocket::readyRead, client, check);
      QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      // The message may have arrived before readyRead was connected, and no further signal would
      // announce it.
      if (client->bytesAvailable() > 0) check();
    }
  });
  // Stored last: if listen fails above, the local lock is released on return. Moving the pointers
  // leaves the server's address, captured by the lambda, unchanged.
  g.lock = std::move(lock);
  g.server = std::move(server);
  return true;
}

void RestoreMainForm() {
  QMainWindow* main = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if ((main = qobject_cast<QMainWindow*>(w)) != nullptr) break;
  if (main == nullptr) return;
  if (main->isMinimized() || main->isHidden()) main->showNormal();
  main->raise();
  main->activateWindow();
  QApplication::alert(main, 1000);
}

void ReleasePrevInstance() {
  TGuard& g = Guard();
  // The server goes before the lock. The other way round, a new start could get the lock and
  // listen while the old server is still closing its socket.
  g.server.reset();
  g.lock.reset();
  g.onInstanceRestore = nullptr;
}
