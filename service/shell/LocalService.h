#pragma once

#include <functional>
#include <string>

enum class TEventType { etSuccess, etError };

// The service program as the system sees it: start and stop events around the object container, entries
// in the system log, and installation as a systemd unit.
class TKestroLocalService {
 public:
  static constexpr const char* ServiceName = "KestroLocalService";
  static constexpr const char* DisplayName = "Morvent Monitor Local Service";
  static constexpr const char* Description = "Morvent Monitor Service";
  static constexpr const char* Title = "Morvent Monitor Service";

  // Where event-log entries go: syslog with the service name as ident, errors also to standard error, unless
  // a test replaces it.
  using EventSink = std::function<void(TEventType type, int category, int eventId, const std::string& text)>;
  explicit TKestroLocalService(EventSink sink = {});

  void ServiceStart(bool& started);
  void ServiceStop(bool& stopped);
  void ServiceShutdown();

  // The unit file under root (default "/", or $KORVANE_SYSTEMD_ROOT): root/etc/systemd/system/<name>.service.
  static std::string UnitFilePath();
  // Writes / removes the unit file; false with a message on standard error when that fails.
  bool Install(const std::string& programPath) const;
  bool Uninstall() const;

 private:
  void StopContainer();
  void LogEvent(TEventType type, int eventId, const std::string& text) const;

  EventSink fSink;
};
