#include "firebird/Firebird.TableTurn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

int Lock(int aFd, int aHow) {
  int result;
  while ((result = ::flock(aFd, aHow)) != 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

TFbTableTurn::TFbTableTurn(const std::string& aDatabase, const std::string& aTable) {
  const char* folder = std::getenv("FIREBIRD_LOCK");
  struct stat file {};
  // A server's database is not a file here (or another file of the same path): its writers cannot be reached.
  if (folder == nullptr || *folder == '\0' || ::stat(aDatabase.c_str(), &file) != 0) return;
  // By the file's identity, which every path to it shares.
  const std::string path = std::string(folder) + "/korvane-" + std::to_string(file.st_dev) + "-" +
                           std::to_string(file.st_ino) + "-" + aTable;
  // Read only: a lock needs no more, and the other program may run as another user.
  fFd = ::open((path + ".turn").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  fWaitFd = ::open((path + ".waiting").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fFd >= 0 && fWaitFd >= 0) {
    fPath = path + ".turn";
    return;
  }
  if (fFd >= 0) ::close(fFd);
  if (fWaitFd >= 0) ::close(fWaitFd);
  fFd = fWaitFd = -1;
}

TFbTableTurn::~TFbTableTurn() {
  if (fFd < 0) return;
  ::close(fFd);
  ::close(fWaitFd);
}

bool TFbTableTurn::TryTake() {
  if (fFd < 0 || fHeld) return true;
  if (Lock(fFd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  fHeld = true;
  fTaken = std::chrono::steady_clock::now();
  return true;
}

void TFbTableTurn::Take() {
  if (TryTake()) return;
  // Shown to the holder while waiting, so that it hands the turn over rather than taking it straight back.
  Lock(fWaitFd, LOCK_SH);
  fHeld = Lock(fFd, LOCK_EX) == 0;  // a lock refused for any other cause only costs speed
  Lock(fWaitFd, LOCK_UN);
  fTaken = std::chrono::steady_clock::now();
}

void TFbTableTurn::Pass(std::chrono::milliseconds aSlice) {
  if (!fHeld || std::chrono::steady_clock::now() - fTaken < aSlice) return;
  Release();
  Take();
}

void TFbTableTurn::Release() noexcept {
  if (!fHeld) return;
  Lock(fFd, LOCK_UN);
  fHeld = false;
  // The kernel serves no queue: one that waits gets the turn only if the holder does not take it again at once.
  // Wait until it has it (it then stops showing itself), or briefly for one that never comes.
  constexpr auto Longest = std::chrono::milliseconds(20);
  const auto giveUp = std::chrono::steady_clock::now() + Longest;
  while (OthersWait() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

bool TFbTableTurn::OthersWait() const {
  if (fWaitFd < 0) return false;
  if (Lock(fWaitFd, LOCK_EX | LOCK_NB) == 0) {
    Lock(fWaitFd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}
