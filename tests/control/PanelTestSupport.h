#pragma once

// What the panel's tests share, with or without a window.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <initializer_list>
#include <string>
#include <vector>

#include "maintenance/PanelDatabase.h"
#include "vask/AppUtils.h"

// A port that refuses connections: bound, never listening, and held until the test ends, so that no other
// test running meanwhile can take it and answer.
inline quint16 ClosedPort() {
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    qFatal("no port to hold closed");
  held.push_back(fd);
  return ntohs(address.sin_port);
}

// A database server that hangs: a port on 127.0.0.1 that takes connections and never answers a byte.
class TMuteServer {
 public:
  TMuteServer() {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fListen, 16) != 0 || ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      qFatal("no port for a mute server");
    fPort = ntohs(address.sin_port);
  }
  ~TMuteServer() {
    for (int fd : fTaken) ::close(fd);
    ::close(fListen);
  }
  TMuteServer(const TMuteServer&) = delete;
  TMuteServer& operator=(const TMuteServer&) = delete;

  quint16 Port() const { return fPort; }
  // The database address that reaches it ("127.0.0.1/port").
  std::string Address() const { return "127.0.0.1/" + std::to_string(fPort); }
  // The connections made to it so far.
  size_t Taken() {
    for (int fd; (fd = ::accept(fListen, nullptr, nullptr)) >= 0;) fTaken.push_back(fd);
    return fTaken.size();
  }

 private:
  int fListen = -1;
  quint16 fPort = 0;
  std::vector<int> fTaken;
};

// True in a child that RunTestInChild started.
inline bool InTestChild() { return qEnvironmentVariableIsSet("KORVANE_TEST_CHILD"); }

// Runs one test function of this program again in a child process with the extra environment, so that a
// crash fails the calling test instead of ending the run. The child's exit code, or -1 when it did not exit
// (a signal); its output is logged when the code is not 0.
inline int RunTestInChild(const QString& function, const QProcessEnvironment& extra) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KORVANE_TEST_CHILD", "1");
  env.insert(extra);
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {function});
  if (!child.waitForFinished(240000)) child.kill(), child.waitForFinished();
  const int code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  if (code != 0) qWarning().noquote() << "child" << function << "ended with" << code << ":\n" << child.readAll();
  return code;
}

// Points the panel at a fresh data folder (as KORVANE_DATA) under data; returns the settings folder in it
// (with a trailing "/"), created.
inline QString UsePanelDataFolder(const QTemporaryDir& data) {
  qputenv("KORVANE_DATA", data.path().toUtf8());
  SetAppCompanyFolder("Morvent/");
  const QString folder = data.path() + "/Morvent/Korvane/";
  QDir().mkpath(folder);
  return folder;
}

// The first column of a query's first row on a connection of its own ("<no row>" when there is none).
inline std::string QueryValue(const TPanelConnectionParams& params, const std::string& sql) {
  TPanelConnection connection(params);
  connection.Connect();
  return connection.SelectFirstValue(sql).value_or("<no row>");
}

// Runs statements on a connection of their own, in one transaction.
inline void ExecStatements(const TPanelConnectionParams& params, std::initializer_list<std::string> statements) {
  TPanelConnection connection(params);
  connection.Connect();
  connection.StartTransaction();
  for (const auto& sql : statements) connection.ExecSQL(sql);
  connection.Commit();
}
