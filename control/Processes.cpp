/*
 * Looks for a process by walking the numbered directories of the process table and comparing names
 * until one matches.
 */
#include "Processes.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vask/TextUtils.h"

namespace {

// What a file holds; empty when it is gone (a process may end while it is looked at) or unreadable.
std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty name matches nothing; kernel threads, for instance, have an empty cmdline.
bool SameName(const std::string& a, const std::string& b) {
  return !a.empty() && UpperCaseAscii(a) == UpperCaseAscii(b);
}

}  // namespace

bool IsProcessRunning(const std::string& name, const std::string& procRoot) {
  std::error_code ec;
  // With ec, a table that cannot be opened gives an empty walk and the answer false.
  for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = Contents(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Needed besides comm, which the kernel cuts to 15 characters.
    const std::string cmdline = Contents(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    // Without a slash, npos + 1 wraps to 0 and the whole word is kept.
    const std::string fileName = program.substr(program.find_last_of('/') + 1);
    if (SameName(comm, name) || SameName(fileName, name) || SameName(program, name)) return true;
  }
  return false;
}
