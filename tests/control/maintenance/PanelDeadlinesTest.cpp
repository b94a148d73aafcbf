// How long the panel waits for a database server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "PanelTestSupport.h"
#include "TestSupport.h"
#include "maintenance/PanelDatabase.h"
#include "maintenance/PanelServices.h"

// A server that took the connection and never answered held the panel's SQL connection and its services
// manager (backup, restore) for minutes: both give up at the deadline, as unavailable.
TEST(PanelDeadlines, AMuteServerFailsEveryWayIn) {
  using namespace std::chrono;
  TMuteServer mute;
  testsupport::TempDir folder;
  const std::string settings = folder.Path().string() + "/";
  SetPanelCallDeadlineForTest(seconds(1));
  struct {
    const char* name;
    std::function<void()> attach;
  } cases[] = {
      {"SQL connection",
       [&] {
         TPanelConnection(TPanelConnectionParams{mute.Address(), "SYSDBA", "x", "/k.fdb", settings}).Connect();
       }},
      {"services manager", [&] { TPanelServices(mute.Address(), "SYSDBA", "x", settings).Attach(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = mute.Taken();
    const auto start = steady_clock::now();
    EXPECT_THROW(c.attach(), EPanelDatabaseError);
    // Far beyond the deadline, far below the minutes it took.
    EXPECT_LT(steady_clock::now() - start, seconds(20));
    EXPECT_EQ(mute.Taken(), before + 1);  // it did reach the server
  }
  SetPanelCallDeadlineForTest(PanelCallDeadline);
}
