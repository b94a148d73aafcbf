/*
 * Keeps batches of readings and statuses as checksummed files in one folder that a single process
 * holds through a file lock. Write encodes a batch in memory, checks the size limit and the free
 * disk space, and brings the file into place by a rename, so that Files lists finished files only,
 * lowest number first. Read checks a file block by block and hands back what is intact; Remove and
 * MoveToBad then take the file out of the queue. The running byte total and the next file number
 * are shared by the threads under fLock, which is not held during disk writes.
 */
#include "devices/Classes.ReadingsSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "vask/Utils.h"

namespace fs = std::filesystem;

namespace {

// Exactly eight bytes without a terminator, so sizeof gives the length to write and to compare.
constexpr char Magic[8] = {'K', 'R', 'V', 'S', 'P', 'O', 'O', 'L'};
constexpr const char* Extension = ".spool";
// Does not end in ".spool", so IsSpoolFile passes over a file that is still being written.
constexpr const char* Temporary = ".spool.tmp";
// Each block has its own checksum, so damage costs the rows from its block onwards, not those
// before it. 2500 rows make blocks of 1024, 1024 and 452.
constexpr std::size_t RowsPerBlock = 1024;
// These values are stored in the files; changing them makes existing files unreadable.
enum : std::uint8_t { BlockRows = 1, BlockStatuses = 2 };

// The common reflected CRC-32. The table is built on the first call, which C++ makes thread-safe
// for a local static. Empty input gives 0.
std::uint32_t Crc32(const char* aData, std::size_t aSize) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < aSize; ++i)
    crc = table[(crc ^ static_cast<unsigned char>(aData[i])) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the machine's byte order: 1024 in four bytes is 00 04 00 00. Bits
// above aBytes bytes are dropped.
void PutFixed(std::string& aOut, std::uint64_t aValue, int aBytes) {
  for (int i = 0; i < aBytes; ++i) aOut.push_back(static_cast<char>((aValue >> (8 * i)) & 0xFFu));
}

// The length goes first, seven bits to a byte, lowest first, with the top bit set while more
// follow: 300 becomes AC 02. An empty text is a single zero byte, which is why the loop tests at
// its end.
void PutText(std::string& aOut, const std::string& aText) {
  std::uint64_t size = aText.size();
  do {
    const auto low = static_cast<unsigned char>(size & 0x7Fu);
    size >>= 7;
    aOut.push_back(static_cast<char>(size ? (low | 0x80u) : low));
  } while (size);
  aOut += aText;
}

// Reads from a byte range; every read past its end fails the reader for good.
class TReader {
 public:
  TReader(const char* aData, std::size_t aSize) : fData(aData), fSize(aSize) {}
  bool Ok() const { return fOk; }
  std::size_t Offset() const { return fAt; }
  bool AtEnd() const { return fAt >= fSize; }
  // A failed read also returns 0, so callers must check Ok before they trust a value.
  std::uint64_t Fixed(int aBytes) {
    if (!Need(static_cast<std::size_t>(aBytes))) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < aBytes; ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(fData[fAt++])) << (8 * i);
    return value;
  }
  std::string Text() {
    std::uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
      // Allows six length bytes (shifts 0 to 35); a damaged length that runs on fails here before
      // the shift can grow past the 64-bit value.
      if (shift > 35 || !Need(1)) return Fail();
      const auto byte = static_cast<unsigned char>(fData[fAt++]);
      size |= static_cast<std::uint64_t>(byte & 0x7Fu) << shift;
      if (!(byte & 0x80u)) break;
    }
    // Checked before the string is built, so a damaged length cannot cause a huge allocation.
    if (!Need(size)) return {};
    std::string text(fData + fAt, static_cast<std::size_t>(size));
    fAt += static_cast<std::size_t>(size);
    return text;
  }
  // The pointer refers into the caller's buffer, which must outlive its use.
  const char* Take(std::size_t aSize) {
    if (!Need(aSize)) return nullptr;
    const char* at = fData + fAt;
    fAt += aSize;
    return at;
  }

 private:
  bool Need(std::uint64_t aSize) {
    // fAt never passes fSize, so the subtraction cannot wrap, whereas fAt + aSize could with a
    // damaged size.
    if (fOk && aSize <= fSize - fAt) return true;
    fOk = false;
    return false;
  }
  std::string Fail() {
    fOk = false;
    return {};
  }
  const char* fData;
  std::size_t fSize;
  std::size_t fAt = 0;
  bool fOk = true;
};

bool IsSpoolFile(const fs::path& aPath) {
  const std::string name = aPath.filename().string();
  return name.size() > std::strlen(Extension) && name.ends_with(Extension);
}

// Takes the digits before the first dot: "0000000000000042.<random>.spool" gives 42. A name with
// anything else there counts as 0 and sorts first.
std::uint64_t NumberOf(const fs::path& aPath) {
  const std::string stem = aPath.filename().string().substr(0, aPath.filename().string().find('.'));
  std::uint64_t n = 0;
  for (const char c : stem) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The file's number, which orders the files, and a random part that no other file of any run shares: the database
// records the names of the files it stored, so a name must never come back.
std::string NameOf(std::uint64_t aNumber) {
  // One generator per thread needs no lock; two draws of the random device fill its 64-bit seed.
  static thread_local std::mt19937_64 random{std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)};
  std::string digits = std::to_string(aNumber);
  char unique[17];
  std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(random()));
  // Padded to 16 digits, so that sorting by name agrees with sorting by number.
  return std::string(digits.size() < 16 ? 16 - digits.size() : 0, '0') + digits + "." + unique;
}

// A rename or removal is sure to survive a power failure only once the folder itself is synced.
// This is a best effort: failures are not reported.
void SyncFolder(const fs::path& aFolder) {
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Does not throw when the folder cannot be used: the reason stays in fRefusal, and Write passes it
// on.
TVaskKestroReadingsSpool::TVaskKestroReadingsSpool(TOptions aOptions, std::vector<std::string> aFields)
    : fOptions(std::move(aOptions)), fFields(std::move(aFields)) {
  std::error_code ec;
  fs::create_directories(fOptions.folder / "bad", ec);
  if (ec) {
    fRefusal = "cannot create " + (fOptions.folder / "bad").string() + ": " + ec.message();
    return;
  }
  const fs::path lockFile = fOptions.folder / "spool.lock";
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    fRefusal = "cannot open " + lockFile.string() + ": " + std::strerror(errno);
    return;
  }
  // The kernel drops this lock when the process ends, so a lock file left by a crash does not
  // block the next start. LOCK_NB makes a second process give up at once instead of hanging.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fRefusal = "another service of this instance uses " + fOptions.folder.string();
    ::close(fd);
    return;
  }
  fLockFd = fd;
  // Only after the lock is held: before that, a temporary file could be one that another process
  // is still writing.
  for (const auto& entry : fs::directory_iterator(fOptions.folder, ec)) {
    const fs::path& path = entry.path();
    if (path.filename().string().ends_with(Temporary)) {
      fs::remove(path, ec);  // torn by a crash: its rows are still in the database's care or in the queue
      continue;
    }
    if (!IsSpoolFile(path)) continue;
    // Numbering goes on after the highest file left, so new files sort behind the old ones.
    fNext = std::max(fNext, NumberOf(path) + 1);
    fBytes += entry.file_size(ec);
  }
}

TVaskKestroReadingsSpool::~TVaskKestroReadingsSpool() {
  // Closing the descriptor releases the folder lock.
  if (fLockFd >= 0) ::close(fLockFd);
}

// Layout: magic, version, field names, the two totals and the header checksum, then blocks of
// kind, count, payload size, checksum and payload. Read takes them in the same order, so a change
// here needs the same change there and a new Version.
std::string TVaskKestroReadingsSpool::Encode(const TContent& aContent) const {
  std::string out(Magic, sizeof Magic);
  PutFixed(out, Version, 4);
  PutFixed(out, fFields.size() + 1, 4);
  for (const std::string& field : fFields) PutText(out, field);
  PutText(out, UncutNumberField);
  PutFixed(out, aContent.rows.size(), 8);
  PutFixed(out, aContent.statuses.size(), 8);
  // Covers everything before it, from the magic to the totals; Read computes it over the same
  // range.
  PutFixed(out, Crc32(out.data(), out.size()), 4);
  std::string payload;
  const auto block = [&](std::uint8_t aKind, std::size_t aCount) {
    out.push_back(static_cast<char>(aKind));
    PutFixed(out, aCount, 4);
    PutFixed(out, payload.size(), 4);
    PutFixed(out, Crc32(payload.data(), payload.size()), 4);
    out += payload;
    // The payload buffer is reused, so it must be empty before the next block gathers its rows.
    payload.clear();
  };
  for (std::size_t first = 0; first < aContent.rows.size(); first += RowsPerBlock) {
    const std::size_t end = std::min(aContent.rows.size(), first + RowsPerBlock);
    for (std::size_t r = first; r < end; ++r) {
      const TRow& row = aContent.rows[r];
      // A short row is filled up with empty texts, because Read expects one text for each field of
      // the header.
      for (std::size_t f = 0; f < fFields.size(); ++f) PutText(payload, f < row.size() ? row[f] : std::string());
      // "" for a row without it; "=" before the number (itself "" for none) for a row with it.
      PutText(payload, row.size() > fFields.size() ? "=" + row[fFields.size()] : std::string());
    }
    block(BlockRows, end - first);
  }
  for (std::size_t first = 0; first < aContent.statuses.size(); first += RowsPerBlock) {
    const std::size_t end = std::min(aContent.statuses.size(), first + RowsPerBlock);
    for (std::size_t s = first; s < end; ++s) PutText(payload, aContent.statuses[s]);
    block(BlockStatuses, end - first);
  }
  return out;
}

bool TVaskKestroReadingsSpool::Write(const TContent& aContent, std::string& aWhy) {
  if (!Usable()) {
    aWhy = fRefusal;
    return false;
  }
  // Encoded before the lock is taken, so other threads do not wait for it; the exact size is
  // needed for both limits below.
  const std::string data = Encode(aContent);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(fLock);
    if (fBytes + data.size() > fOptions.maxBytes) {
      aWhy = "the spool files reached their limit of " + std::to_string(fOptions.maxBytes) + " bytes";
      return false;
    }
    // The number is used up even if a later step fails. Gaps do no harm, since numbers only give
    // the order.
    number = fNext++;
  }
  struct statvfs fsInfo {};
  // If the free space cannot be found out, the write goes ahead. Otherwise the floor must still be
  // left afterwards: with a floor of 100 MB and 2 MB of data, 102 MB must be free.
  if (::statvfs(fOptions.folder.c_str(), &fsInfo) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
    if (free < fOptions.freeFloor + data.size()) {
      aWhy = "the disk of " + fOptions.folder.string() + " has " + std::to_string(free / (1024 * 1024)) +
             " MB free, its floor is " + std::to_string(fOptions.freeFloor / (1024 * 1024)) + " MB";
      return false;
    }
  }
  const std::string name = NameOf(number);
  const fs::path target = fOptions.folder / (name + Extension);
  const fs::path temporary = fOptions.folder / (name + Temporary);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    aWhy = "cannot create " + temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  // A nonzero result is taken as an errno and follows the same path as a real write failure.
  int error = BeforeWriteForTest ? BeforeWriteForTest(data.size()) : 0;
  if (error == 0 && !WriteAll(fd, data)) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closes in every case, but keeps the first error, which tells the cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Renamed only after the data is synced, so the final name cannot stand for a file whose
  // contents were lost in a crash.
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    aWhy = "cannot write " + target.string() + ": " + std::strerror(error);
    return false;
  }
  SyncFolder(fOptions.folder);
  std::lock_guard lock(fLock);
  fBytes += data.size();
  return true;
}

// Looks at the top folder only, so files moved to "bad" are not offered again. A folder that
// cannot be read gives an empty list.
std::vector<fs::path> TVaskKestroReadingsSpool::Files() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fOptions.folder, ec))
    if (IsSpoolFile(entry.path()) && entry.is_regular_file(ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return NumberOf(a) < NumberOf(b); });
  return files;
}

// Bad means the header was unusable: no content, and aHeld is 0. Cut means aContent holds the
// blocks before the damage, while aHeld tells how many rows the file was to have. Whole means both
// totals match.
TVaskKestroReadingsSpool::TRead TVaskKestroReadingsSpool::Read(const fs::path& aFile, TContent& aContent,
                                                               std::uint64_t& aHeld, std::string& aWhy) const {
  aContent = {};
  aHeld = 0;
  std::ifstream in(aFile, std::ios::binary);
  if (!in) {
    aWhy = "cannot be opened";
    return TRead::Bad;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TReader reader(data.data(), data.size());
  const char* magic = reader.Take(sizeof Magic);
  if (magic == nullptr || std::memcmp(magic, Magic, sizeof Magic) != 0) {
    aWhy = "not a spool file";
    return TRead::Bad;
  }
  const auto version = reader.Fixed(4);
  // Checked before the rest of the header, whose layout may differ in another version.
  if (reader.Ok() && version != Version) {
    aWhy = "written in format " + std::to_string(version) + ", this build reads " + std::to_string(Version);
    return TRead::Bad;
  }
  // The count is not yet covered by a checked checksum, so it is capped before memory is set aside
  // for it.
  std::vector<std::string> fields(static_cast<std::size_t>(std::min<std::uint64_t>(reader.Fixed(4), 4096)));
  for (std::string& field : fields) field = reader.Text();
  const std::uint64_t rows = reader.Fixed(8);
  const std::uint64_t statuses = reader.Fixed(8);
  const std::size_t headerEnd = reader.Offset();
  const auto crc = static_cast<std::uint32_t>(reader.Fixed(4));
  if (!reader.Ok() || crc != Crc32(data.data(), headerEnd)) {
    aWhy = "its header is damaged";
    return TRead::Bad;
  }
  aHeld = rows;
  // By name: a build that stores another set of fields reads what the two share.
  constexpr std::ptrdiff_t Uncut = -2;
  // For each field of the file its index in fFields, Uncut, or -1 for an unknown name, whose text
  // is read and dropped. With file fields A, B and own fields B, C this gives -1, 0, and C stays
  // empty.
  std::vector<std::ptrdiff_t> place(fields.size(), -1);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const auto it = std::find(fFields.begin(), fFields.end(), fields[f]);
    if (it != fFields.end())
      place[f] = it - fFields.begin();
    else if (fields[f] == UncutNumberField)
      place[f] = Uncut;
  }
  while (!reader.AtEnd()) {
    const auto kind = reader.Fixed(1);
    const auto count = reader.Fixed(4);
    const auto size = reader.Fixed(4);
    const auto sum = static_cast<std::uint32_t>(reader.Fixed(4));
    const char* payload = reader.Ok() ? reader.Take(static_cast<std::size_t>(size)) : nullptr;
    if (payload == nullptr || Crc32(payload, static_cast<std::size_t>(size)) != sum ||
        (kind != BlockRows && kind != BlockStatuses)) {
      aWhy = "cut short or damaged after " + std::to_string(aContent.rows.size()) + " of " + std::to_string(rows) +
             " readings";
      return TRead::Cut;
    }
    TReader block(payload, static_cast<std::size_t>(size));
    std::vector<TRow> blockRows;
    std::vector<std::string> blockStatuses;
    for (std::uint64_t i = 0; i < count && block.Ok(); ++i) {
      if (kind == BlockStatuses) {
        blockStatuses.push_back(block.Text());
        continue;
      }
      TRow row(fFields.size());
      std::string uncut;
      for (std::size_t f = 0; f < fields.size(); ++f) {
        std::string text = block.Text();
        if (place[f] >= 0)
          row[static_cast<std::size_t>(place[f])] = std::move(text);
        else if (place[f] == Uncut)
          uncut = std::move(text);
      }
      // "=12" adds "12" and "=" adds an empty text, while "" adds nothing, so the row's length
      // again tells whether it had the extra value.
      if (!uncut.empty()) row.push_back(uncut.substr(1));
      blockRows.push_back(std::move(row));
    }
    // Texts left over mean the count and the payload disagree, even though the checksum matched.
    if (!block.Ok() || !block.AtEnd()) {
      aWhy = "a block does not hold what it counts";
      return TRead::Cut;
    }
    // Rows are handed over only once their whole block has been decoded, so the caller never gets
    // part of a block.
    std::move(blockRows.begin(), blockRows.end(), std::back_inserter(aContent.rows));
    std::move(blockStatuses.begin(), blockStatuses.end(), std::back_inserter(aContent.statuses));
  }
  // A file cut exactly between two blocks passes every checksum; only the totals show it, as with
  // 2048 of 2500 rows.
  if (aContent.rows.size() != rows || aContent.statuses.size() != statuses) {
    aWhy = "cut short after " + std::to_string(aContent.rows.size()) + " of " + std::to_string(rows) + " readings";
    return TRead::Cut;
  }
  return TRead::Whole;
}

bool TVaskKestroReadingsSpool::Remove(const fs::path& aFile) {
  std::error_code ec;
  // The size must be read while the file still exists. The total changes only after the removal
  // succeeded, and the minimum keeps it from wrapping below zero.
  const std::uint64_t size = fs::file_size(aFile, ec);
  if (!fs::remove(aFile, ec) || ec) return false;
  SyncFolder(fOptions.folder);
  std::lock_guard lock(fLock);
  fBytes -= std::min(fBytes, size);
  return true;
}

// The file keeps its name but no longer counts towards the limit, now or after a restart, since
// the constructor does not look into "bad".
bool TVaskKestroReadingsSpool::MoveToBad(const fs::path& aFile) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(aFile, ec);
  fs::rename(aFile, fOptions.folder / "bad" / aFile.filename(), ec);
  if (ec) return false;
  SyncFolder(fOptions.folder);
  std::lock_guard lock(fLock);
  fBytes -= std::min(fBytes, size);
  return true;
}

std::uint64_t TVaskKestroReadingsSpool::Bytes() const {
  std::lock_guard lock(fLock);
  return fBytes;
}
