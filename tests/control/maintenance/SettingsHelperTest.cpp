#include "maintenance/SettingsHelper.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "vask/AppUtils.h"
#include "vask/XMLUtils.h"

namespace {

namespace fs = std::filesystem;

class SettingsHelper : public ::testing::Test {
 protected:
  void SetUp() override { SetAppCompanyFolder("Morvent/"); }
  // The service's file, whatever this program is called.
  std::string File() const { return dir.Str() + "/Morvent/Korvane/Korvane.xml"; }
  void WriteSettings(const std::string& body) {
    fs::create_directories(fs::path(File()).parent_path());
    testsupport::WriteFile(File(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf>" + body + "</conf>\n");
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
};

TEST_F(SettingsHelper, FirstStartCreatesTheServicesFileWithTheDebugKeysOnly) {
  ASSERT_NE(AppName(), "Korvane");
  {
    TVaskKestroSettingsHelper settings;
    EXPECT_EQ(settings.SettingsFilePath(), File());
    TIniXMLFile ini(File());
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"debug"});
  }
  // Closing without a change adds nothing.
  EXPECT_EQ(TIniXMLFile(File()).ReadSections(), std::vector<std::string>{"debug"});
}

TEST_F(SettingsHelper, DatabaseSettingsAreCompleteWhenUserPasswordAndPathHoldText) {
  struct Case {
    const char* address;
    const char* user;
    const char* pass;
    const char* path;
    bool available;
  };
  const Case cases[] = {
      {"127.0.0.1", "SYSDBA", "secret", "/db/kestro.fdb", true},
      {"127.0.0.1", "SYSDBA", "", "/db/kestro.fdb", false},
      {"127.0.0.1", "", "secret", "/db/kestro.fdb", false},
      {"127.0.0.1", "SYSDBA", "secret", "", false},
      {"127.0.0.1", "SYSDBA", "secret", " ", true},      // a blank counts as content
      {"", "SYSDBA", "secret", "/db/kestro.fdb", true},  // no address: the embedded engine
  };
  TVaskKestroSettingsHelper settings;
  settings.SetSaveOnDestroy(false);
  for (const auto& c : cases) {
    settings.SetDBServer(c.address);
    settings.SetDBUser(c.user);
    settings.SetDBPass(c.pass);
    settings.SetDBPath(c.path);
    EXPECT_EQ(settings.DBConnStrAvailable(), c.available)
        << "address '" << c.address << "' user '" << c.user << "' pass '" << c.pass << "' path '" << c.path << "'";
  }
}

TEST_F(SettingsHelper, ClosingWritesOnlyWhatThePanelChangedIntoTheFileAsItIsThen) {
  WriteSettings("<database address=\"\" user=\"SYSDBA\" path=\"/old.fdb\"/><extra keep=\"1\"/>");
  auto settings = std::make_unique<TVaskKestroSettingsHelper>();
  settings->SetDBPath("/new.fdb");
  settings->SetServerDefaultPort(9443);
  settings->SetReportMaxQueryRowCount(2500);  // the value it read: no change

  // Meanwhile the service stores its latest backup time and the administrator edits another key.
  {
    TIniXMLFile ini(File());
    ini.SetSaveOnFree(false);
    ini.WriteString("database\\backup", "latest", "2024-05-01T00:05:00.000");
    ini.WriteString("database", "user", "ADMIN");
    ini.UpdateFile();
  }
  settings.reset();

  TIniXMLFile ini(File());
  EXPECT_EQ(ini.ReadString("database", "path", "?"), "/new.fdb");
  EXPECT_EQ(ini.ReadInteger("httpServer", "port", 0), 9443);
  EXPECT_EQ(ini.ReadString("database\\backup", "latest", "?"), "2024-05-01T00:05:00.000");
  EXPECT_EQ(ini.ReadString("database", "user", "?"), "ADMIN");
  EXPECT_EQ(ini.ReadString("extra", "keep", "?"), "1");
  EXPECT_FALSE(ini.ValueExists("httpServer", "altPort"));
  EXPECT_FALSE(ini.ValueExists("report", "maxQueryRowCount"));
  EXPECT_FALSE(ini.SectionExists("caching"));
}

TEST_F(SettingsHelper, ASavedChangeIsNotWrittenAgain) {
  WriteSettings("<database path=\"/a.fdb\"/>");
  TVaskKestroSettingsHelper settings;
  settings.SetDBPath("/b.fdb");
  settings.Save();
  {
    TIniXMLFile ini(File());
    ini.SetSaveOnFree(false);
    ini.WriteString("database", "path", "/c.fdb");  // changed by someone else after the panel saved
    ini.UpdateFile();
  }
  settings.Save();
  EXPECT_EQ(TIniXMLFile(File()).ReadString("database", "path", "?"), "/c.fdb");
}

}  // namespace
