#include "maintenance/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "maintenance/PanelDatabase.h"
#include "vask/TextUtils.h"
#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name beside the file that nothing uses yet.
fs::path StagingName(const fs::path& file, const std::string& suffix) {
  for (int n = 0;; ++n) {
    fs::path staging = file;
    staging += n == 0 ? suffix : suffix + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(staging, ec))) return staging;
  }
}

// Makes the new file beside the one that target stands for (the rename could not cross to another file
// system), checks the old one, and renames the new one over it; a failure on the way removes the new file.
void ReplaceWhenWhole(const std::string& target, const std::string& suffix, const std::string& what,
                      const std::function<void(const std::string& file)>& make,
                      const std::function<void(const fs::path& file)>& checkOld) {
  fs::path file;
  try {
    file = ResolveFileLinks(target);
  } catch (const fs::filesystem_error& e) {
    throw EPanelDatabaseError("Cannot follow " + target + ": " + e.code().message());
  }
  const fs::path staging = StagingName(file, suffix);
  try {
    make(staging.string());
    if (checkOld) checkOld(file);
    std::error_code ec;
    fs::rename(staging, file, ec);
    if (ec) throw EPanelDatabaseError("Cannot put the " + what + " in place of " + target + ": " + ec.message());
  } catch (...) {
    std::error_code ec;
    fs::remove(staging, ec);
    throw;
  }
}

}  // namespace

void RestoreInPlace(const std::string& target, const std::function<void(const std::string& file)>& restore) {
  // Held from the check until after the rename, so that no engine opens the old file in between.
  struct TLock {
    int fd = -1;
    ~TLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock;
  ReplaceWhenWhole(target, ".restoring", "restored database", restore, [&](const fs::path& file) {
    // An engine that has the old file open (it locks the files it opens) would go on writing to it unseen.
    lock.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      throw EPanelDatabaseError("The database " + target + " is in use");
  });
}

void BackupInPlace(const std::string& target, const std::function<void(const std::string& file)>& backup) {
  // A backup into target holds target.part.lock for as long as it runs. Whoever finds it free is the only backup
  // into target: a partial file beside it is what a killed run left, and goes before it could grow the disk full.
  fs::path file;
  try {
    file = ResolveFileLinks(target);
  } catch (const fs::filesystem_error&) {
    file = target;  // told by the backup itself
  }
  const std::string lockName = file.string() + ".part.lock";
  struct TLock {
    int fd = -1;
    std::string name;
    ~TLock() {
      if (fd < 0) return;
      ::unlink(name.c_str());
      ::close(fd);
    }
  } lock{::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666), lockName};
  if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file.parent_path().empty() ? "." : file.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      const std::string stem = file.filename().string() + ".part";
      if (name.rfind(stem, 0) != 0) continue;
      const std::string rest = name.substr(stem.size());
      if (rest.find_first_not_of("0123456789") != std::string::npos) continue;  // the lock itself, other files
      fs::remove(entry.path(), ec);
    }
  } else if (lock.fd >= 0) {
    ::close(lock.fd);  // another backup's: it stays
    lock.fd = -1;
  }
  ReplaceWhenWhole(target, ".part", "new backup", backup, {});
}

bool SameDatabaseFile(const std::string& a, const std::string& b) {
  const auto normal = [](const std::string& p) { return fs::absolute(fs::path(Trim(p))).lexically_normal().string(); };
  if (Lower(normal(a)) == Lower(normal(b))) return true;
  std::error_code ec;
  return fs::equivalent(Trim(a), Trim(b), ec);
}
