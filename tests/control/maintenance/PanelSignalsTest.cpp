#include "maintenance/PanelSignals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// The signals blocked in this process, from its status file.
unsigned long long BlockedMask(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return ~0ULL;
}

bool Blocks(unsigned long long mask, int signal) { return (mask >> (signal - 1)) & 1U; }

}  // namespace

// The panel keeps both signals blocked, so that no handler (the database engine's) runs for them; a program it
// starts (by fork and exec, as a link's browser is started) gets them back and ends on them as usual.
TEST(PanelSignals, BlockedInThePanelNotInWhatItStarts) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t panel = ::fork();
  ASSERT_GE(panel, 0);
  if (panel == 0) {
    BlockQuitSignals();
    ::dup2(out[1], STDOUT_FILENO);
    std::ifstream own("/proc/self/status");
    std::printf("%s\n", std::string(std::istreambuf_iterator<char>(own), {}).c_str());
    std::fflush(stdout);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(program, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(panel, &status, 0), panel);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  const size_t second = text.find("Name:", text.find("Name:") + 1);
  ASSERT_NE(second, std::string::npos) << text;
  const unsigned long long panelMask = BlockedMask(text.substr(0, second));
  const unsigned long long programMask = BlockedMask(text.substr(second));
  for (int signal : {SIGTERM, SIGINT}) {
    EXPECT_TRUE(Blocks(panelMask, signal)) << "signal " << signal << " in the panel";
    EXPECT_FALSE(Blocks(programMask, signal)) << "signal " << signal << " in the program it started";
  }
}
