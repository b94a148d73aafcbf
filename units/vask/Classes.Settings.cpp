/*
 * Fills the program's settings from an XML file addressed by section and key, holds them in memory
 * and writes them back. Construction makes a missing folder and runs Load, which bounds several
 * values and ends with ReloadControllerSettings; that one can be called again later to refresh the
 * alarm colours alone. Save goes through WriteValues, whose section and key names have to match
 * those in Load. Each access opens its own TIniXMLFile with saving on free turned off, so changes
 * reach the disk only through UpdateFile or SaveToFile.
 */
#include "vask/Classes.Settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

#include "vask/AppUtils.h"
#include "vask/Logger.h"
#include "vask/TextUtils.h"
#include "vask/XMLUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DebugSection = "debug";
// The position in this list ties a key to its field: debugFields in Load and debugValues in
// WriteValues follow the same order, so a key added or moved here has to be added or moved in
// both.
constexpr const char* DebugKeys[] = {"collectBadStatusXMLs", "logControllerConnections", "collectControllerCSVs"};
constexpr const char* ColorsSection = "controllers\\Vintor\\alarms\\colors";

// An empty string stays empty, since a slash would turn "no folder" into the root folder.
std::string WithTrailingSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

std::string DefaultSettingsFilePath() { return GetAppDataFolder(AppName()) + AppName() + ".xml"; }

// A whole number of the file for a field narrower than the file's 32 bits (a port, the backup days): a value
// beyond T's range is taken to the nearer bound, and said in the log, instead of wrapping round, so
// altPort="99999" never becomes some other port. (The 32-bit fields keep the integer's bit pattern, as they
// are written.)
template <class T>
T ReadBounded(const TIniXMLFile& ini, const std::string& section, const std::string& key, T def) {
  const std::int64_t value = ini.ReadInteger(section, key, static_cast<std::int32_t>(def));
  constexpr std::int64_t low = std::numeric_limits<T>::min();
  constexpr std::int64_t high = std::numeric_limits<T>::max();
  if (value >= low && value <= high) return static_cast<T>(value);
  // With an 8-bit T, 300 gives 255 and -4 gives 0.
  const T bound = static_cast<T>(value < low ? low : high);
  TLogObject::Instance().AddEvent("Settings: " + section + "\\" + key + " = " + std::to_string(value) +
                                      " is out of range, " + std::to_string(bound) + " is used",
                                  llWarning);
  return bound;
}

}  // namespace

// The index is the state number, and the length of this list decides how many keys
// ReloadControllerSettings looks up, here state0 to state6.
const std::vector<int>& TVaskKestroSettings::DefaultVintorAlarmColors() {
  static const std::vector<int> defaults = {7895356, 6527786, static_cast<int>(NoColor), 4967099, 3130871,
                                            3104458, 5130159};
  return defaults;
}

TVaskKestroSettings::TVaskKestroSettings() : TVaskKestroSettings(DefaultSettingsFilePath()) {}

// Load runs while the object is still being built, so a derived class's override of it is not
// reached from here.
TVaskKestroSettings::TVaskKestroSettings(std::string settingsFilePath)
    : fSettingsFilePath(std::move(settingsFilePath)) {
  std::error_code ec;
  if (!fs::exists(fSettingsFilePath, ec)) fs::create_directories(fs::path(fSettingsFilePath).parent_path());
  Load();
}

// Save can throw, and an exception leaving a destructor would end the program, so it is logged
// instead. The call reaches this class's Save, not an override, because the derived part is
// already gone.
TVaskKestroSettings::~TVaskKestroSettings() {
  if (fSaveOnDestroy) {
    try {
      Save();
    } catch (const std::exception& e) {
      TLogObject::Instance().AddEvent(std::string("Settings: ") + e.what(), llError);
    }
  }
}

std::string TVaskKestroSettings::GetSettingsFilePath() const { return fSettingsFilePath; }

std::string TVaskKestroSettings::SettingsFolder() const {
  return WithTrailingSlash(fs::path(fSettingsFilePath).parent_path().string());
}

void TVaskKestroSettings::Load() {
  TIniXMLFile ini(fSettingsFilePath);
  // The write-back below is flushed once, here, so that a folder the service may not write to is reported
  // without stopping the start: the values themselves were read.
  ini.SetSaveOnFree(false);

  bool* debugFields[] = {&fDbgCollectBadStatusXMLs, &fDbgLogControllerConnections, &fDbgCollectControllerCSVs};
  for (size_t i = 0; i < std::size(DebugKeys); ++i) {
    *debugFields[i] = ini.ReadBool(DebugSection, DebugKeys[i], false);
    // A missing switch was read as false just above; writing that false lets the file list all
    // three keys.
    if (!ini.ValueExists(DebugSection, DebugKeys[i])) ini.WriteBool(DebugSection, DebugKeys[i], false);
  }
  try {
    ini.UpdateFile();
  } catch (const std::exception& e) {
    TLogObject::Instance().AddEvent(std::string("Settings: ") + e.what(), llError);
  }

  const std::string folder = SettingsFolder();
  fServerDefaultPort = ReadBounded<std::uint16_t>(ini, "httpServer", "port", 8266);
  fServerSecondaryPort = ReadBounded<std::uint16_t>(ini, "httpServer", "altPort", 8267);
  // 0 means that LongWorkThreads picks the number itself; -3 also becomes 0, and 200 becomes 64.
  fLongWorkThreads = static_cast<unsigned>(std::clamp(ini.ReadInteger("httpServer", "longWork", 0), 0, 64));
  fDBServer = ini.ReadString("database", "address", "127.0.0.1");
  fDBUser = ini.ReadString("database", "user", "sysdba");
  fDBPass = ini.ReadString("database", "pass", "quillbrox");
  fDBPath = ini.ReadString("database", "path", "");
  fDBBackupDirectory = ini.ReadString("database\\backup", "path", folder);
  fDBBackupDays = ReadBounded<std::uint8_t>(ini, "database\\backup", "days", 127);
  fDBBackupTime = ini.ReadDateTime("database\\backup", "time", EncodeTime(0, 5, 0, 0));
  {
    // The lock is confined to this block: ReloadControllerSettings, called at the end of Load,
    // takes the same non-recursive mutex, and holding it until then would block the thread on
    // itself.
    std::lock_guard lock(fLock);
    fDBBackupLatest = ini.ReadDateTime("database\\backup", "latest", 0);
  }
  fCacheActive = ini.ReadBool("caching", "active", false);
  fCacheSize = static_cast<std::uint32_t>(ini.ReadInteger("caching", "size", 5));
  fCacheQueryPoolSize = ini.ReadInteger("caching", "queryPoolSize", 20);
  fDataCollectorActive = ini.ReadBool("dataCollector", "active", true);
  SetDataCollectorTimeoutRead(static_cast<std::uint32_t>(ini.ReadInteger("dataCollector\\timeouts", "read", 5000)));
  SetDataCollectorTimeoutConn(static_cast<std::uint32_t>(ini.ReadInteger("dataCollector\\timeouts", "connect", 500)));
  SetDataCollectorBatchPath(ini.ReadString("dataCollector\\batchQueue", "path", ""));
  // A negative value is cut off before the cast, which would turn -5 into more than four billion;
  // the setter then raises 0 to its minimum of 1.
  SetDataCollectorSpoolMaxMB(static_cast<std::uint32_t>(
      std::max<std::int32_t>(0, ini.ReadInteger("dataCollector\\spool", "maxSizeMB", 6144))));
  fUserModelContainsPermissions = ini.ReadBool("models\\user", "containsPermissions", false);
  fControllerCMDModelMaxAttempts = ini.ReadInteger("models\\controllerCMD", "maxAttempts", 5);
  fReportMaxQueryRowCount = static_cast<std::uint32_t>(ini.ReadInteger("report", "maxQueryRowCount", 2500));
  fSimultaneousReports = ini.ReadBool("report", "simultaneous", false);
  fFileExportPath = ini.ReadString("report", "fileExportPath", folder);
  fFileExportsCleanInterval = ini.ReadInteger("report", "fileExportCleanInterval", 86400);

  ReloadControllerSettings();
}

void TVaskKestroSettings::ReloadControllerSettings() {
  TIniXMLFile ini(fSettingsFilePath);
  ini.SetSaveOnFree(false);
  // Filled apart from the member and outside the lock, so readers wait only for the final move,
  // and an exception while reading leaves the former list in place.
  std::vector<int> colors;
  const auto& defaults = DefaultVintorAlarmColors();
  for (size_t state = 0; state < defaults.size(); ++state) {
    const std::string key = "state" + std::to_string(state);
    colors.push_back(ini.ValueExists(ColorsSection, key) ? ini.ReadInteger(ColorsSection, key, defaults[state])
                                                         : defaults[state]);
  }
  std::lock_guard lock(fLock);
  fVintorAlarmColors = std::move(colors);
}

// Starts from the file as it stands and lays the values over it, so keys that WriteValues does not
// set, such as clientLibrary in the database section, are kept.
void TVaskKestroSettings::Save() {
  TIniXMLFile ini(fSettingsFilePath);
  ini.SetSaveOnFree(false);
  WriteValues(ini);
  ini.SaveToFile(fSettingsFilePath);
}

// Must be called without fLock held, because DBBackupLatest and VintorAlarmColors each take it.
void TVaskKestroSettings::WriteValues(TIniXMLFile& ini) const {
  ini.WriteInteger("httpServer", "port", fServerDefaultPort);
  ini.WriteInteger("httpServer", "altPort", fServerSecondaryPort);
  // Only a size chosen by hand is written: the default follows the machine.
  if (fLongWorkThreads > 0) ini.WriteInteger("httpServer", "longWork", static_cast<std::int32_t>(fLongWorkThreads));
  ini.WriteString("database", "address", fDBServer);
  ini.WriteString("database", "user", fDBUser);
  ini.WriteString("database", "pass", fDBPass);
  ini.WriteString("database", "path", fDBPath);
  ini.WriteString("database\\backup", "path", fDBBackupDirectory);
  ini.WriteInteger("database\\backup", "days", fDBBackupDays);
  ini.WriteDateTime("database\\backup", "time", fDBBackupTime);
  ini.WriteDateTime("database\\backup", "latest", DBBackupLatest());
  ini.WriteBool("caching", "active", fCacheActive);
  ini.WriteInteger("caching", "size", static_cast<std::int32_t>(fCacheSize));
  ini.WriteInteger("caching", "queryPoolSize", fCacheQueryPoolSize);
  ini.WriteBool("dataCollector", "active", fDataCollectorActive);
  ini.WriteInteger("dataCollector\\timeouts", "read", static_cast<std::int32_t>(fDataCollectorTimeoutRead));
  ini.WriteInteger("dataCollector\\timeouts", "connect", static_cast<std::int32_t>(fDataCollectorTimeoutConn));
  ini.WriteString("dataCollector\\batchQueue", "path", fDataCollectorBatchPath);
  ini.WriteInteger("dataCollector\\spool", "maxSizeMB", static_cast<std::int32_t>(fDataCollectorSpoolMaxMB));
  ini.WriteBool("models\\user", "containsPermissions", fUserModelContainsPermissions);
  ini.WriteInteger("models\\controllerCMD", "maxAttempts", fControllerCMDModelMaxAttempts);
  ini.WriteInteger("report", "maxQueryRowCount", static_cast<std::int32_t>(fReportMaxQueryRowCount));
  ini.WriteBool("report", "simultaneous", fSimultaneousReports);
  ini.WriteString("report", "fileExportPath", fFileExportPath);
  ini.WriteInteger("report", "fileExportCleanInterval", fFileExportsCleanInterval);
  bool debugValues[] = {fDbgCollectBadStatusXMLs, fDbgLogControllerConnections, fDbgCollectControllerCSVs};
  for (size_t i = 0; i < std::size(DebugKeys); ++i) ini.WriteBool(DebugSection, DebugKeys[i], debugValues[i]);
  // A list longer than the defaults is written whole, but ReloadControllerSettings reads back only
  // as many states as DefaultVintorAlarmColors has.
  const auto colors = VintorAlarmColors();
  for (size_t i = 0; i < colors.size(); ++i) ini.WriteInteger(ColorsSection, "state" + std::to_string(i), colors[i]);
}

TDateTime TVaskKestroSettings::DBBackupLatest() const {
  std::lock_guard lock(fLock);
  return fDBBackupLatest;
}

// The lock is released before the file is touched, so readers do not wait for the disk. If the
// write throws, the value in memory has already changed. Opening the file afresh sets this one key
// and keeps edits made to the others since the start.
void TVaskKestroSettings::SetDBBackupLatest(TDateTime value) {
  {
    std::lock_guard lock(fLock);
    fDBBackupLatest = value;
  }
  TIniXMLFile ini(fSettingsFilePath);
  ini.SetSaveOnFree(false);
  ini.WriteDateTime("database\\backup", "latest", value);
  ini.UpdateFile();
}

// hardware_concurrency may return 0 when the count is unknown, and the lower bound then gives 2.
// Otherwise 4 cores give 2, 12 give 6 and 32 give 8.
unsigned TVaskKestroSettings::LongWorkThreads() const {
  if (fLongWorkThreads > 0) return fLongWorkThreads;
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
}

// Too small a value falls back to the default, not to the limit: 999 becomes 5000, while 1000 is
// kept.
void TVaskKestroSettings::SetDataCollectorTimeoutRead(std::uint32_t value) {
  fDataCollectorTimeoutRead = value < 1000 ? 5000 : value;
}

void TVaskKestroSettings::SetDataCollectorTimeoutConn(std::uint32_t value) {
  fDataCollectorTimeoutConn = value < 500 ? 500 : value;
}

void TVaskKestroSettings::SetDataCollectorBatchPath(const std::string& value) {
  std::string path;
  if (!value.empty()) {
    std::error_code ec;
    // Errors are collected in ec rather than thrown, so a path that cannot be created, or that
    // names a plain file, leads to the fallback below.
    fs::create_directories(value, ec);
    if (!ec && fs::is_directory(value, ec)) path = WithTrailingSlash(value);
  }
  if (path.empty()) {
    path = SettingsFolder() + "queue/";
    // The fallback has no further substitute, so from here on a failure throws. The member is
    // assigned last and keeps its former value in that case.
    fs::create_directories(path);
  }
  fs::create_directories(path + "done");
  fs::create_directories(path + "bad");
  fDataCollectorBatchPath = path;
}

std::vector<int> TVaskKestroSettings::VintorAlarmColors() const {
  std::lock_guard lock(fLock);
  return fVintorAlarmColors;
}

void TVaskKestroSettings::SetVintorAlarmColors(std::vector<int> colors) {
  std::lock_guard lock(fLock);
  fVintorAlarmColors = std::move(colors);
}

std::uint16_t TVaskKestroSettings::ServerInternalPort() {
  const char* env = std::getenv("KORVANE_INTERNAL_PORT");
  if (env == nullptr || *env == '\0') return 64302;
  const auto port = ParseInt32(env);
  // A value that is set but unusable, such as 70000, raises an error instead of quietly giving
  // 64302. 0 is accepted.
  if (!port || *port < 0 || *port > 65535)
    throw std::invalid_argument(std::string("KORVANE_INTERNAL_PORT is no port: ") + env);
  return static_cast<std::uint16_t>(*port);
}

// Needs no settings object, and therefore reads the default settings file even when an object was
// built for another path.
std::string TVaskKestroSettings::FB_CLIENT_LIBRARY() {
  // A client library shipped beside the program wins over everything else.
  const std::string beside = AppPath() + "libfbclient.so";
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  try {
    TIniXMLFile ini(DefaultSettingsFilePath());
    ini.SetSaveOnFree(false);
    const std::string library = ini.ReadString("database", "clientLibrary", "");
    if (!library.empty()) return library;
  } catch (...) {
    // An unreadable settings file leaves the system's library, as a missing key does.
  }
  return "libfbclient.so.2";
}
