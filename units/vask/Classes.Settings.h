#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vask/DateTimeUtils.h"

class TIniXMLFile;

// The values of the shared settings file (Korvane.xml in the data folder) with their defaults. Read once at
// construction; the service writes back only the missing "debug" keys and the latest-backup time.
//
// Locking: values are set during construction, before any reader thread starts, and only read afterwards,
// except the Vintor alarm colours (re-read on request) and the latest-backup time (written by the backup
// thread); fLock, the object's one small lock, guards those two.
class TVaskKestroSettings {
 public:
  TVaskKestroSettings();
  virtual ~TVaskKestroSettings();
  TVaskKestroSettings(const TVaskKestroSettings&) = delete;
  TVaskKestroSettings& operator=(const TVaskKestroSettings&) = delete;

  virtual void Save();
  void ReloadControllerSettings();

  // The Firebird client library: libfbclient.so beside the program, else the settings file's "database"
  // "clientLibrary", else the system's libfbclient.
  static std::string FB_CLIENT_LIBRARY();
  // The service's internal HTTPS port: 64302, or KORVANE_INTERNAL_PORT where several services share a machine
  // (the tests); raises std::invalid_argument when that is no port.
  static std::uint16_t ServerInternalPort();

  static constexpr std::uint32_t NoColor = 536870911;
  static const std::vector<int>& DefaultVintorAlarmColors();

  bool SaveOnDestroy() const { return fSaveOnDestroy; }
  void SetSaveOnDestroy(bool v) { fSaveOnDestroy = v; }
  const std::string& SettingsFilePath() const { return fSettingsFilePath; }
  // The folder of the settings file, with a trailing "/".
  std::string SettingsFolder() const;

  std::uint16_t ServerDefaultPort() const { return fServerDefaultPort; }
  void SetServerDefaultPort(std::uint16_t v) { fServerDefaultPort = v; }
  std::uint16_t ServerSecondaryPort() const { return fServerSecondaryPort; }
  void SetServerSecondaryPort(std::uint16_t v) { fServerSecondaryPort = v; }
  // How much long work (reports, file exports, deletions with their readings) runs at once: httpServer\longWork,
  // or when it is 0 or missing half the cores, 2 to 8 (the embedded engine runs it on this machine's cores).
  unsigned LongWorkThreads() const;
  const std::string& DBServer() const { return fDBServer; }
  void SetDBServer(const std::string& v) { fDBServer = v; }
  const std::string& DBUser() const { return fDBUser; }
  void SetDBUser(const std::string& v) { fDBUser = v; }
  const std::string& DBPass() const { return fDBPass; }
  void SetDBPass(const std::string& v) { fDBPass = v; }
  const std::string& DBPath() const { return fDBPath; }
  void SetDBPath(const std::string& v) { fDBPath = v; }
  const std::string& DBBackupDirectory() const { return fDBBackupDirectory; }
  void SetDBBackupDirectory(const std::string& v) { fDBBackupDirectory = v; }
  std::uint8_t DBBackupDays() const { return fDBBackupDays; }
  void SetDBBackupDays(std::uint8_t v) { fDBBackupDays = v; }
  TDateTime DBBackupTime() const { return fDBBackupTime; }
  void SetDBBackupTime(TDateTime v) { fDBBackupTime = v; }
  TDateTime DBBackupLatest() const;
  // Stores the value and writes "database\backup" "latest" to the file at once.
  void SetDBBackupLatest(TDateTime value);
  bool CacheActive() const { return fCacheActive; }
  void SetCacheActive(bool v) { fCacheActive = v; }
  std::uint32_t CacheSize() const { return fCacheSize; }
  void SetCacheSize(std::uint32_t v) { fCacheSize = v; }
  int CacheQueryPoolSize() const { return fCacheQueryPoolSize; }
  void SetCacheQueryPoolSize(int v) { fCacheQueryPoolSize = v; }
  bool DataCollectorActive() const { return fDataCollectorActive; }
  void SetDataCollectorActive(bool v) { fDataCollectorActive = v; }
  bool UserModelContainsPermissions() const { return fUserModelContainsPermissions; }
  void SetUserModelContainsPermissions(bool v) { fUserModelContainsPermissions = v; }
  int ControllerCMDModelMaxAttempts() const { return fControllerCMDModelMaxAttempts; }
  void SetControllerCMDModelMaxAttempts(int v) { fControllerCMDModelMaxAttempts = v; }
  std::uint32_t ReportMaxQueryRowCount() const { return fReportMaxQueryRowCount; }
  void SetReportMaxQueryRowCount(std::uint32_t v) { fReportMaxQueryRowCount = v; }
  bool SimultaneousReports() const { return fSimultaneousReports; }
  void SetSimultaneousReports(bool v) { fSimultaneousReports = v; }
  const std::string& FileExportPath() const { return fFileExportPath; }
  void SetFileExportPath(const std::string& v) { fFileExportPath = v; }
  int FileExportsCleanInterval() const { return fFileExportsCleanInterval; }
  void SetFileExportsCleanInterval(int v) { fFileExportsCleanInterval = v; }
  bool DbgCollectBadStatusXMLs() const { return fDbgCollectBadStatusXMLs; }
  void SetDbgCollectBadStatusXMLs(bool v) { fDbgCollectBadStatusXMLs = v; }
  bool DbgLogControllerConnections() const { return fDbgLogControllerConnections; }
  void SetDbgLogControllerConnections(bool v) { fDbgLogControllerConnections = v; }
  bool DbgCollectControllerCSVs() const { return fDbgCollectControllerCSVs; }
  std::uint32_t DataCollectorTimeoutRead() const { return fDataCollectorTimeoutRead; }
  void SetDataCollectorTimeoutRead(std::uint32_t value);  // below 1000 gives 5000
  std::uint32_t DataCollectorTimeoutConn() const { return fDataCollectorTimeoutConn; }
  void SetDataCollectorTimeoutConn(std::uint32_t value);  // below 500 gives 500
  const std::string& DataCollectorBatchPath() const { return fDataCollectorBatchPath; }
  // Empty or not creatable: the settings folder + "queue/". Creates "done" and "bad" below it.
  void SetDataCollectorBatchPath(const std::string& value);
  // How large the readings' spool files may grow together, in MB ("dataCollector\spool", "maxSizeMB"): 6 GB
  // by default, about an hour of 1,000 devices of 28 readings polled each second. At least 1.
  std::uint32_t DataCollectorSpoolMaxMB() const { return fDataCollectorSpoolMaxMB; }
  void SetDataCollectorSpoolMaxMB(std::uint32_t value) { fDataCollectorSpoolMaxMB = value < 1 ? 1 : value; }
  // A copy, so a reload on another thread never shows a partly filled list.
  std::vector<int> VintorAlarmColors() const;
  void SetVintorAlarmColors(std::vector<int> colors);

  // Certificate files, relative to the program's folder.
  static constexpr const char* SSLKeyFile = "cert/key.pem";
  static constexpr const char* SSLRootCertFile = "cert/cert.pem";
  static constexpr const char* SSLCertFile = "cert/server.pem";
  static constexpr const char* SSLCertPassword = "Hq3vTn8kYs2R";

 protected:
  // Reads the given file instead of the data folder's (the control panel and tests).
  explicit TVaskKestroSettings(std::string settingsFilePath);
  virtual std::string GetSettingsFilePath() const;
  virtual void Load();
  // Writes every key that Save stores into ini, which Save then stores as the file.
  void WriteValues(TIniXMLFile& ini) const;

 private:
  std::string fSettingsFilePath;
  bool fSaveOnDestroy = true;
  std::uint16_t fServerDefaultPort = 8266;
  std::uint16_t fServerSecondaryPort = 8267;
  unsigned fLongWorkThreads = 0;  // 0: the machine's default
  std::string fDBServer = "127.0.0.1";
  std::string fDBUser = "sysdba";
  std::string fDBPass = "quillbrox";
  std::string fDBPath;
  std::string fDBBackupDirectory;
  std::uint8_t fDBBackupDays = 127;
  TDateTime fDBBackupTime = 0;
  TDateTime fDBBackupLatest = 0;  // guarded by fLock
  bool fCacheActive = false;
  std::uint32_t fCacheSize = 5;
  int fCacheQueryPoolSize = 20;
  bool fDataCollectorActive = true;
  bool fUserModelContainsPermissions = false;
  int fControllerCMDModelMaxAttempts = 5;
  std::uint32_t fReportMaxQueryRowCount = 2500;
  bool fSimultaneousReports = false;
  std::string fFileExportPath;
  int fFileExportsCleanInterval = 86400;
  bool fDbgCollectBadStatusXMLs = false;
  bool fDbgLogControllerConnections = false;
  bool fDbgCollectControllerCSVs = false;
  std::uint32_t fDataCollectorTimeoutRead = 5000;
  std::uint32_t fDataCollectorTimeoutConn = 500;
  std::string fDataCollectorBatchPath;
  std::uint32_t fDataCollectorSpoolMaxMB = 6144;
  std::vector<int> fVintorAlarmColors;  // guarded by fLock

  mutable std::mutex fLock;
};
