#include "Utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Whether any process has the file open, found through /proc/<pid>/fd.
bool OpenByAnyProcess(const fs::path& file) {
  std::error_code ec;
  const auto target = fs::canonical(file, ec);
  if (ec) return false;
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) return false;
  for (const auto& proc : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied, ec)) {
    const auto name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat fst {};
      if (stat(fd.path().c_str(), &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino) return true;
    }
  }
  return false;
}

}  // namespace

std::string StripInvalidFileNameChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32) continue;
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': continue;
      default: out += c;
    }
  }
  return out;
}

bool IsFileLocked(const std::string& fileName) {
  std::error_code ec;
  if (!fs::exists(fileName, ec)) return false;
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked || OpenByAnyProcess(fileName);
}

bool DeleteFileIfUnlocked(const std::string& fileName) {
  std::error_code ec;
  if (fileName.empty() || !fs::exists(fileName, ec)) return true;
  fs::permissions(fileName, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ec || IsFileLocked(fileName)) return false;
  return fs::remove(fileName, ec) && !ec;
}

std::string FileNameWithoutExt(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fileName;
  return fileName.substr(0, dot);
}
