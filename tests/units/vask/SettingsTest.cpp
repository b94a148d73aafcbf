#include "Classes.Settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "AppUtils.h"
#include "TestSupport.h"
#include "XMLUtils.h"

namespace {

namespace fs = std::filesystem;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { SetAppCompanyFolder("Morvent/"); }
  std::string Folder() const { return dir.Str() + "/Morvent/" + AppName() + "/"; }
  std::string File() const { return Folder() + AppName() + ".xml"; }
  void WriteSettings(const std::string& body) {
    fs::create_directories(Folder());
    testsupport::WriteFile(File(), "<?xml version=\"1.0\" encoding=\"utf-8\"?><conf>" + body + "</conf>");
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
};

TEST_F(Settings, FirstStartWritesTheDebugKeysAndUsesEveryDefault) {
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  ASSERT_TRUE(fs::exists(File()));
  TIniXMLFile ini(File());
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"debug"});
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
  EXPECT_NEAR(s.DBBackupTime(), EncodeTime(0, 5, 0, 0), 1e-9);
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

TEST_F(Settings, ClampsAndNarrowsValuesOnLoad) {
  struct Case {
    const char* read;
    const char* connect;
    std::uint32_t wantRead, wantConnect;
  } cases[] = {{"999", "499", 5000, 500},
               {"1000", "500", 1000, 500},
               {"-1", "-1", 0xFFFFFFFFu, 0xFFFFFFFFu},
               {"x", "", 5000, 500}};
  for (const auto& c : cases) {
    WriteSettings(std::string("<dataCollector><timeouts read=\"") + c.read + "\" connect=\"" + c.connect +
                  "\"/></dataCollector><httpServer port=\"70000\"/><database><backup days=\"511\"/></database>");
    TVaskKestroSettings s;
    s.SetSaveOnDestroy(false);
    EXPECT_EQ(s.DataCollectorTimeoutRead(), c.wantRead) << c.read;
    EXPECT_EQ(s.DataCollectorTimeoutConn(), c.wantConnect) << c.connect;
    EXPECT_EQ(s.ServerDefaultPort(), 70000 & 0xFFFF);
    EXPECT_EQ(s.DBBackupDays(), 511 & 0xFF);
  }
}

TEST_F(Settings, DebugKeysInOtherCaseCountAsPresentButReadAsDefault) {
  WriteSettings("<debug COLLECTBADSTATUSXMLS=\"1\"/>");
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  EXPECT_FALSE(s.DbgCollectBadStatusXMLs());
  TIniXMLFile ini(File());
  EXPECT_EQ(ini.ReadString("debug", "collectBadStatusXMLs", "not written"), "not written");
  EXPECT_EQ(ini.ReadString("debug", "logControllerConnections", "?"), "0");
}

TEST_F(Settings, ColoursFallBackPerStateAndReload) {
  WriteSettings("<controllers><Vintor><alarms><colors state1=\"x\" state3=\"255\"/></alarms></Vintor></controllers>");
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  auto colors = s.VintorAlarmColors();
  EXPECT_EQ(colors[1], 6527786);
  EXPECT_EQ(colors[3], 255);
  {
    TIniXMLFile ini(File());
    ini.WriteInteger("controllers\\Vintor\\alarms\\colors", "state0", 1);
  }
  s.ReloadControllerSettings();
  EXPECT_EQ(s.VintorAlarmColors()[0], 1);
}

TEST_F(Settings, BatchPathThatCannotBeCreatedFallsBackToTheQueueFolder) {
  testsupport::WriteFile(dir.Path() / "afile", "x");
  WriteSettings("<dataCollector><batchQueue path=\"" + dir.Str() + "/afile/sub\"/></dataCollector>");
  TVaskKestroSettings s;
  s.SetSaveOnDestroy(false);
  EXPECT_EQ(s.DataCollectorBatchPath(), Folder() + "queue/");
  s.SetDataCollectorBatchPath(dir.Str() + "/batch");
  EXPECT_EQ(s.DataCollectorBatchPath(), dir.Str() + "/batch/");
  EXPECT_TRUE(fs::is_directory(dir.Path() / "batch/done"));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "batch/bad"));
}

TEST_F(Settings, SaveAndLatestBackupKeepWhatTheClassDoesNotRead) {
  WriteSettings("<webServer conf=\"/etc/x.conf\"/><database foreign=\"keep\"/>");
  {
    TVaskKestroSettings s;
    s.SetSaveOnDestroy(false);
    s.SetDBBackupLatest(EncodeDate(2024, 3, 5));
  }
  {
    TIniXMLFile ini(File());
    EXPECT_EQ(ini.ReadString("database\\backup", "latest", ""), "2024-03-05T00:00:00.000");
    EXPECT_EQ(ini.ReadString("webServer", "conf", ""), "/etc/x.conf");
  }
  {
    TVaskKestroSettings s;
    EXPECT_EQ(s.DBBackupLatest(), EncodeDate(2024, 3, 5));
    s.SetServerDefaultPort(9000);
    s.Save();
  }
  TIniXMLFile ini(File());
  EXPECT_EQ(ini.ReadInteger("httpServer", "port", 0), 9000);
  EXPECT_EQ(ini.ReadString("database", "foreign", ""), "keep");
  EXPECT_EQ(ini.ReadString("webServer", "conf", ""), "/etc/x.conf");
  EXPECT_EQ(ini.ReadSection("controllers\\Vintor\\alarms\\colors").size(), 7u);
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"webServer", "database", "debug", "httpServer", "caching",
                                                          "dataCollector", "models", "report", "controllers"}));
}

TEST_F(Settings, MalformedFileFailsConstruction) {
  WriteSettings("<open>");
  EXPECT_THROW(TVaskKestroSettings s, std::runtime_error);
}

}  // namespace
