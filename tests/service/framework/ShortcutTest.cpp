/*
 * Drives the static logging calls of TVaskKestroShortcut and checks what reaches the weekly log
 * file, the debug folder and the row inserts. The inserts are replaced by lambdas that collect
 * rows or throw, so no database takes part. The logger, the inserts and the ServiceReady flag
 * belong to the whole process, which is why the fixture puts them back after a test. The logger
 * writes on its own thread, so a test has to flush it before it reads the file.
 */
#include "framework/Classes.Shortcut.h"

#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "framework/Classes.ServiceRegistry.h"
#include "vask/AppUtils.h"
#include "vask/TextUtils.h"

namespace {

namespace fs = std::filesystem;

// The weekly log files of the shared logger, in a data folder of the test's own.
class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppCompanyFolder("Morvent/");
    fOldLevel = TLogObject::Instance().GetLogLevel();
  }
  void TearDown() override {
    // The lambdas of a test capture its local variables by reference. These are gone once the test
    // body has returned, so no insert may stay registered.
    TVaskKestroShortcut::SetLogRowInserts(nullptr, nullptr);
    TVaskKestroServiceRegistry::ServiceReady = false;
    // Flushed before the level changes and before the members, the data folder among them, are
    // destroyed.
    TLogObject::Instance().Flush();
    TLogObject::Instance().SetLogLevel(fOldLevel);
    TLogObject::Instance().SetLogFName("");
  }
  std::string Folder() const { return dir.Str() + "/Morvent/" + AppName() + "/"; }
  // The weekly file's lines, decoded from UTF-16 (ASCII test texts only).
  std::vector<std::string> WeeklyLines() {
    // Without the flush, lines still queued for the logger's thread would be missing from the
    // file.
    TLogObject::Instance().Flush();
    const std::string bytes = testsupport::ReadFile(TVaskKestroShortcut::WeeklyLogFName());
    std::vector<std::string> lines;
    std::string line;
    // Starts behind the two-byte order mark and takes the low byte of each little-endian unit: 61
    // 00 becomes "a". A dangling last byte is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      if (bytes[i] == '\r') continue;
      if (bytes[i] == '\n') {
        // In "[Error] [2024.02.14 10:00:00.000] loud" the first "] " is at 6, so the second search
        // starts at 7 and finds the end of the time; two characters on, "loud" begins. Later
        // brackets stay in the text.
        lines.push_back(line.substr(line.find("] ", line.find("] ") + 1) + 2));  // without level and time
        line.clear();
      } else {
        line += bytes[i];
      }
    }
    // Text behind the last line feed is not returned, so a line counts only once it is complete.
    return lines;
  }

  // Must be declared before env, whose initialiser reads dir.Str(); members are built in this
  // order and destroyed in reverse.
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"KORVANE_DATA", dir.Str()};
  TLogLevel fOldLevel = llWarning;
};

// An ISO week belongs to the year of its Thursday. So 30 December 2024, a Monday, is in week 1 of
// 2025, and 3 January 2021, a Sunday, is still in week 53 of 2020. The two February dates share
// one name although a year lies between them.
TEST_F(Shortcut, WeeklyFileIsNamedByTheIsoWeekWithoutTheYear) {
  const struct {
    int y, m, d;
    const char* name;
  } cases[] = {{2024, 2, 14, "_week7.log"},
               {2025, 2, 12, "_week7.log"},
               {2024, 12, 30, "_week1.log"},
               {2021, 1, 3, "_week53.log"},
               {2026, 12, 12, "_week50.log"}};
  for (const auto& c : cases)
    EXPECT_EQ(TVaskKestroShortcut::WeeklyLogFName(EncodeDate(c.y, c.m, c.d)), Folder() + AppName() + c.name)
        << c.y << "-" << c.m << "-" << c.d;
}

TEST_F(Shortcut, LogToFileWritesTheWeeklyFileWithATimeStampOnceTheLevelAdmitsIt) {
  TLogObject::Instance().SetLogLevel(llWarning);
  // Info lies below the Warning threshold, so this text must not turn up later, even after the
  // level is lowered.
  TVaskKestroShortcut::LogToFile("before", llInfo);
  TLogObject::Instance().SetLogLevel(llDebug);
  TVaskKestroShortcut::LogToFile("after", llDebug);
  TLogObject::Instance().Flush();
  EXPECT_EQ(TLogObject::Instance().GetLogFName(), TVaskKestroShortcut::WeeklyLogFName());
  const std::string bytes = testsupport::ReadFile(TVaskKestroShortcut::WeeklyLogFName());
  ASSERT_GE(bytes.size(), 2u);
  // FF FE is the byte order mark of little-endian UTF-16.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string ascii;
  for (size_t i = 2; i < bytes.size(); i += 2) ascii += bytes[i];
  // regex_match has to cover the whole text, so a leftover "before" line or a second "after" would
  // fail here too.
  EXPECT_TRUE(std::regex_match(ascii, std::regex(R"(\[Debug\] \[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}\] after\r\n)")))
      << ascii;
}

TEST_F(Shortcut, SystemLogWritesARowOnlyWhileTheServiceIsReady) {
  std::vector<std::string> rows;
  TVaskKestroShortcut::SetLogRowInserts([&](const nlohmann::ordered_json& row) { rows.push_back(row.dump()); },
                                        nullptr);
  TVaskKestroShortcut::SystemLog("not ready", true, llError);
  TVaskKestroServiceRegistry::ServiceReady = true;
  TVaskKestroShortcut::SystemLog("ready", true, llError);
  TVaskKestroShortcut::SystemLog("row only", false, llError);
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"text":"ready"})", R"({"text":"row only"})"}));
  // "row only" is missing here because its second argument, false, keeps it out of the file; "not
  // ready" got its line although it got no row.
  EXPECT_EQ(WeeklyLines(), (std::vector<std::string>{"not ready", "ready"}));
}

TEST_F(Shortcut, AFailedSystemLogRowBecomesAnErrorLineWhenTheFileWasAsked) {
  TVaskKestroServiceRegistry::ServiceReady = true;
  TVaskKestroShortcut::SetLogRowInserts([](const nlohmann::ordered_json&) { throw std::runtime_error("refused"); },
                                        nullptr);
  // This insert fails as well, but the caller did not ask for the file, so neither the text nor
  // the failure is written.
  TVaskKestroShortcut::SystemLog("quiet", false, llError);
  TVaskKestroShortcut::SystemLog("loud", true, llWarning);
  EXPECT_EQ(WeeklyLines(),
            (std::vector<std::string>{"loud", "Error while trying to save log message -- loud --. refused"}));
}

TEST_F(Shortcut, ActionLogWritesItsRowAndOnlyAFailureToTheFile) {
  std::vector<std::string> rows;
  bool fail = false;
  TVaskKestroShortcut::SetLogRowInserts(nullptr, [&](const nlohmann::ordered_json& row) {
    // Thrown before the row is collected, so rows holds only what was really accepted.
    if (fail) throw std::runtime_error("no table");
    rows.push_back(row.dump());
  });
  TVaskKestroShortcut::ActionLog(5, "switch", 7);  // the service's readiness is not consulted
  fail = true;
  // The byte FF never occurs in valid UTF-8. It ends up as U+FFFD, which is EF BF BD in the line
  // expected below.
  TVaskKestroShortcut::ActionLog(2, "bad \xFF", -1);
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"type":"5","operation":"switch","controller_id":"7"})"}));
  // Invalid UTF-8 in the operation does not stop the error line.
  EXPECT_EQ(WeeklyLines().size(), 1u);
  // The raw bytes are searched because WeeklyLines keeps only low bytes and could not show U+FFFD.
  const std::string bytes = testsupport::ReadFile(TVaskKestroShortcut::WeeklyLogFName());
  EXPECT_NE(bytes.find(Utf8ToUtf16LE("] Error while trying to save action log message -- "
                                     "{\"type\":\"2\",\"operation\":\"bad \xEF\xBF\xBD\",\"controller_id\":\"-1\"} "
                                     "--. no table\r\n")),
            std::string::npos);
}

TEST_F(Shortcut, RejectedDocumentsStayInTheDebugFolderBesideTheLog) {
  TVaskKestroShortcut::LogToFile("x", llError);
  const std::string debug = Folder() + "debug/";
  TVaskKestroShortcut::SaveBadStatusXML("status.xml", "first");
  TVaskKestroShortcut::SaveBadStatusXML("status.xml", "second");
  EXPECT_EQ(testsupport::ReadFile(debug + "status.xml"), "second");

  // A name from a device cannot leave the folder.
  TVaskKestroShortcut::SaveBadStatusXML("../../escape.xml", "a");
  TVaskKestroShortcut::SaveBadStatusXML("/tmp/abs:x.xml", "b");
  // No usable file name is left of this one. The count of three below shows that it is not stored.
  TVaskKestroShortcut::SaveBadStatusXML("..", "c");
  EXPECT_EQ(testsupport::ReadFile(debug + "....escape.xml"), "a");
  EXPECT_EQ(testsupport::ReadFile(debug + "tmpabsx.xml"), "b");
  EXPECT_FALSE(fs::exists(dir.Path() / "escape.xml"));
  EXPECT_FALSE(fs::exists(dir.Path() / "Morvent" / "escape.xml"));
  // The log's own file is written by its thread whenever it gets to it, so only the debug folder is counted.
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(debug))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(files, 3u);  // the three rejected documents, under their cleaned names
}

// Rows made while a holder lives on the thread wait for the outermost one and keep their order; another thread's
// rows meanwhile are written at once.
TEST_F(Shortcut, ActionLogRowsWaitForTheOutermostHolderOfTheirThread) {
  std::vector<std::string> rows;
  std::mutex rowsLock;
  TVaskKestroShortcut::SetLogRowInserts(nullptr, [&](const nlohmann::ordered_json& row) {
    // The insert runs on the test's thread and on the second one, so rows needs a lock.
    std::lock_guard lock(rowsLock);
    rows.push_back(row.at("operation").get<std::string>());
  });
  {
    TVaskKestroShortcut::TActionLogsAfter outer;
    TVaskKestroShortcut::ActionLog(3, "first", 1);
    {
      // The end of this holder must not write anything: otherwise "first" and "second" would stand
      // before "elsewhere".
      TVaskKestroShortcut::TActionLogsAfter inner;
      TVaskKestroShortcut::ActionLog(3, "second", 1);
    }
    // Joined at once, so the other thread's row is certain to be there when rows is compared.
    std::thread([] { TVaskKestroShortcut::ActionLog(3, "elsewhere", 2); }).join();
    // Declared after outer and therefore released before outer is destroyed. The waiting rows are
    // inserted at that moment and take the same lock, so the reverse order would deadlock.
    std::lock_guard lock(rowsLock);
    EXPECT_EQ(rows, std::vector<std::string>{"elsewhere"});
  }
  TVaskKestroShortcut::ActionLog(3, "after", 1);
  EXPECT_EQ(rows, (std::vector<std::string>{"elsewhere", "first", "second", "after"}));
}

}  // namespace
