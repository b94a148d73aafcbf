#include "maintenance/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "maintenance/PanelDatabase.h"
#include "vask/TextUtils.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name beside the target that nothing uses yet.
fs::path StagingName(const fs::path& target) {
  for (int n = 0;; ++n) {
    fs::path staging = target;
    staging += n == 0 ? std::string(".restoring") : ".restoring" + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(staging, ec))) return staging;
  }
}

}  // namespace

void RestoreInPlace(const std::string& target, const std::function<void(const std::string& file)>& restore) {
  const fs::path staging = StagingName(target);
  try {
    restore(staging.string());
    // An engine that has the old file open (it locks the files it opens) would go on writing to it unseen.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      throw EPanelDatabaseError("The database " + target + " is in use");
    }
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (fd >= 0) ::close(fd);
    if (ec) throw EPanelDatabaseError("Cannot put the restored database in place of " + target + ": " + ec.message());
  } catch (...) {
    std::error_code ec;
    fs::remove(staging, ec);
    throw;
  }
}

bool SameDatabaseFile(const std::string& a, const std::string& b) {
  const auto normal = [](const std::string& p) { return fs::absolute(fs::path(Trim(p))).lexically_normal().string(); };
  if (Lower(normal(a)) == Lower(normal(b))) return true;
  std::error_code ec;
  return fs::equivalent(Trim(a), Trim(b), ec);
}
