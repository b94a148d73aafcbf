#include "maintenance/Processes.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "vask/TextUtils.h"

namespace {

// What a file holds; empty when it is gone (a process may end while it is looked at) or unreadable.
std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SameName(const std::string& a, const std::string& b) {
  return !a.empty() && UpperCaseAscii(a) == UpperCaseAscii(b);
}

// A process's names: as the kernel keeps it (comm, at most 15 characters) and its program as started.
void ReadNames(const std::filesystem::path& entry, std::string& comm, std::string& program) {
  comm = Contents(entry / "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  const std::string cmdline = Contents(entry / "cmdline");
  program = cmdline.substr(0, cmdline.find('\0'));
}

// Its kernel name, its program's file name or its program as started equals name.
bool NameMatches(const std::string& comm, const std::string& program, const std::string& name) {
  const std::string fileName = program.substr(program.find_last_of('/') + 1);
  return SameName(comm, name) || SameName(fileName, name) || SameName(program, name);
}

bool IsPid(const std::filesystem::path& entry) {
  const std::string pid = entry.filename().string();
  return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
}

// The inodes of the listening sockets on one of the ports in a net/tcp or net/tcp6 table; false when there is
// no such table.
bool ListeningInodes(const std::filesystem::path& table, const std::vector<int>& ports, std::set<std::string>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  constexpr const char* Listen = "0A";
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (state != Listen || colon == std::string::npos) continue;
    const int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) inodes.insert(inode);
  }
  return true;
}

}  // namespace

bool IsProcessRunning(const std::string& name, const std::string& procRoot) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
    if (!IsPid(entry.path())) continue;
    std::string comm, program;
    ReadNames(entry.path(), comm, program);
    if (NameMatches(comm, program, name)) return true;
  }
  return false;
}

bool TPortListeners::TOwner::Named(const std::string& name) const { return NameMatches(Name, Program, name); }

TPortListeners FindPortListeners(const std::vector<int>& ports, const std::string& procRoot) {
  namespace fs = std::filesystem;
  TPortListeners found;
  std::set<std::string> inodes;
  const bool v4 = ListeningInodes(fs::path(procRoot) / "net" / "tcp", ports, inodes);
  const bool v6 = ListeningInodes(fs::path(procRoot) / "net" / "tcp6", ports, inodes);
  found.Known = v4 || v6;
  found.Listening = !inodes.empty();
  if (inodes.empty()) return found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(procRoot, ec)) {
    if (!IsPid(entry.path())) continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      // "socket:[12345]"
      if (linkError || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
      TPortListeners::TOwner owner;
      owner.Pid = std::stoi(entry.path().filename().string());
      ReadNames(entry.path(), owner.Name, owner.Program);
      found.Owners.push_back(std::move(owner));
      break;
    }
  }
  return found;
}
