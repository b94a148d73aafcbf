/*
 * Checks how log lines are built, queued and written to a UTF-16 file. AddEvent queues a line if
 * the level admits it, and a batch reaches the file through Flush, the interval thread or the
 * destructor. Most tests use an interval of an hour and call Flush themselves, so the file's
 * content can be compared byte for byte at a known moment.
 */
#include "vask/Logger.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "vask/TextUtils.h"

namespace {

namespace fs = std::filesystem;

// Builds the expected bytes: one little-endian byte-order mark, then the lines, each ended by CR
// LF.
std::string Utf16File(const std::vector<std::string>& lines) {
  std::string bytes = "\xFF\xFE";
  for (const auto& l : lines) bytes += Utf8ToUtf16LE(l + "\r\n");
  return bytes;
}

class Logger : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the log writes its remaining lines before the
  // folder object goes.
  testsupport::TempDir dir;
  std::string file = (dir.Path() / "k.log").string();
  // A long interval: the test decides when batches are written.
  TLogObject log{std::chrono::hours(1)};
};

TEST_F(Logger, LineFormat) {
  EXPECT_EQ(log.BuildLine("DBBackup: Start", llInfo, false), "[Info] DBBackup: Start");
  EXPECT_EQ(log.BuildLine("x", llError, false), "[Error] x");
  EXPECT_EQ(log.BuildLine("x", llWarning, false), "[Warning] x");
  const std::string stamped = log.BuildLine("DBBackup: Start", llDebug, true);
  EXPECT_TRUE(
      std::regex_match(stamped, std::regex(R"(\[Debug\] \[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}\] DBBackup: Start)")))
      << stamped;
}

TEST_F(Logger, WritesUtf16WithByteOrderMarkAndCrLfInQueueOrder) {
  log.SetLogFName(file);
  log.AddEvent("first \xC3\xA4", llError, false);
  // The emoji lies outside the 16-bit range and needs a surrogate pair, four bytes in the file;
  // the a-umlaut above takes two.
  log.AddEvent("second \xF0\x9F\x98\x80", llWarning, false);
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Error] first \xC3\xA4", "[Warning] second \xF0\x9F\x98\x80"}));
  // Appended, never rewritten; a removed file comes back with a new byte-order mark.
  log.AddEvent("third", llError, false);
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Error] first \xC3\xA4", "[Warning] second \xF0\x9F\x98\x80"}) +
                                             Utf8ToUtf16LE("[Error] third\r\n"));
  fs::remove(file);
  log.AddEvent("fourth", llError, false);
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Error] fourth"}));
}

TEST_F(Logger, LevelAdmitsLinesUpToIt) {
  log.SetLogFName(file);
  log.AddEvent("info before", llInfo, false);  // the default level admits errors and warnings only
  // The level is applied when a line is added, not when it is written: the info line stays out
  // although the level is raised before the flush.
  log.SetLogLevel(llDebug);
  log.AddEvent("debug after", llDebug, false);
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Debug] debug after"}));
}

TEST_F(Logger, HeldBackLinesWaitUntilLoggingIsAllowed) {
  log.SetLogFName(file);
  log.StopFileLogging();
  log.AddEvent("held", llError, false);
  // A flush while logging is held back creates no file and keeps the queue.
  log.Flush();
  EXPECT_FALSE(fs::exists(file));
  log.StartFileLogging();
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Error] held"}));
}

TEST(LoggerThread, FlushesOnItsIntervalAndDrainsOnDestruction) {
  testsupport::TempDir dir;
  const auto file = (dir.Path() / "t.log").string();
  {
    TLogObject log{std::chrono::milliseconds(10)};
    log.SetLogFName(file);
    log.AddEvent("by the thread", llError, false);
    // The byte-order mark is two bytes, so a larger size means that text has arrived.
    EXPECT_TRUE(testsupport::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 2; }));
    log.SetLogFName(file);
  }
  {
    // With an hour's interval and no Flush, the line can reach the file only through the
    // destructor. The file already exists, so no second mark is written.
    TLogObject log{std::chrono::hours(1)};
    log.SetLogFName(file);
    log.AddEvent("at the end", llError, false);
  }
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Error] by the thread", "[Error] at the end"}));
}

TEST_F(Logger, ALineCallbackMayLogAgain) {
  // The callback runs while a batch is written; logging from it must neither block nor lose the line.
  log.SetLogFName(file);
  log.SetOnAddEvent([this](const std::string& line) {
    // Skipping lines that contain "echo" ends the chain; otherwise each echo would log another.
    if (line.find("echo") == std::string::npos) log.AddEvent("echo", llError, true);
  });
  log.AddEvent("first", llError, true);
  log.Flush();
  log.SetOnAddEvent(nullptr);
  // The second flush picks up the echo if it was queued too late for the first batch.
  log.Flush();
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find(Utf8ToUtf16LE("] first\r\n")), std::string::npos);
  EXPECT_NE(text.find(Utf8ToUtf16LE("] echo\r\n")), std::string::npos);
}

TEST_F(Logger, AFileWhoseFolderIsGoneComesBackWithItsFolder) {
  const std::string nested = (dir.Path() / "gone" / "k.log").string();
  log.SetLogFName(nested);
  // Nothing has created the folder "gone" yet, so writing the batch has to make it.
  log.AddEvent("back", llError, false);
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(nested), Utf16File({"[Error] back"}));
}

TEST_F(Logger, TheTimeStampFollowsItsFormat) {
  log.SetTimeStampFormat("yyyy");
  const std::string line = log.BuildLine("m", llError, true);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[Error\] \[\d{4}\] m)"))) << line;
}

TEST_F(Logger, ANewFileNameTakesTheNextBatchAndLeavesTheOldFile) {
  const std::string next = (dir.Path() / "next.log").string();
  log.SetLogFName(file);
  log.AddEvent("week 7", llError, false);
  log.Flush();
  log.AddEvent("queued before the switch", llError, false);
  // Queued lines are not tied to a file: the name in force when the batch is written decides where
  // they go.
  log.SetLogFName(next);
  log.Flush();
  EXPECT_EQ(testsupport::ReadFile(file), Utf16File({"[Error] week 7"}));
  EXPECT_EQ(testsupport::ReadFile(next), Utf16File({"[Error] queued before the switch"}));
}

}  // namespace
