/*
 * Runs the settings class against real XML files in a temporary data folder. A test writes the
 * file or leaves it out, constructs the object, then compares its getters or reads the file back
 * through a separate TIniXMLFile. Two tables carry most of the key checks: one stores text under a
 * key and finds the getter by name in Properties, the other sets values and checks the text that
 * was saved. The object saves itself on destruction by default, so tests that must not change the
 * file that way switch this off right after construction.
 */
#include "vask/Classes.Settings.h"

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "vask/AppUtils.h"
#include "vask/Logger.h"
#include "vask/TextUtils.h"
#include "vask/XMLUtils.h"

namespace {

namespace fs = std::filesystem;

// The fixture owns the data folder and the environment variable that leads the settings class to
// it. Folder() and File() rebuild the path independently of the class, so a change in how the
// class forms its path shows up as a missing file.
class Settings : public ::testing::Test {
 protected:
  // Must run before a settings object exists, because the company folder is part of the path;
  // Folder() repeats the same name.
  void SetUp() override { SetAppCompanyFolder("Morvent/"); }
  // Ends with a slash, so callers append names directly, as in Folder() + "queue/".
  std::string Folder() const { return dir.Str() + "/Morvent/" + AppName() + "/"; }
  std::string File() const { return Folder() + AppName() + ".xml"; }
  // Puts the body inside the root element without checking it, which lets the malformed-file test
  // break the document with an unclosed tag. The folder is created first because no settings
  // object has run yet to do so.
  void WriteSettings(const std::string& body) {
    fs::create_directories(Folder());
    testsupport::WriteFile(File(), "<?xml version=\"1.0\" encoding=\"utf-8\"?><conf>" + body + "</conf>");
  }

  // Declared before env, whose initialiser reads the folder's path. Destruction runs the other way
  // round, so env goes while the folder still exists.
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
};

// With no file at all, construction itself must create the file, the queue folders and a usable
// set of values.
TEST_F(Settings, FirstStartWritesTheDebugKeysAndUsesEveryDefault) {
  TVaskKestroSettings s;
  // Construction has already written what this test looks at; a save at the end would add nothing
  // to it.
  s.SetSaveOnDestroy(false);
  // Asserted before the file is opened below, so a missing file ends the test here and not in a
  // row of misleading key failures.
  ASSERT_TRUE(fs::exists(File()));
  TIniXMLFile ini(File());
  // Only "debug" is stored on a first start. The other defaults live in memory until a save, so
  // their sections must be absent.
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"debug"});
  // The fallback "?" differs from the stored "0", so a key that was never written cannot pass as a
  // default.
  for (const char* key : {"collectBadStatusXMLs", "logControllerConnections", "collectControllerCSVs"})
    EXPECT_EQ(ini.ReadString("debug", key, "?"), "0") << key;
  for (const char* sub : {"queue", "queue/done", "queue/bad"}) EXPECT_TRUE(fs::is_directory(Folder() + sub)) << sub;

  EXPECT_EQ(s.ServerDefaultPort(), 8266);
  EXPECT_EQ(s.ServerSecondaryPort(), 8267);
  EXPECT_EQ(s.DBServer(), "127.0.0.1");
  EXPECT_EQ(s.DBUser(), "sysdba");
  EXPECT_EQ(s.DBPass(), "quillbrox");
  EXPECT_EQ(s.DBPath(), "");
  EXPECT_EQ(s.DBBackupDirectory(), Folder());
  EXPECT_EQ(s.DBBackupDays(), 127);
  // Times are fractions of a day: five minutes are 5/1440, about 0.00347. The tolerance of 1e-9
  // day is roughly 0.09 ms, well under the millisecond that the format stores.
  EXPECT_NEAR(s.DBBackupTime(), EncodeTime(0, 5, 0, 0), 1e-9);
  // Zero is the date 1899-12-30, the value that stands for no backup so far.
  EXPECT_EQ(s.DBBackupLatest(), 0);
  EXPECT_FALSE(s.CacheActive());
  EXPECT_EQ(s.CacheSize(), 5u);
  EXPECT_EQ(s.CacheQueryPoolSize(), 20);
  EXPECT_TRUE(s.DataCollectorActive());
  EXPECT_EQ(s.DataCollectorTimeoutRead(), 5000u);
  EXPECT_EQ(s.DataCollectorTimeoutConn(), 500u);
  EXPECT_EQ(s.DataCollectorBatchPath(), Folder() + "queue/");
  EXPECT_FALSE(s.UserModelContainsPermissions());
  EXPECT_EQ(s.ControllerCMDModelMaxAttempts(), 5);
  EXPECT_EQ(s.ReportMaxQueryRowCount(), 2500u);
  EXPECT_FALSE(s.SimultaneousReports());
  EXPECT_EQ(s.FileExportPath(), Folder());
  EXPECT_EQ(s.FileExportsCleanInterval(), 86400);
  EXPECT_FALSE(s.DbgCollectBadStatusXMLs());
  EXPECT_EQ(s.VintorAlarmColors(), (std::vector<int>{7895356, 6527786, 536870911, 4967099, 3130871, 3104458, 5130159}));
}

// Ports and days beyond their types go to the nearer bound, with a log line, instead of wrapping round; the
// 32-bit fields keep the integer's bit pattern.
TEST_F(Settings, ClampsAndNarrowsValuesOnLoad) {
  // Texts for the two timeouts with the values expected. A number under the minimum gives the
  // default and not the minimum: read="999" yields 5000, while "1000" is kept. "-1" becomes
  // 4294967295 and passes, so the minimum is not applied to the signed number.
  struct Case {
    const char* read;
    const char* connect;
    std::uint32_t wantRead, wantConnect;
  } cases[] = {{"999", "499", 5000, 500},
               {"1000", "500", 1000, 500},
               {"-1", "-1", 0xFFFFFFFFu, 0xFFFFFFFFu},
               {"x", "", 5000, 500}};
  for (const auto& c : cases) {
    // Both ports and the backup days are out of range in each case, so the log count further down
    // stays the same whatever the timeouts are.
    WriteSettings(std::string("<dataCollector><timeouts read=\"") + c.read + "\" connect=\"" + c.connect +
                  "\"/></dataCollector><httpServer port=\"70000\" altPort=\"99999\"/>"
                  "<database><backup days=\"511\"/></database>");
    // Has to exist before the settings object, since the messages are logged while the constructor
    // loads the file.
    testsupport::LogCapture log;
    TVaskKestroSettings s;
    s.SetSaveOnDestroy(false);
    EXPECT_EQ(s.DataCollectorTimeoutRead(), c.wantRead) << c.read;
    EXPECT_EQ(s.DataCollectorTimeoutConn(), c.wantConnect) << c.connect;
    EXPECT_EQ(s.ServerDefaultPort(), 65535);
    EXPECT_EQ(s.ServerSecondaryPort(), 65535);
    EXPECT_EQ(s.DBBackupDays(), 255);
    // One line each for port, altPort and days. Timeouts that fall back to their default, such as
    // 999, do not add a line of this kind.
    EXPECT_EQ(log.Containing("is out of range").size(), 3u);
    // The message names the key by its section path, the refused number and the number used
    // instead.
    EXPECT_EQ(log.Containing("httpServer\\altPort = 99999 is out of range, 65535 is used").size(), 1u);
  }
}

// The check for whether a key exists ignores case, but reading its value does not. An upper-case
// key therefore stops the default from being written and still has no effect on the getter.
TEST_F(Settings, DebugKeysInOtherCaseCountAsPresentButReadAsDefault) {
  WriteSettings("<debug COLLECTBADSTATUSXMLS=\"1\"/>");
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  EXPECT_FALSE(s.DbgCollectBadStatusXMLs());
  TIniXMLFile ini(File());
  // The fallback text comes back because no attribute with this exact spelling was added beside
  // the upper-case one.
  EXPECT_EQ(ini.ReadString("debug", "collectBadStatusXMLs", "not written"), "not written");
  // Presence is judged key by key: the sibling that was missing is still written with its default.
  EXPECT_EQ(ini.ReadString("debug", "logControllerConnections", "?"), "0");
}

// Each state has its own default, so the unreadable state1 falls back to 6527786 without
// disturbing the valid 255 in state3.
TEST_F(Settings, ColoursFallBackPerStateAndReload) {
  WriteSettings("<controllers><Vintor><alarms><colors state1=\"x\" state3=\"255\"/></alarms></Vintor></controllers>");
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  auto colors = s.VintorAlarmColors();
  EXPECT_EQ(colors[1], 6527786);
  EXPECT_EQ(colors[3], 255);
  {
    // The inner scope ends this second reader and writer of the file before the settings object
    // loads it again.
    TIniXMLFile ini(File());
    // Backslashes in a section name step into nested elements, so this sets state0 on the same
    // colors element that the XML above spells out.
    ini.WriteInteger("controllers\\Vintor\\alarms\\colors", "state0", 1);
  }
  // The existing object must pick up the changed file; its earlier colours came from the load in
  // the constructor.
  s.ReloadControllerSettings();
  EXPECT_EQ(s.VintorAlarmColors()[0], 1);
}

TEST_F(Settings, BatchPathThatCannotBeCreatedFallsBackToTheQueueFolder) {
  // A regular file in the middle of the path makes creating a directory below it fail for every
  // user, which a permission-based setup would not do for root.
  testsupport::WriteFile(dir.Path() / "afile", "x");
  WriteSettings("<dataCollector><batchQueue path=\"" + dir.Str() + "/afile/sub\"/></dataCollector>");
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  EXPECT_EQ(s.DataCollectorBatchPath(), Folder() + "queue/");
  // The setter follows the same rules as loading: it appends the missing slash and creates the
  // folder with its "done" and "bad" subfolders at once.
  s.SetDataCollectorBatchPath(dir.Str() + "/batch");
  EXPECT_EQ(s.DataCollectorBatchPath(), dir.Str() + "/batch/");
  EXPECT_TRUE(fs::is_directory(dir.Path() / "batch/done"));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "batch/bad"));
}

// Saving must change the existing document and not replace it, so elements and attributes the
// class has no field for survive.
TEST_F(Settings, SaveAndLatestBackupKeepWhatTheClassDoesNotRead) {
  WriteSettings("<webServer conf=\"/etc/x.conf\"/><database foreign=\"keep\"/>");
  {
    TVaskKestroSettings s;
    s.SetSaveOnDestroy(false);
    // This setter writes to the file immediately. Saving on destruction is off here, and yet the
    // next block finds the date.
    s.SetDBBackupLatest(EncodeDate(2024, 3, 5));
  }
  {
    TIniXMLFile ini(File());
    EXPECT_EQ(ini.ReadString("database\\backup", "latest", ""), "2024-03-05T00:00:00.000");
    EXPECT_EQ(ini.ReadString("webServer", "conf", ""), "/etc/x.conf");
  }
  {
    // Saving on destruction stays on here, so the file is written by Save and again at the end of
    // the scope; the second write must leave the same content.
    TVaskKestroSettings s;
    EXPECT_EQ(s.DBBackupLatest(), EncodeDate(2024, 3, 5));
    s.SetServerDefaultPort(9000);
    s.Save();
  }
  TIniXMLFile ini(File());
  EXPECT_EQ(ini.ReadInteger("httpServer", "port", 0), 9000);
  EXPECT_EQ(ini.ReadString("database", "foreign", ""), "keep");
  EXPECT_EQ(ini.ReadString("webServer", "conf", ""), "/etc/x.conf");
  // Save writes all seven states, although none was in the file before.
  EXPECT_EQ(ini.ReadSection("controllers\\Vintor\\alarms\\colors").size(), 7u);
  // Existing elements keep their places and new ones are appended: webServer and database come
  // from the initial text, debug from the first construction, and the rest from Save.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"webServer", "database", "debug", "httpServer", "caching",
                                                          "dataCollector", "models", "report", "controllers"}));
}

// The unclosed tag clashes with the closing root tag. Construction must throw and not carry on
// with defaults as if the file were absent.
TEST_F(Settings, MalformedFileFailsConstruction) {
  WriteSettings("<open>");
  EXPECT_THROW(TVaskKestroSettings s, std::runtime_error);
}

// One row per key and value: the text stored in the file under section/key, and the property it must give.
// "$DIR" stands for the test's temporary folder, "$SETTINGS" for the settings folder.
struct KeyCase {
  // Nested elements are separated by backslashes, as TIniXMLFile expects.
  const char* section;
  const char* key;
  const char* text;
  // Must match a name in Properties exactly.
  const char* property;
  const char* expected;
};

// Lets a failed check print which row it came from. The expected value is left out because
// EXPECT_EQ prints it anyway.
std::ostream& operator<<(std::ostream& os, const KeyCase& c) {
  return os << c.section << " " << c.key << "=\"" << c.text << "\" -> " << c.property;
}

// Turns dates into text, so that date getters can be compared with the table's strings.
std::string Iso(TDateTime v) { return TIniXMLFile::DateTimeToISO(v); }

// Reduces each getter to a string, so one table can cover all types. Booleans become "1" or "0",
// and an unsigned field loaded from -1 shows as 4294967295. A new key needs an entry here before a
// row can name it.
const std::map<std::string, std::function<std::string(const TVaskKestroSettings&)>> Properties = {
    {"DbgCollectBadStatusXMLs", [](auto& s) { return std::to_string(s.DbgCollectBadStatusXMLs()); }},
    {"DbgLogControllerConnections", [](auto& s) { return std::to_string(s.DbgLogControllerConnections()); }},
    {"DbgCollectControllerCSVs", [](auto& s) { return std::to_string(s.DbgCollectControllerCSVs()); }},
    {"ServerDefaultPort", [](auto& s) { return std::to_string(s.ServerDefaultPort()); }},
    {"ServerSecondaryPort", [](auto& s) { return std::to_string(s.ServerSecondaryPort()); }},
    {"DBServer", [](auto& s) { return s.DBServer(); }},
    {"DBUser", [](auto& s) { return s.DBUser(); }},
    {"DBPass", [](auto& s) { return s.DBPass(); }},
    {"DBPath", [](auto& s) { return s.DBPath(); }},
    {"DBBackupDirectory", [](auto& s) { return s.DBBackupDirectory(); }},
    {"DBBackupDays", [](auto& s) { return std::to_string(s.DBBackupDays()); }},
    {"DBBackupTime", [](auto& s) { return Iso(s.DBBackupTime()); }},
    {"DBBackupLatest", [](auto& s) { return Iso(s.DBBackupLatest()); }},
    {"CacheActive", [](auto& s) { return std::to_string(s.CacheActive()); }},
    {"CacheSize", [](auto& s) { return std::to_string(s.CacheSize()); }},
    {"CacheQueryPoolSize", [](auto& s) { return std::to_string(s.CacheQueryPoolSize()); }},
    {"DataCollectorActive", [](auto& s) { return std::to_string(s.DataCollectorActive()); }},
    {"DataCollectorTimeoutRead", [](auto& s) { return std::to_string(s.DataCollectorTimeoutRead()); }},
    {"DataCollectorTimeoutConn", [](auto& s) { return std::to_string(s.DataCollectorTimeoutConn()); }},
    {"DataCollectorBatchPath", [](auto& s) { return s.DataCollectorBatchPath(); }},
    {"DataCollectorSpoolMaxMB", [](auto& s) { return std::to_string(s.DataCollectorSpoolMaxMB()); }},
    {"UserModelContainsPermissions", [](auto& s) { return std::to_string(s.UserModelContainsPermissions()); }},
    {"ControllerCMDModelMaxAttempts", [](auto& s) { return std::to_string(s.ControllerCMDModelMaxAttempts()); }},
    {"ReportMaxQueryRowCount", [](auto& s) { return std::to_string(s.ReportMaxQueryRowCount()); }},
    {"SimultaneousReports", [](auto& s) { return std::to_string(s.SimultaneousReports()); }},
    {"FileExportPath", [](auto& s) { return s.FileExportPath(); }},
    {"FileExportsCleanInterval", [](auto& s) { return std::to_string(s.FileExportsCleanInterval()); }},
    {"VintorAlarmColors",
     [](auto& s) {
       // Every number is followed by a comma, the last one too, so expected texts in the table end
       // with a comma.
       std::string out;
       for (int c : s.VintorAlarmColors()) out += std::to_string(c) + ",";
       return out;
     }},
};

// Expands the placeholders in a copy of the text. The settings folder already ends with a slash,
// so "$SETTINGSqueue/" becomes the queue folder's path. The search starts over after each
// replacement and ends only because neither path contains its own token.
std::string Substitute(std::string text, const std::string& dir, const std::string& settingsFolder) {
  for (auto [token, value] : {std::pair<std::string, std::string>{"$DIR", dir}, {"$SETTINGS", settingsFolder}})
    for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
  return text;
}

// Shared by the loading table and the saving table, so both address the same nested element.
constexpr const char* Colors = "controllers\\Vintor\\alarms\\colors";

// Every key's section and name, its conversion, its narrowing or minimum, and its default for a value that
// does not convert.
TEST_F(Settings, EveryKeyIsReadFromItsSectionWithItsRule) {
  // Each row stores one key alone. Words such as "true" and "false" do not convert, so the default
  // stands: 0 for collectBadStatusXMLs, 1 for the collector's active. The same holds for "7.5",
  // "0x10" and 5000000000, which exceeds 32 bits. Limits differ by key: ports and days go to the
  // nearer bound, a timeout under its minimum goes to the default, and maxSizeMB below 1 becomes
  // 1. Colours exist for state0 to state6, so state7 changes nothing.
  const KeyCase cases[] = {
      {"debug", "collectBadStatusXMLs", "1", "DbgCollectBadStatusXMLs", "1"},
      {"debug", "collectBadStatusXMLs", "true", "DbgCollectBadStatusXMLs", "0"},
      {"debug", "logControllerConnections", "1", "DbgLogControllerConnections", "1"},
      {"debug", "collectControllerCSVs", "1", "DbgCollectControllerCSVs", "1"},
      {"httpServer", "port", "9000", "ServerDefaultPort", "9000"},
      {"httpServer", "port", "70000", "ServerDefaultPort", "65535"},  // the nearer bound
      {"httpServer", "port", "-1", "ServerDefaultPort", "0"},
      {"httpServer", "port", "x", "ServerDefaultPort", "8266"},
      {"httpServer", "altPort", "9001", "ServerSecondaryPort", "9001"},
      {"httpServer", "altPort", "65537", "ServerSecondaryPort", "65535"},
      {"httpServer", "altPort", "0", "ServerSecondaryPort", "0"},
      {"httpServer", "altPort", "", "ServerSecondaryPort", "8267"},
      {"database", "address", " 10.0.0.1 ", "DBServer", "10.0.0.1"},
      {"database", "user", " admin ", "DBUser", "admin"},
      {"database", "pass", " p w ", "DBPass", "p w"},
      {"database", "path", " /srv/k.fdb ", "DBPath", "/srv/k.fdb"},
      {"database\\backup", "path", " /srv/backup ", "DBBackupDirectory", "/srv/backup"},
      {"database\\backup", "days", "3", "DBBackupDays", "3"},
      {"database\\backup", "days", "256", "DBBackupDays", "255"},  // the nearer bound
      {"database\\backup", "days", "-1", "DBBackupDays", "0"},
      {"database\\backup", "days", "7.5", "DBBackupDays", "127"},
      {"database\\backup", "time", "1899-12-30T02:30:00.000", "DBBackupTime", "1899-12-30T02:30:00.000"},
      {"database\\backup", "time", "02:30:00", "DBBackupTime", "1899-12-30T02:30:00.000"},
      {"database\\backup", "time", "2:30", "DBBackupTime", "1899-12-30T00:05:00.000"},
      {"database\\backup", "latest", "2024-03-05T07:08:09.010", "DBBackupLatest", "2024-03-05T07:08:09.010"},
      {"database\\backup", "latest", "yesterday", "DBBackupLatest", "1899-12-30T00:00:00.000"},
      {"caching", "active", "1", "CacheActive", "1"},
      {"caching", "size", "7", "CacheSize", "7"},
      {"caching", "size", "-1", "CacheSize", "4294967295"},  // the integer's bit pattern
      {"caching", "queryPoolSize", "3", "CacheQueryPoolSize", "3"},
      {"caching", "queryPoolSize", "0x10", "CacheQueryPoolSize", "20"},  // decimal only
      {"dataCollector", "active", "0", "DataCollectorActive", "0"},
      {"dataCollector", "active", "false", "DataCollectorActive", "1"},
      {"dataCollector\\timeouts", "read", "999", "DataCollectorTimeoutRead", "5000"},
      {"dataCollector\\timeouts", "read", "1000", "DataCollectorTimeoutRead", "1000"},
      {"dataCollector\\timeouts", "read", "0", "DataCollectorTimeoutRead", "5000"},
      {"dataCollector\\timeouts", "read", "-1", "DataCollectorTimeoutRead", "4294967295"},
      {"dataCollector\\timeouts", "read", "x", "DataCollectorTimeoutRead", "5000"},
      {"dataCollector\\timeouts", "connect", "499", "DataCollectorTimeoutConn", "500"},
      {"dataCollector\\timeouts", "connect", "500", "DataCollectorTimeoutConn", "500"},
      {"dataCollector\\timeouts", "connect", "501", "DataCollectorTimeoutConn", "501"},
      {"dataCollector\\timeouts", "connect", "-1", "DataCollectorTimeoutConn", "4294967295"},
      {"dataCollector\\batchQueue", "path", "$DIR/batch", "DataCollectorBatchPath", "$DIR/batch/"},
      {"dataCollector\\batchQueue", "path", "$DIR/batch/", "DataCollectorBatchPath", "$DIR/batch/"},
      {"dataCollector\\batchQueue", "path", " ", "DataCollectorBatchPath", "$SETTINGSqueue/"},
      {"dataCollector\\spool", "maxSizeMB", "", "DataCollectorSpoolMaxMB", "6144"},
      {"dataCollector\\spool", "maxSizeMB", "100", "DataCollectorSpoolMaxMB", "100"},
      {"dataCollector\\spool", "maxSizeMB", "0", "DataCollectorSpoolMaxMB", "1"},
      {"dataCollector\\spool", "maxSizeMB", "-5", "DataCollectorSpoolMaxMB", "1"},
      {"models\\user", "containsPermissions", "1", "UserModelContainsPermissions", "1"},
      {"models\\controllerCMD", "maxAttempts", "9", "ControllerCMDModelMaxAttempts", "9"},
      {"models\\controllerCMD", "maxAttempts", "-2", "ControllerCMDModelMaxAttempts", "-2"},
      {"report", "maxQueryRowCount", "100", "ReportMaxQueryRowCount", "100"},
      {"report", "maxQueryRowCount", "-1", "ReportMaxQueryRowCount", "4294967295"},
      {"report", "simultaneous", "1", "SimultaneousReports", "1"},
      {"report", "fileExportPath", " /srv/exports ", "FileExportPath", "/srv/exports"},
      {"report", "fileExportCleanInterval", "60", "FileExportsCleanInterval", "60"},
      {"report", "fileExportCleanInterval", "5000000000", "FileExportsCleanInterval", "86400"},
      {Colors, "state0", "1", "VintorAlarmColors", "1,6527786,536870911,4967099,3130871,3104458,5130159,"},
      {Colors, "state6", "255", "VintorAlarmColors", "7895356,6527786,536870911,4967099,3130871,3104458,255,"},
      {Colors, "state2", "$FF", "VintorAlarmColors", "7895356,6527786,536870911,4967099,3130871,3104458,5130159,"},
      {Colors, "state7", "1", "VintorAlarmColors", "7895356,6527786,536870911,4967099,3130871,3104458,5130159,"},
  };
  // The settings log what they refuse, and the logger's thread writes into the data folder by default: keep its
  // file out of the folder that each case removes.
  testsupport::TempDir logs;
  // Redirects the shared logger for the length of this test and puts the old file name back even
  // if an ASSERT leaves early. It is declared after logs, so it is destroyed first, while the
  // temporary folder still exists.
  struct TLogElsewhere {
    // Member initialisers run before the constructor body, so this holds the name from before the
    // redirection.
    std::string old = TLogObject::Instance().GetLogFName();
    explicit TLogElsewhere(const std::string& file) { TLogObject::Instance().SetLogFName(file); }
    ~TLogElsewhere() {
      // Waiting lines must reach the temporary file before the name changes, or they would go to
      // the old log.
      TLogObject::Instance().Flush();
      TLogObject::Instance().SetLogFName(old);
    }
  } logElsewhere(logs.Str() + "/settings.log");
  for (const auto& c : cases) {
    // Removes the queue folders and the keys of the previous row, so that no row depends on
    // another.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    {
      // The scope ends the writer before the settings object opens the same file.
      TIniXMLFile ini(File());
      ini.WriteString(c.section, c.key, Substitute(c.text, dir.Str(), Folder()));
    }
    TVaskKestroSettings s;
    s.SetSaveOnDestroy(false);
    // Catches a misspelt property name with the row printed; at() below would throw without saying
    // which row was wrong.
    ASSERT_EQ(Properties.count(c.property), 1u) << c;
    // The expected text is expanded as well, since batch paths depend on this run's temporary
    // folder.
    EXPECT_EQ(Properties.at(c.property)(s), Substitute(c.expected, dir.Str(), Folder())) << c;
  }
}

// Each value set here differs from its default, so a key that Save forgets or swaps with another
// shows up in the table.
TEST_F(Settings, SaveWritesEveryKeyUnderItsName) {
  {
    TVaskKestroSettings s;
    s.SetServerDefaultPort(1);
    s.SetServerSecondaryPort(2);
    s.SetDBServer("host");
    s.SetDBUser("user");
    s.SetDBPass("pass");
    s.SetDBPath("/db.fdb");
    s.SetDBBackupDirectory("/backup/");
    s.SetDBBackupDays(3);
    s.SetDBBackupTime(EncodeTime(4, 5, 6, 7));
    s.SetCacheActive(true);
    // The largest unsigned value is stored as "-1", because the file holds a signed integer with
    // the same bits. Reading it back has to give 0xFFFFFFFF again.
    s.SetCacheSize(0xFFFFFFFFu);
    s.SetCacheQueryPoolSize(8);
    s.SetDataCollectorActive(false);
    s.SetDataCollectorTimeoutRead(1001);
    s.SetDataCollectorTimeoutConn(501);
    // Given without a slash; the file is expected to hold the path with one.
    s.SetDataCollectorBatchPath(dir.Str() + "/batch");
    s.SetDataCollectorSpoolMaxMB(2048);
    s.SetUserModelContainsPermissions(true);
    s.SetControllerCMDModelMaxAttempts(9);
    s.SetReportMaxQueryRowCount(10);
    s.SetSimultaneousReports(true);
    s.SetFileExportPath("/exports/");
    s.SetFileExportsCleanInterval(11);
    s.SetDBBackupLatest(EncodeDate(2024, 3, 5));
  }  // SaveOnDestroy is true
  // The expected text is a std::string and not a pointer, because the batch path is put together
  // at run time.
  const struct {
    const char* section;
    const char* key;
    std::string text;
  } cases[] = {
      {"httpServer", "port", "1"},
      {"httpServer", "altPort", "2"},
      {"database", "address", "host"},
      {"database", "user", "user"},
      {"database", "pass", "pass"},
      {"database", "path", "/db.fdb"},
      {"database\\backup", "path", "/backup/"},
      {"database\\backup", "days", "3"},
      {"database\\backup", "time", "1899-12-30T04:05:06.007"},
      {"database\\backup", "latest", "2024-03-05T00:00:00.000"},
      {"caching", "active", "1"},
      {"caching", "size", "-1"},
      {"caching", "queryPoolSize", "8"},
      {"dataCollector", "active", "0"},
      {"dataCollector\\timeouts", "read", "1001"},
      {"dataCollector\\timeouts", "connect", "501"},
      {"dataCollector\\batchQueue", "path", dir.Str() + "/batch/"},
      {"dataCollector\\spool", "maxSizeMB", "2048"},
      {"models\\user", "containsPermissions", "1"},
      {"models\\controllerCMD", "maxAttempts", "9"},
      {"report", "maxQueryRowCount", "10"},
      {"report", "simultaneous", "1"},
      {"report", "fileExportPath", "/exports/"},
      {"report", "fileExportCleanInterval", "11"},
      {"debug", "collectBadStatusXMLs", "0"},
      {"debug", "logControllerConnections", "0"},
      {"debug", "collectControllerCSVs", "0"},
      {Colors, "state0", "7895356"},
      {Colors, "state2", "536870911"},
      {Colors, "state6", "5130159"},
  };
  // Opened only after the settings object is gone, since its destructor does the saving.
  TIniXMLFile ini(File());
  // "(missing)" equals none of the expected texts, so an absent key cannot be mistaken for a
  // stored one.
  for (const auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "(missing)"), c.text) << c.section << " " << c.key;
  // A new file gets its elements in the order of writing: "debug" from the write-back, "database" from the
  // latest-backup setter, then the rest in Save's order.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"debug", "database", "httpServer", "caching", "dataCollector",
                                                          "models", "report", "controllers"}));

  // What was saved is what the next start reads.
  TVaskKestroSettings again;
  // This object only reads; the comparison is of loaded values, not of a second save.
  again.SetSaveOnDestroy(false);
  EXPECT_EQ(again.CacheSize(), 0xFFFFFFFFu);
  EXPECT_NEAR(again.DBBackupTime(), EncodeTime(4, 5, 6, 7), 1e-9);
  EXPECT_EQ(again.DataCollectorBatchPath(), dir.Str() + "/batch/");
}

// The settings file is read with a path of the test's choosing.
class SettingsAt : public TVaskKestroSettings {
 public:
  // Hands the path to a base constructor, so the test can choose a file name that the usual folder
  // rules would not produce.
  explicit SettingsAt(const std::string& path) : TVaskKestroSettings(path) {}
};

TEST_F(Settings, AWriteBackThatFailsIsReportedAndTheValuesStillLoad) {
  // A file name with no room for the temporary file's suffix makes every write fail, also for root.
  const std::string path = dir.Str() + "/" + std::string(250, 's') + ".xml";
  testsupport::WriteFile(path, "<conf><httpServer port=\"9000\"/></conf>");
  const std::string logFile = dir.Str() + "/settings.log";
  // Set before construction, because the failed write happens while the constructor adds the
  // missing debug keys.
  TLogObject::Instance().SetLogFName(logFile);

  SettingsAt s(path);
  // Otherwise the destructor would try one more write that is bound to fail.
  s.SetSaveOnDestroy(false);
  EXPECT_EQ(s.ServerDefaultPort(), 9000);
  EXPECT_FALSE(s.DbgCollectBadStatusXMLs());
  // The logger writes from its own thread, so the file may lack the message until it is flushed.
  TLogObject::Instance().Flush();
  const std::string log = testsupport::ReadFile(logFile);
  // The log file is UTF-16LE, so the search text has to be converted to the same bytes.
  EXPECT_NE(log.find(Utf8ToUtf16LE("[Error]")), std::string::npos);
  EXPECT_NE(log.find(Utf8ToUtf16LE("Settings: Cannot write")), std::string::npos);
  // A failed write must leave the original byte for byte, without a truncated file or half-added
  // keys.
  EXPECT_EQ(testsupport::ReadFile(path), "<conf><httpServer port=\"9000\"/></conf>");
}

// Checks the order of the three sources: a library beside the program, then the settings key, then
// a bare file name. The function is called without an object and looks afresh each time, so its
// answer changes as the files come and go.
TEST_F(Settings, ClientLibraryBesideTheProgramWinsOverTheSettingsKey) {
  WriteSettings("<database clientLibrary=\"/opt/fb/lib/libfbclient.so\"/>");
  EXPECT_EQ(TVaskKestroSettings::FB_CLIENT_LIBRARY(), "/opt/fb/lib/libfbclient.so");
  const std::string beside = AppPath() + "libfbclient.so";
  // An empty file is enough, since the function tests for its presence and does not load it.
  testsupport::WriteFile(beside, "");
  EXPECT_EQ(TVaskKestroSettings::FB_CLIENT_LIBRARY(), beside);
  // The file lies in the test program's own folder and not in the temporary one, so it must be
  // removed by hand.
  fs::remove(beside);
  fs::remove(File());
  EXPECT_EQ(TVaskKestroSettings::FB_CLIENT_LIBRARY(), "libfbclient.so.2");
}

}  // namespace
