#include "maintenance/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "maintenance/PanelDatabase.h"

namespace {

namespace fs = std::filesystem;

using TReplace = void (*)(const std::string&, const std::function<void(const std::string&)>&);

// A backup or restore into the new file beside the target, by the server's hand: it writes the new file, or
// writes part of it and fails (a full disk, a dead server, no backup to read).
struct ReplaceCase {
  const char* name;
  TReplace replace;
  bool linked;        // the target is a symbolic link to a file in another folder
  bool oldExists;     // there is a file to replace
  bool fails;         // the server writes half and fails
  bool heldLocked;    // an engine has the old file open and locked
  const char* error;  // part of what the failure says; empty: none
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReplacedWhenWhole : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplacedWhenWhole, TheOldFileStaysUntilTheNewOneIsWhole) {
  const ReplaceCase& c = GetParam();
  testsupport::TempDir dir;
  fs::create_directories(dir.Path() / "chosen");
  fs::create_directories(dir.Path() / "store");
  const fs::path target = dir.Path() / "chosen" / "keep.fbk";
  const fs::path real = c.linked ? dir.Path() / "store" / "keep.fbk" : target;
  if (c.linked) fs::create_symlink("../store/keep.fbk", target);
  if (c.oldExists) testsupport::WriteFile(real, "old");
  int lockFd = -1;
  if (c.heldLocked) {
    lockFd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  }
  std::string written;
  std::string error;
  try {
    c.replace(target.string(), [&](const std::string& file) {
      written = file;
      testsupport::WriteFile(file, c.fails ? "ne" : "new");
      if (c.fails) throw EPanelDatabaseError("free disk space exhausted");
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (lockFd >= 0) ::close(lockFd);
  if (*c.error == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Written beside the file it replaces, which may be in another folder than the link.
  EXPECT_TRUE(fs::equivalent(fs::path(written).parent_path(), real.parent_path())) << written;
  EXPECT_EQ(fs::is_symlink(target), c.linked);
  const bool replaced = *c.error == '\0';
  if (replaced || c.oldExists) {
    EXPECT_EQ(testsupport::ReadFile(target), replaced ? "new" : "old");
  } else {
    EXPECT_FALSE(fs::exists(target));
  }
  // Nothing else is left: no partial file beside either name.
  const bool realThere = replaced || c.oldExists;
  EXPECT_EQ(Names(dir.Path() / "chosen"),
            realThere || c.linked ? std::vector<std::string>{"keep.fbk"} : std::vector<std::string>{});
  if (c.linked) {
    EXPECT_EQ(Names(dir.Path() / "store"),
              realThere ? std::vector<std::string>{"keep.fbk"} : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedWhenWhole,
    ::testing::Values(
        ReplaceCase{"BackupOverTheLastOne", BackupInPlace, false, true, false, false, ""},
        ReplaceCase{"BackupIntoANewFile", BackupInPlace, false, false, false, false, ""},
        ReplaceCase{"FailedBackupKeepsTheLastOne", BackupInPlace, false, true, true, false,
                    "free disk space exhausted"},
        ReplaceCase{"FailedBackupLeavesNoPartialFile", BackupInPlace, false, false, true, false,
                    "free disk space exhausted"},
        ReplaceCase{"BackupThroughALink", BackupInPlace, true, true, false, false, ""},
        ReplaceCase{"FailedBackupThroughALink", BackupInPlace, true, true, true, false, "free disk space exhausted"},
        ReplaceCase{"RestoreOverADatabase", RestoreInPlace, false, true, false, false, ""},
        ReplaceCase{"RestoreThroughALink", RestoreInPlace, true, true, false, false, ""},
        ReplaceCase{"RestoreThroughALinkToNoFileYet", RestoreInPlace, true, false, false, false, ""},
        ReplaceCase{"FailedRestoreThroughALink", RestoreInPlace, true, true, true, false, "free disk space exhausted"},
        ReplaceCase{"RestoreOverADatabaseInUse", RestoreInPlace, true, true, false, true, "is in use"}),
    [](const auto& info) { return std::string(info.param.name); });

// A backup killed with the panel left keep.fbk.part, never removed: the next one staged to .part1, and the orphan
// could grow to the database's size. A backup removes what killed ones left, but not what a backup still running
// into the same file writes.
TEST(BackupInPlace, PartialFilesOfKilledBackupsGoUnlessAnotherBackupRuns) {
  struct Case {
    const char* name;
    bool otherBackupRuns;
    const char* stagedAs;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"killed before", false, "keep.fbk.part", {"keep.fbk", "keep.fbk.parts", "other.fbk.part"}},
      {"running beside",
       true,
       "keep.fbk.part2",
       {"keep.fbk", "keep.fbk.part", "keep.fbk.part.lock", "keep.fbk.part1", "keep.fbk.parts", "other.fbk.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    for (const char* name : {"keep.fbk", "keep.fbk.part", "keep.fbk.part1", "keep.fbk.parts", "other.fbk.part"})
      testsupport::WriteFile(dir.Path() / name, "x");
    int other = -1;
    if (c.otherBackupRuns) {
      other = ::open((dir.Path() / "keep.fbk.part.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      ASSERT_EQ(::flock(other, LOCK_EX), 0);
    }
    std::string staged;
    BackupInPlace((dir.Path() / "keep.fbk").string(), [&](const std::string& file) {
      staged = fs::path(file).filename().string();
      testsupport::WriteFile(file, "new");
    });
    if (other >= 0) ::close(other);
    EXPECT_EQ(staged, c.stagedAs);
    EXPECT_EQ(testsupport::ReadFile(dir.Path() / "keep.fbk"), "new");
    EXPECT_EQ(Names(dir.Path()), c.left);
  }
}

}  // namespace
