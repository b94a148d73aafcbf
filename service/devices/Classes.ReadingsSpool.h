#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Readings (and command statuses) that the database cannot take in time wait in files of their own in one folder,
// oldest first, until the writer stores them. Each file is written whole under a temporary name, flushed to disk
// and renamed into place, so a crash while writing leaves no torn file and never touches an earlier one.
//
// A file: the header (magic, format version, the readings' field names, its counts, the header's checksum), then
// blocks of records, each with its length and checksum. A block that is cut short or damaged ends the reading:
// the whole blocks before it are kept. A file whose header is not this format's goes to bad/.
//
// One service at a time owns the folder: a second service of the same instance finds it locked and spools nothing.
//
// Locking: fLock guards fNext and fBytes; a file's I/O happens without it.
class TVaskKestroReadingsSpool {
 public:
  // The writer's rows: the fields in order, then, for a value cut to its column, the number of its whole text.
  using TRow = std::vector<std::string>;
  static constexpr std::uint32_t Version = 1;
  // The name under which a file holds the rows' uncut numbers, beside the fields.
  static constexpr const char* UncutNumberField = "value_number_uncut";

  struct TOptions {
    std::filesystem::path folder;
    std::uint64_t maxBytes = 0;   // all files together at most
    std::uint64_t freeFloor = 0;  // free space the folder's file system keeps
  };
  // What one file holds: readings in the writer's field order, and command statuses (JSON texts) in order.
  struct TContent {
    std::vector<TRow> rows;
    std::vector<std::string> statuses;
  };
  enum class TRead {
    Whole,  // every record
    Cut,    // a damaged or cut tail: the records before it
    Bad,    // not a file of this format or version: nothing
  };

  // aFields: the names of the readings' fields, in row order. Takes the folder's lock and removes what a crash
  // left under a temporary name; Usable() tells whether both worked.
  TVaskKestroReadingsSpool(TOptions aOptions, std::vector<std::string> aFields);
  ~TVaskKestroReadingsSpool();
  TVaskKestroReadingsSpool(const TVaskKestroReadingsSpool&) = delete;
  TVaskKestroReadingsSpool& operator=(const TVaskKestroReadingsSpool&) = delete;

  bool Usable() const { return fLockFd >= 0; }
  // Why the spool is not usable (empty while it is).
  const std::string& Refusal() const { return fRefusal; }
  // Writes one new file; false with aWhy when it could not (full, the disk, the folder): nothing is left behind.
  bool Write(const TContent& aContent, std::string& aWhy);
  // The files waiting, oldest first.
  std::vector<std::filesystem::path> Files() const;
  // Reads a file into aContent; aHeld is the readings its header counts (0 when even that is unreadable).
  TRead Read(const std::filesystem::path& aFile, TContent& aContent, std::uint64_t& aHeld, std::string& aWhy) const;
  // False when the file stays.
  bool Remove(const std::filesystem::path& aFile);
  // Moves the file to bad/ under the same name; false when that failed.
  bool MoveToBad(const std::filesystem::path& aFile);
  std::uint64_t Bytes() const;
  const std::filesystem::path& Folder() const { return fOptions.folder; }

  // Stands for the disk in tests: called with the bytes about to be written, it may fail the write (errno).
  static inline std::function<int(std::size_t)> BeforeWriteForTest;

 private:
  std::string Encode(const TContent& aContent) const;

  TOptions fOptions;
  std::vector<std::string> fFields;
  int fLockFd = -1;
  std::string fRefusal;
  mutable std::mutex fLock;
  std::uint64_t fNext = 1;   // guarded by fLock: the number of the next file
  std::uint64_t fBytes = 0;  // guarded by fLock: the files' size together
};
