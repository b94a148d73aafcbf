/*
 * Wraps the static object container in start, stop and shutdown calls, logging each result, and
 * writes or deletes the systemd unit. A start that throws a std::exception is logged and handed
 * back as false through the reference argument. Stop and shutdown share one teardown. Install and
 * Uninstall touch neither container nor log, and agree on the file because both ask UnitFilePath.
 */
#include "shell/LocalService.h"

#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "shell/Classes.DIContainer.h"

namespace fs = std::filesystem;

TKestroLocalService::TKestroLocalService(EventSink sink) : fSink(std::move(sink)) {}

void TKestroLocalService::LogEvent(TEventType type, int eventId, const std::string& text) const {
  if (fSink) {
    fSink(type, 0, eventId, text);
    return;
  }
  // Also where whoever started the program sees it: the system log may be kept elsewhere, or not at all.
  if (type == TEventType::etError) std::cerr << text << std::endl;
  openlog(ServiceName, LOG_PID, LOG_DAEMON);
  // The text goes in as an argument, so a percent sign in an exception message is not read as a
  // format directive.
  syslog(type == TEventType::etError ? LOG_ERR : LOG_INFO, "%s", text.c_str());
  closelog();
}

void TKestroLocalService::ServiceStart(bool& started) {
  try {
    TVaskKestroDIContainer::Initialize();
    LogEvent(TEventType::etSuccess, 1, "Morvent Monitor Service is started successfully");
    started = true;
  } catch (const std::exception& e) {
    LogEvent(TEventType::etError, 2, std::string("Error starting Morvent Monitor Service: ") + e.what());
    started = false;
  }
}

void TKestroLocalService::ServiceStop(bool& stopped) {
  StopContainer();
  stopped = true;
}

void TKestroLocalService::ServiceShutdown() { StopContainer(); }

void TKestroLocalService::StopContainer() {
  TVaskKestroDIContainer::BlockReboots();
  TVaskKestroDIContainer::Uninitialize();
  LogEvent(TEventType::etSuccess, 3, "Morvent Monitor Service is stopped successfully");
}

std::string TKestroLocalService::UnitFilePath() {
  const char* root = std::getenv("KORVANE_SYSTEMD_ROOT");
  // An empty variable counts as unset. The right-hand part stays relative, since joining an
  // absolute path would discard the root.
  return (fs::path(root != nullptr && *root != '\0' ? root : "/") / "etc/systemd/system" /
          (std::string(ServiceName) + ".service"))
      .string();
}

bool TKestroLocalService::Install(const std::string& programPath) const {
  const fs::path unit = UnitFilePath();
  std::error_code ec;
  // The error is dropped here: without the folder the stream fails to open, and the test after
  // close reports it.
  fs::create_directories(unit.parent_path(), ec);
  std::ofstream out(unit, std::ios::trunc);
  // Debian's Firebird server unit; the service also runs when it is absent (embedded database).
  out << "# " << DisplayName << "\n"
      << "[Unit]\n"
      << "Description=" << Description << "\n"
      << "After=network-online.target firebird3.0.service\n"
      << "Wants=network-online.target firebird3.0.service\n\n"
      << "[Service]\n"
      << "Type=simple\n"
      << "ExecStart=" << programPath << "\n"
      << "Restart=on-failure\n"
      << "TimeoutStartSec=5\n"
      // Beyond the service's own bound for its end, so that systemd never kills a stop that keeps to it.
      << "TimeoutStopSec=" << TVaskKestroDIContainer::StopBound.count() + 5 << "\n\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
  // Closing flushes the buffer, so a late write failure such as a full disk shows in the test
  // below.
  out.close();
  if (!out) {
    std::cerr << "Cannot write " << unit.string() << "\n";
    return false;
  }
  return true;
}

bool TKestroLocalService::Uninstall() const {
  std::error_code ec;
  // A file that is already gone sets no error, so uninstalling twice succeeds.
  fs::remove(UnitFilePath(), ec);
  if (ec) {
    std::cerr << "Cannot remove " << UnitFilePath() << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}
