// The turn at a table among processes: a lock on a file of the engine's lock folder, one per database file and
// table. Two objects stand for two processes (the lock belongs to the open file).
#include "firebird/Firebird.TableTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

class FirebirdTableTurnTest : public ::testing::Test {
 protected:
  FirebirdTableTurnTest() {
    std::ofstream(fDatabase) << "a database file";
    std::ofstream(fOther) << "another one";
    std::filesystem::create_directory_symlink(fDir.Path(), fLink);
  }

  testsupport::TempDir fDir, fLock;
  std::string fDatabase = fDir.Str() + "/korvane.fdb", fOther = fDir.Str() + "/other.fdb";
  std::string fLink = fDir.Str() + "-link";
  std::optional<testsupport::ScopedEnv> fEnv{std::in_place, "FIREBIRD_LOCK", fLock.Str()};
};

TEST_F(FirebirdTableTurnTest, OneProcessAtATimeHasATableOfADatabaseFile) {
  TFbTableTurn service(fDatabase, "t_items_data");
  ASSERT_FALSE(service.LockFile().empty());
  EXPECT_EQ(std::filesystem::path(service.LockFile()).parent_path(), fLock.Path());
  ASSERT_TRUE(service.TryTake());
  EXPECT_TRUE(service.TryTake()) << "taken again by its holder";

  struct {
    const char* what;
    std::string database, table;
    bool free;
  } cases[] = {
      {"the same file", fDatabase, "t_items_data", false},
      {"the same file by another path", fLink + "/korvane.fdb", "t_items_data", false},
      {"another table", fDatabase, "t_log", true},
      {"another file", fOther, "t_items_data", true},
  };
  for (const auto& c : cases) {
    TFbTableTurn panel(c.database, c.table);
    EXPECT_EQ(panel.TryTake(), c.free) << c.what;
  }

  TFbTableTurn panel(fDatabase, "t_items_data");
  service.Release();
  EXPECT_TRUE(panel.TryTake());
  EXPECT_FALSE(service.TryTake());
  panel.Release();
  service.Take();
  EXPECT_FALSE(panel.TryTake());
}

// A server's database, or an engine without a lock folder: nobody here can be waited for.
TEST_F(FirebirdTableTurnTest, NoTurnWithoutALockFolderOrAFileHere) {
  TFbTableTurn server("localhost/3051:" + fDatabase, "t_items_data");
  EXPECT_TRUE(server.LockFile().empty());
  fEnv.emplace("FIREBIRD_LOCK", std::nullopt);
  TFbTableTurn service(fDatabase, "t_items_data"), panel(fDatabase, "t_items_data");
  EXPECT_TRUE(service.LockFile().empty());
  service.Take();
  EXPECT_TRUE(panel.TryTake());
}

// A long run of short transactions keeps the turn for its slice, then hands it to one that waits, which has it
// before the run takes it back.
TEST_F(FirebirdTableTurnTest, ARunPassesTheTurnToOneWaitingOnceItsSliceIsOver) {
  TFbTableTurn run(fDatabase, "t_items_data");
  run.Take();
  std::atomic<bool> had = false;
  std::thread service([&] {
    TFbTableTurn turn(fDatabase, "t_items_data");
    turn.Take();
    had = true;
    turn.Release();
  });
  // Until the service shows itself waiting.
  while (!run.OthersWait()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  run.Pass(std::chrono::hours(1));
  EXPECT_FALSE(had) << "kept within its slice";
  run.Pass(std::chrono::milliseconds(0));
  EXPECT_TRUE(had) << "the one waiting had it first";
  service.join();
  run.Release();
}

}  // namespace
