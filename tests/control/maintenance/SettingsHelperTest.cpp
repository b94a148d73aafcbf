/*
 * Runs the panel's settings object against a real XML file in a temporary folder and reads the
 * outcome back through TIniXMLFile. The helper reads the file when constructed, so a test that
 * needs starting content writes it first. Several tests then alter the file behind the helper and
 * save or destroy it. What must reach the disk is the keys changed through the setters and those
 * the file has lost since it was read, merged into the file as it stands at that moment.
 */
#include "maintenance/SettingsHelper.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "vask/AppUtils.h"
#include "vask/XMLUtils.h"

namespace {

namespace fs = std::filesystem;

class SettingsHelper : public ::testing::Test {
 protected:
  // File() spells out the same folder, so the two must change together.
  void SetUp() override { SetAppCompanyFolder("Morvent/"); }
  // The service's file, whatever this program is called.
  std::string File() const { return dir.Str() + "/Morvent/Korvane/Korvane.xml"; }
  void WriteSettings(const std::string& body) {
    fs::create_directories(fs::path(File()).parent_path());
    testsupport::WriteFile(File(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<conf>" + body + "</conf>\n");
  }

  // Must stay above env, whose initialiser uses its path: members are initialised in the order of
  // declaration.
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
};

TEST_F(SettingsHelper, FirstStartCreatesTheServicesFileWithEveryKey) {
  // If both names were equal, the path check below could not tell the service's file from one
  // named after this program.
  ASSERT_NE(AppName(), "Korvane");
  std::string written;
  {
    // The constructor alone has to create the file: nothing calls Save, and the keys are read
    // while the helper is still alive.
    TVaskKestroSettingsHelper settings;
    EXPECT_EQ(settings.SettingsFilePath(), File());
    TIniXMLFile ini(File());
    for (const char* section :
         {"httpServer", "database", "database\\backup", "caching", "dataCollector", "dataCollector\\timeouts",
          "models\\user", "report", "debug", "controllers\\Vintor\\alarms\\colors"})
      EXPECT_TRUE(ini.SectionExists(section)) << section;
    // The defaults, as the service reads them from a file without the keys.
    EXPECT_EQ(ini.ReadInteger("httpServer", "port", 0), 8266);
    EXPECT_EQ(ini.ReadString("database", "user", "?"), "sysdba");
    EXPECT_EQ(ini.ReadInteger("dataCollector\\timeouts", "read", 0), 5000);
    EXPECT_EQ(ini.ReadInteger("controllers\\Vintor\\alarms\\colors", "state2", 0),
              static_cast<int>(TVaskKestroSettings::NoColor));
    EXPECT_TRUE(ini.ValueExists("debug", "collectControllerCSVs"));
    // Taken before the helper is destroyed, for the comparison after the block.
    written = testsupport::ReadFile(File());
  }
  // Closing without a change writes nothing more.
  EXPECT_EQ(testsupport::ReadFile(File()), written);
}

// The file removed or emptied while the panel was open: a save wrote the one changed key into an empty document,
// and the service started on it without a database.
TEST_F(SettingsHelper, ASaveIntoAFileThatLostItsContentWritesEverySettingThePanelHolds) {
  // The action damages the file after the helper has read it, so the old values survive only in
  // the helper's memory.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> lose;
  };
  // Three different states for the reader: no file, a file of zero bytes that is not XML at all,
  // and a valid document without keys.
  const Case cases[] = {
      {"removed", [](const std::string& file) { fs::remove(file); }},
      {"emptied", [](const std::string& file) { testsupport::WriteFile(file, ""); }},
      {"an empty document", [](const std::string& file) { testsupport::WriteFile(file, "<conf/>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(
        "<httpServer port=\"9443\"/><database address=\"db.example\" user=\"ADMIN\" pass=\"secret\" "
        "path=\"/srv/kestro.fdb\"/><debug collectBadStatusXMLs=\"1\"/>");
    TVaskKestroSettingsHelper settings;
    c.lose(File());
    // The only change made; the other values checked below have to come from what the helper read
    // before the loss.
    settings.SetDataCollectorTimeoutRead(6000);
    settings.Save();

    TIniXMLFile ini(File());
    EXPECT_EQ(ini.ReadInteger("dataCollector\\timeouts", "read", 0), 6000);
    EXPECT_EQ(ini.ReadInteger("httpServer", "port", 0), 9443);
    EXPECT_EQ(ini.ReadString("database", "address", "?"), "db.example");
    EXPECT_EQ(ini.ReadString("database", "user", "?"), "ADMIN");
    EXPECT_EQ(ini.ReadString("database", "pass", "?"), "secret");
    EXPECT_EQ(ini.ReadString("database", "path", "?"), "/srv/kestro.fdb");
    EXPECT_TRUE(ini.ReadBool("debug", "collectBadStatusXMLs", false));
    // This key was neither in the starting file nor set here, so defaults are written too when the
    // whole content is gone.
    EXPECT_TRUE(ini.ValueExists("report", "maxQueryRowCount"));
  }
}

// One key removed by someone else: the panel puts back what it showed; keys the file never held stay out.
TEST_F(SettingsHelper, AKeyTheFileLostIsWrittenBackWithThePanelsValue) {
  WriteSettings("<database user=\"ADMIN\" path=\"/srv/kestro.fdb\"/>");
  TVaskKestroSettingsHelper settings;
  {
    TIniXMLFile ini(File());
    // Leaves UpdateFile as the one write, at a known point before the helper saves.
    ini.SetSaveOnFree(false);
    ini.DeleteKey("database", "path");
    ini.UpdateFile();
  }
  // No setter was called, so the missing path is noticed by comparing the file with what the
  // helper read from it.
  settings.Save();
  TIniXMLFile ini(File());
  EXPECT_EQ(ini.ReadString("database", "path", "?"), "/srv/kestro.fdb");
  EXPECT_EQ(ini.ReadString("database", "user", "?"), "ADMIN");
  // The port was not in the file at the start, so its absence is no loss and its default is not
  // added.
  EXPECT_FALSE(ini.ValueExists("httpServer", "port"));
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
  // The values here are only trial input, and the destructor would otherwise write the last case
  // into the file.
  settings.SetSaveOnDestroy(false);
  // One helper serves all the cases, so each sets all four fields and nothing is left over from
  // the case before.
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
  // Held by pointer so that reset() can trigger the write of the destructor after the outside edit
  // and before the checks.
  auto settings = std::make_unique<TVaskKestroSettingsHelper>();
  settings->SetDBPath("/new.fdb");
  settings->SetServerDefaultPort(9443);
  // The file has no report section, so the value read was the default, and setting an equal value
  // must not mark the key as changed; the check below finds it absent.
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
  // The helper still holds SYSDBA from its own reading. Writing back everything it holds would
  // undo the administrator's edit.
  EXPECT_EQ(ini.ReadString("database", "user", "?"), "ADMIN");
  EXPECT_EQ(ini.ReadString("extra", "keep", "?"), "1");
  EXPECT_FALSE(ini.ValueExists("httpServer", "altPort"));
  EXPECT_FALSE(ini.ValueExists("report", "maxQueryRowCount"));
  EXPECT_FALSE(ini.SectionExists("caching"));
}

// A save has to clear the mark of a change. The path goes from /a.fdb to /b.fdb by the first Save,
// then to /c.fdb from outside; the second Save finds nothing changed and nothing missing, so
// /c.fdb stays.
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
  // Read while the helper is still alive, so the result shows the second Save and not the
  // destructor.
  EXPECT_EQ(TIniXMLFile(File()).ReadString("database", "path", "?"), "/c.fdb");
}

}  // namespace
