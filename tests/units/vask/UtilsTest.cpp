/*
 * Pins down the exact results of free helper functions: splitting tokens, hashing text, formatting
 * dates for SQL, moving files without overwriting, and reading version values embedded in a
 * program file. The text helpers run through tables of inputs and results, while the file helpers
 * work on real files in temporary folders. The last test is built only if the build names a
 * service program to inspect.
 */
#include "vask/Utils.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// NextToken returns the token and shortens its argument to the rest, so a case needs both results.
struct NextTokenCase {
  std::string input;
  char delimiter;
  std::string token, rest;
};

TEST(NextToken, SplitsAtTheFirstDelimiter) {
  const std::vector<NextTokenCase> cases = {
      {"127.0.0.1:C:/Data/DB.FDB", ':', "127.0.0.1", "C:/Data/DB.FDB"},  // further colons stay in the rest
      {"/var/lib/kestro.fdb", ':', "/var/lib/kestro.fdb", ""},           // no delimiter: all of it
      {"1.9", '.', "1", "9"},
      {"", '.', "", ""},
      {".9", '.', "", "9"},
      {"1.", '.', "1", ""},
  };
  for (const auto& c : cases) {
    // A copy, because the call changes the string and the table is const.
    std::string s = c.input;
    EXPECT_EQ(NextToken(s, c.delimiter), c.token) << c.input;
    EXPECT_EQ(s, c.rest) << c.input;
  }
}

TEST(SHA512Hex, DigestsSevenBitTextAsUpperCaseHex) {
  struct Case {
    std::string input, digest;
  };
  const std::vector<Case> cases = {
      {"abc",
       "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE"
       "80E2A9AC94FA54CA49F"},
      {"",
       "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A"
       "81A538327AF927DA3E"},
  };
  for (const auto& c : cases) EXPECT_EQ(SHA512Hex(c.input), c.digest) << c.input;
}

// Text is reduced to ASCII before hashing, with one question mark per UTF-16 code unit and not per
// byte. A digest does not show its input, so each case compares it with the digest of the reduced
// text written out.
TEST(SHA512Hex, CountsEveryCharacterBeyondSevenBitsAsQuestionMarks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P\xC3\xA4ss", "P?ss"},  // two UTF-8 bytes, one character
      {"\xE2\x82\xAC"
       "1",
       "?1"},                          // three bytes
      {"x\xF0\x9F\x94\x91y", "x??y"},  // beyond the basic plane: two UTF-16 code units
      {"\xFF"
       "a",
       "?a"},           // a byte that starts nothing
      {"a\xC3", "a?"},  // cut short at the end
  };
  for (const auto& [text, ascii] : cases) {
    EXPECT_EQ(SHA512Hex(text), SHA512Hex(ascii)) << ascii;
    // 512 bits at four bits per hex digit make 128 characters.
    EXPECT_EQ(SHA512Hex(text).size(), 128u);
  }
}

TEST(SQLDateTexts, UseFixedSeparatorsAndOptionalQuotes) {
  // Every part except the year needs padding: 45 ms must appear as .045, and 5 March as 05.03 with
  // the day first.
  const TDateTime value = EncodeDate(2021, 3, 5) + EncodeTime(7, 8, 9, 45);
  struct Case {
    const char* name;
    // The three formatters share one signature, which lets a single loop call them through a
    // pointer.
    std::string (*format)(TDateTime, bool);
    bool quoted;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"DateToSQL", &DateToSQL, true, "'05.03.2021'"},
      {"DateToSQL", &DateToSQL, false, "05.03.2021"},
      {"DateTimeToSQL", &DateTimeToSQL, false, "05.03.2021 07:08:09.045"},
      {"DateTimeToSQL", &DateTimeToSQL, true, "'05.03.2021 07:08:09.045'"},
      {"TimeToSQL", &TimeToSQL, false, "07:08:09.045"},
      {"TimeToSQL", &TimeToSQL, true, "'07:08:09.045'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.format(value, c.quoted), c.expected) << c.name << " quoted=" << c.quoted;
  // The last millisecond of a year must not round up into the next day, although the value is a
  // floating-point number of days.
  EXPECT_EQ(DateTimeToSQL(EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 999), false), "31.12.1999 23:59:59.999");
}

TEST(MoveFileUnique, NeverReplacesAFileOfTheSameName) {
  testsupport::TempDir dir;
  const auto folder = dir.Path() / "to";
  std::filesystem::create_directory(folder);
  // Occupies the first numbered name, so the second move has to skip _1 and take _2.
  testsupport::WriteFile(folder / "log_1.csv", "taken");
  std::vector<std::string> moved;
  for (const char* content : {"first", "second", "third"}) {
    testsupport::WriteFile(dir.Path() / "log.csv", content);
    std::error_code error;
    const auto target = MoveFileUnique(dir.Path() / "log.csv", folder, "log", ".csv", error);
    // Stops before an empty path is read as a file in the lines below.
    ASSERT_FALSE(target.empty()) << error.message();
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "log.csv"));
    moved.push_back(target.filename().string() + "=" + testsupport::ReadFile(target));
  }
  EXPECT_EQ(moved, (std::vector<std::string>{"log.csv=first", "log_2.csv=second", "log_3.csv=third"}));
  EXPECT_EQ(testsupport::ReadFile(folder / "log_1.csv"), "taken");

  std::error_code error;
  EXPECT_TRUE(MoveFileUnique(dir.Path() / "missing.csv", folder, "x", ".csv", error).empty());
  // Failure is reported through the error code and an empty path, not by an exception.
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  testsupport::WriteFile(dir.Path() / "log.csv", "kept");
  // A missing target folder is not created; the move fails and the source stays where it was.
  EXPECT_TRUE(MoveFileUnique(dir.Path() / "log.csv", dir.Path() / "absent", "log", ".csv", error).empty());
  EXPECT_EQ(testsupport::ReadFile(dir.Path() / "log.csv"), "kept");
}

class FileVersion : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir.Str() + "/" + name;
    testsupport::WriteFile(path, content);
    return path;
  }
  testsupport::TempDir dir;
};

TEST_F(FileVersion, ReadsTheValuesOfTheVersionBlock) {
  using namespace std::string_literals;
  // The layout is the marker, then names and values each ended by a NUL, then one more NUL to
  // close the block. The s suffix keeps the embedded NULs, where a plain literal would stop at the
  // first. The literals are split so that a digit after \0 is not read as part of the octal
  // escape.
  const std::string block =
      "KORVANE-VERSION-INFO\0FileVersion\0"
      "2.3.4\0ProductVersion\0"
      "2.3\0\0"s;
  // The marker also stands alone (as in the reader's own constants) before the real block.
  const std::string file = Write("prog",
                                 "\x7F"
                                 "ELF junk KORVANE-VERSION-INFO\0other\0"s +
                                     block + "tail");
  // The earlier marker is followed by "other" and not by a value pair, so the reader must go on to
  // the next marker.
  EXPECT_EQ(GetFileVersionString(file, "FileVersion"), "2.3.4");
  EXPECT_EQ(GetFileVersionString(file, "ProductVersion"), "2.3");
  EXPECT_EQ(GetFileVersionString(file, "CompanyName"), "");
  EXPECT_EQ(GetFileVersionString(Write("plain", "no block here"), "FileVersion"), "");
  // The text ends without the closing NULs. A value cut off by the end of the file counts as
  // absent and is not returned in part.
  EXPECT_EQ(GetFileVersionString(Write("cut",
                                       "KORVANE-VERSION-INFO\0FileVersion\0"
                                       "1.0"s),
                                 "FileVersion"),
            "");
  EXPECT_EQ(GetFileVersionString(dir.Str() + "/missing", "FileVersion"), "");
}

#ifdef KORVANE_SERVICE_FILE
// Uses the built program and not a made-up block, so it also proves that the build embeds the
// layout the reader expects.
TEST_F(FileVersion, TheServiceProgramCarriesItsCompiledInVersion) {
  EXPECT_EQ(GetFileVersionString(KORVANE_SERVICE_FILE, "FileVersion"), KORVANE_VERSION);
}
#endif

}  // namespace
