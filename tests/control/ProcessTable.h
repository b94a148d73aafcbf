#pragma once

// A process table of fixtures, laid out as /proc is, for the health check's look at what runs.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// A process of the fixture table: its comm file and its command line (words separated by "\0").
inline void AddProcess(const QString& root, int pid, const QByteArray& comm, const QByteArray& cmdline) {
  const QString dir = QStringLiteral("%1/%2").arg(root).arg(pid);
  QDir().mkpath(dir);
  QFile c(dir + "/comm");
  if (c.open(QIODevice::WriteOnly)) c.write(comm + "\n");
  QFile l(dir + "/cmdline");
  if (l.open(QIODevice::WriteOnly)) l.write(cmdline);
}

// The machine's usual processes, with the service (pid 77) and the web server (pid 90) when asked; made once per
// combination under folder.
inline QString FixtureProcessTable(const QString& folder, bool service, bool webServer) {
  const QString root = folder + QStringLiteral("/proc-%1%2").arg(service).arg(webServer);
  if (QDir(root).exists()) return root;
  QDir().mkpath(root + "/self");
  AddProcess(root, 1, "systemd", QByteArray("/sbin/init\0splash\0", 18));
  AddProcess(root, 40, "KorvaneControl", QByteArray("/opt/korvane/KorvaneControl\0", 28));
  if (service) AddProcess(root, 77, "Korvane", QByteArray("/opt/korvane/Korvane\0nossl\0", 27));
  if (webServer) AddProcess(root, 90, "httpd", QByteArray("/usr/sbin/httpd\0-DFOREGROUND\0", 29));
  return root;
}
