/*
 * Checks the application helpers with fixed inputs, real files in temporary folders and the
 * running process itself. The parameter table builds a fresh TAppParams per row, while
 * InitAppUtils and SetAppCompanyFolder change state that later calls such as AppInstance and
 * GetAppDataFolder read. Tests that depend on such state therefore set it first, in the same test
 * body.
 */
#include "vask/AppUtils.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "vask/Tverinf.h"
#include "vask/Utils.h"

namespace {

struct ParamCase {
  std::vector<std::string> args;
  std::string key;
  bool exists;
  std::string value;
};

// The brackets make leading and trailing blanks of an argument visible in a failure message.
std::ostream& operator<<(std::ostream& os, const ParamCase& c) {
  os << "key " << c.key << " in";
  for (const auto& a : c.args) os << " [" << a << "]";
  return os;
}

TEST(AppParams, ParsesKeysCaseInsensitivelyAndKeepsValues) {
  // An argument is trimmed as a whole and then split at its first equals sign: "  key=  value with
  // = signs  " gives the key "key" and a value that keeps its two leading blanks and its second
  // equals sign.
  const ParamCase cases[] = {
      {{"INSTANCE=a", "instance=B"}, "Instance", true, "B"},  // the last occurrence wins
      {{"nossl"}, "NoSSL", true, ""},
      {{"NOSSL=1"}, "nossl", true, "1"},
      {{"  key=  value with = signs  "}, "KEY", true, "  value with = signs"},
      {{"=rest"}, "", true, "rest"},
      {{"other"}, "nossl", false, ""},
      {{}, "instance", false, ""},
      {{"\xC3\xA4x=1"}, "\xC3\xA4X", true, "1"},  // only a to z change case
      {{"\xC3\xA4x=1"}, "\xC3\x84X", false, ""},
      {{"\tkey=v\r\n"}, "key", true, "v"},  // trimmed of control characters too
      {{"a=1", "b=2", "A=3"}, "a", true, "3"},
  };
  for (const auto& c : cases) {
    TAppParams params(c.args);
    EXPECT_EQ(params.KeyExists(c.key), c.exists) << c;
    EXPECT_EQ(params.Value(c.key), c.value) << c;
  }
}

TEST(AppUtils, StripsCharactersAFileNameMayNotHold) {
  EXPECT_EQ(StripInvalidFileNameChars("ab/c:d"), "abcd");
  // The literal is split after \x1f because a hex escape takes in following hex digits, and b is
  // one.
  EXPECT_EQ(StripInvalidFileNameChars(std::string("a\"*/:<>?\\|\x01\x1f"
                                                  "b c")),
            "ab c");
  EXPECT_EQ(StripInvalidFileNameChars("plain-name_1.txt"), "plain-name_1.txt");
}

TEST(AppUtils, FileNameWithoutExtRemovesOnlyTheLastExtensionOfTheName) {
  EXPECT_EQ(FileNameWithoutExt("Korvane.xml"), "Korvane");
  EXPECT_EQ(FileNameWithoutExt("a.b.c"), "a.b");
  // The dot belongs to a folder, so nothing is cut.
  EXPECT_EQ(FileNameWithoutExt("/dir.d/file"), "/dir.d/file");
  EXPECT_EQ(FileNameWithoutExt("/dir/file.csv"), "/dir/file");
  EXPECT_EQ(FileNameWithoutExt("Korvane"), "Korvane");
}

TEST(AppUtils, DataFolderFollowsTheEnvironmentAndCompanyFolder) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env("KORVANE_DATA", dir.Str());
  SetAppCompanyFolder("Morvent/");
  EXPECT_EQ(GetAppDataFolder("Korvane"), dir.Str() + "/Morvent/Korvane/");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "Morvent/Korvane"));
  // With false as the third argument the path is returned but no folder is made.
  EXPECT_EQ(GetAppDataFolder("a", "b", false), dir.Str() + "/Morvent/a/b/");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "Morvent/a"));
  // An empty first sub-folder ignores the second.
  EXPECT_EQ(GetAppDataFolder("", "b", false), dir.Str() + "/Morvent/");

  testsupport::ScopedEnv unset("KORVANE_DATA", std::nullopt);
  EXPECT_EQ(GetAppDataFolder("Korvane", "", false), "/var/lib/Morvent/Korvane/");
}

TEST(AppUtils, ProgramNameComesFromTheRunningFile) {
  // This ties the test to the name of its own executable; renaming the target breaks it.
  EXPECT_EQ(AppName(), "units_vask_AppUtilsTest");
  EXPECT_EQ(AppPath() + AppFileName(), AppModulePath());
  EXPECT_EQ(AppPath().back(), '/');
}

TEST(AppUtils, DeleteFileIfUnlockedDeletesReadOnlyFilesButNotOpenOnes) {
  testsupport::TempDir dir;
  const auto file = (dir.Path() / "backup.fbk").string();
  EXPECT_TRUE(DeleteFileIfUnlocked(""));
  EXPECT_TRUE(DeleteFileIfUnlocked(file));  // missing
  EXPECT_FALSE(IsFileLocked(file));

  testsupport::WriteFile(file, "x");
  // Removing a file on POSIX needs write permission on its folder, not on the file.
  chmod(file.c_str(), 0444);
  EXPECT_TRUE(DeleteFileIfUnlocked(file));
  EXPECT_FALSE(std::filesystem::exists(file));

  testsupport::WriteFile(file, "x");
  {
    // Merely having the file open for reading counts as locked, even in the same process. The
    // block's end closes the stream, so the last deletion succeeds.
    std::ifstream held(file);
    EXPECT_TRUE(IsFileLocked(file));
    EXPECT_FALSE(DeleteFileIfUnlocked(file));
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  EXPECT_TRUE(DeleteFileIfUnlocked(file));
}

TEST(AppUtils, VersionInfoIsCompiledIn) {
  TVerInfo info;
  EXPECT_FALSE(info.FileVersion().empty());
  EXPECT_EQ(info.FileVersion(), info.ProductVersion());
}

TEST(AppUtils, InstanceArgumentLosesWhatAFileNameMayNotHold) {
  const char* argv[] = {"Korvane", "nossl", "instance=ab/c:d"};
  InitAppUtils(3, argv);
  EXPECT_EQ(AppInstance(), "abcd");
  EXPECT_TRUE(AppParams().KeyExists("NoSsl"));
  // A count of 1 hides the other two entries of the same array, so the earlier instance and
  // switches must be gone.
  InitAppUtils(1, argv);
  EXPECT_EQ(AppInstance(), "");
  EXPECT_FALSE(AppParams().KeyExists("nossl"));
}

}  // namespace
