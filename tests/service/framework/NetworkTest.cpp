/*
 * Checks how host names become address lists, how a server's socket bindings follow such a list,
 * and how a watcher reports address changes of the machine. Several checks use the addresses of
 * the machine they run on, so they compare results with each other instead of with fixed values.
 * The watcher test changes the loopback adapter and removes its address again.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "framework/IPChangeNotify.h"
#include "framework/Network.h"
#include "vask/TextUtils.h"

namespace {

std::string HostName() {
  // The buffer starts as zeros and its last byte is kept out of the call, so the text ends even if
  // the name was cut to fit.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(ResolveHostAddresses, LocalNamesGiveLoopbackThenTheMachinesIPv4Addresses) {
  std::vector<std::string> reference;
  // Asserted, because the checks below read the first entry and use this list as the reference for
  // the other spellings.
  ASSERT_TRUE(ResolveHostAddresses("localhost", reference));
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(reference[0], "127.0.0.1");
  for (size_t i = 1; i < reference.size(); ++i) {
    EXPECT_EQ(reference[i].find(':'), std::string::npos) << "no IPv6: " << reference[i];
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_NE(reference[i].rfind("127.", 0), 0u) << "one loopback address only: " << reference[i];
  }
  for (const std::string& name :
       {std::string("LOCALHOST"), std::string(" localhost "), UpperCaseAscii(HostName()), LowerCaseAscii(HostName())}) {
    // The old entry shows that the list is replaced, not added to.
    std::vector<std::string> list{"stale"};
    EXPECT_TRUE(ResolveHostAddresses(name, list)) << name;
    EXPECT_EQ(list, reference) << name;
  }
}

TEST(ResolveHostAddresses, OtherNames) {
  struct Case {
    const char* Host;
    bool Result;
    std::vector<std::string> List;
  };
  // A blank name succeeds with no addresses, which differs from a name that cannot be resolved:
  // that one returns false and also clears the list. The ending .invalid is reserved and never
  // resolves in public DNS.
  for (const auto& c : {Case{"", true, {}}, Case{"   ", true, {}}, Case{"10.1.2.3", true, {"10.1.2.3"}},
                        Case{"no-such-host.invalid", false, {}}}) {
    std::vector<std::string> list{"stale"};
    EXPECT_EQ(ResolveHostAddresses(c.Host, list), c.Result) << "'" << c.Host << "'";
    EXPECT_EQ(list, c.List) << "'" << c.Host << "'";
  }
}

TEST(SetServerBindings, RebindsOnlyWhenPortOrAddressesChanged) {
  struct Case {
    const char* Name;
    std::uint16_t Port;
    std::vector<std::string> Addresses;
    bool Rebuilt;
    std::string BoundList;
  };
  // Applied one after the other to the same bindings.
  const std::vector<Case> steps = {
      {"FirstBinding", 8266, {"127.0.0.1", "10.0.0.5"}, true, "127.0.0.1, 10.0.0.5"},
      {"Unchanged", 8266, {"127.0.0.1", "10.0.0.5"}, false, ""},
      {"AddressAdded", 8266, {"127.0.0.1", "10.0.0.5", "10.0.0.6"}, true, "127.0.0.1, 10.0.0.5, 10.0.0.6"},
      {"OrderChanged", 8266, {"127.0.0.1", "10.0.0.6", "10.0.0.5"}, true, "127.0.0.1, 10.0.0.6, 10.0.0.5"},
      {"PortChanged", 9000, {"127.0.0.1", "10.0.0.6", "10.0.0.5"}, true, "127.0.0.1, 10.0.0.6, 10.0.0.5"},
      {"AddressRemoved", 9000, {"127.0.0.1"}, true, "127.0.0.1"},
  };
  // Kept across all steps, so each result depends on the step before it: the same port and
  // addresses in the same order mean no rebuild, and the text of bound addresses is then cleared.
  TVaskSocketBindings bindings;
  for (const auto& step : steps) {
    const TVaskSocketBindings before = bindings;
    std::string bound = "stale";
    EXPECT_EQ(SetServerBindings(bindings, step.Port, step.Addresses, bound), step.Rebuilt) << step.Name;
    EXPECT_EQ(bound, step.BoundList) << step.Name;
    EXPECT_EQ(bindings.DefaultPort, step.Port) << step.Name;
    EXPECT_TRUE(BindingsMatch(bindings, step.Addresses)) << step.Name;
    // BindingsMatch is given no port, so the port of each item is checked here; after PortChanged
    // none may keep 8266.
    for (const auto& b : bindings.Items) EXPECT_EQ(b.Port, step.Port) << step.Name;
    if (!step.Rebuilt) {
      EXPECT_EQ(bindings.Items.size(), before.Items.size()) << step.Name;
    }
  }
}

TEST(SetServerBindings, UsesTheMachinesAddresses) {
  std::vector<std::string> local;
  ResolveHostAddresses("localhost", local);
  TVaskSocketBindings bindings;
  std::string bound;
  // Without an address list the function takes the machine's own, the same as those found for
  // localhost. The second call finds nothing changed.
  EXPECT_TRUE(SetServerBindings(bindings, 8266, bound));
  EXPECT_TRUE(BindingsMatch(bindings, local));
  EXPECT_FALSE(SetServerBindings(bindings, 8266, bound));
  EXPECT_EQ(bound, "");
}

TEST(BindingsMatch, ComparesAddressesInOrder) {
  TVaskSocketBindings bindings{80, {{"127.0.0.1", 80}, {"10.0.0.1", 80}}};
  EXPECT_TRUE(BindingsMatch(bindings, {"127.0.0.1", "10.0.0.1"}));
  EXPECT_FALSE(BindingsMatch(bindings, {"10.0.0.1", "127.0.0.1"}));
  EXPECT_FALSE(BindingsMatch(bindings, {"127.0.0.1"}));
  EXPECT_TRUE(BindingsMatch(TVaskSocketBindings{}, {}));
}

// A real address change: an address of this process's own on the loopback adapter (needs the right to
// change addresses; skipped without it).
TEST(WaitForIPChangeThread, CallsBackAfterAnAddressChange) {
  // The process id picks the third part from 1 to 250, so that parallel runs rarely meet: id 1234
  // gives 1234 % 250 + 1 = 235, hence 127.77.235.9.
  const std::string address = "127.77." + std::to_string(getpid() % 250 + 1) + ".9/32";
  std::atomic<int> calls{0};
  {
    TWaitForIPChangeThread watcher([&] { ++calls; }, std::chrono::milliseconds(50));
    // Watching must begin before the address is added, or the change could pass unseen.
    watcher.Start();
    // A failing command means that the right is missing. The skip leaves the test at once, and the
    // watcher is destroyed on the way out.
    if (std::system(("ip addr add " + address + " dev lo 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "cannot add an address here";
    EXPECT_TRUE(testsupport::WaitFor([&] { return calls > 0; }));
    EXPECT_EQ(std::system(("ip addr del " + address + " dev lo 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return calls > 1; }));
  }
  // The block above has ended, and with it the watcher, so the count can no longer move.
  const int seen = calls;
  EXPECT_GE(seen, 2);
  EXPECT_EQ(calls, seen);  // nothing after the destructor
}

}  // namespace
