/*
 * Helpers for files, text and SQL literals. The file functions ask whether a file is in use,
 * delete it only when it is not, move it without overwriting another, follow links, and write a
 * buffer completely. The rest cut up names and token lists, hash text, format date-times for SQL
 * through FormatDateTime, and look up a value in the version block inside a program file.
 * DeleteFileIfUnlocked builds on IsFileLocked, which in turn uses OpenByAnyProcess; otherwise the
 * functions stand alone.
 */
#include "vask/Utils.h"

#include "vask/AppUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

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
    // Only all-digit names under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    // A process whose fd folder cannot be opened yields no entries and is passed over.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat fst {};
      // stat follows the descriptor's link to the open file. Device and inode identify it even
      // when it was opened under another name, such as a hard link.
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
    // Control characters go as well. Bytes from 0x80 up stay, so UTF-8 names survive, and a text
    // of nothing but forbidden characters comes back empty.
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

// In use means that another open descriptor holds a conflicting flock or that some process has the
// file open. A missing file is not locked; one that cannot be opened for reading counts as locked.
bool IsFileLocked(const std::string& fileName) {
  std::error_code ec;
  if (!fs::exists(fileName, ec)) return false;
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  // Closing drops the trial lock, and must come before the scan, which would otherwise find this
  // process's own descriptor.
  close(fd);
  return locked || OpenByAnyProcess(fileName);
}

// True means that no such file is left, so an empty name or a missing file also succeeds.
bool DeleteFileIfUnlocked(const std::string& fileName) {
  std::error_code ec;
  if (fileName.empty() || !fs::exists(fileName, ec)) return true;
  fs::permissions(fileName, fs::perms::owner_write, fs::perm_options::add, ec);
  if (ec || IsFileLocked(fileName)) return false;
  return fs::remove(fileName, ec) && !ec;
}

fs::path MoveFileUnique(const fs::path& from, const fs::path& folder, const std::string& base, const std::string& ext,
                        std::error_code& error) {
  // Tries base + ext, then base_1 up to base_99. The kernel checks for the name and renames in one
  // step, so a file that appears in between is not overwritten.
  for (int n = 0; n < 100; ++n) {
    const fs::path target = folder / (base + (n == 0 ? "" : "_" + std::to_string(n)) + ext);
    int result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: a hard link, which also fails on an existing name, then the unlink.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      result = ::link(from.c_str(), target.c_str());
      if (result == 0) ::unlink(from.c_str());
    }
    if (result == 0) {
      error.clear();
      return target;
    }
    // Only a taken name is worth another try. Other errors end the loop, such as EXDEV for a
    // folder on another file system, as nothing is copied here.
    if (errno != EEXIST) break;
  }
  error = std::error_code(errno, std::generic_category());
  return {};
}

fs::path ResolveFileLinks(const fs::path& name) {
  fs::path current = name;
  // As many links as the kernel follows in one path before it gives up (ELOOP).
  for (int hops = 0; hops <= 40; ++hops) {
    std::error_code ec;
    // A name that does not exist is no link either and is returned as it is, so a dangling link
    // resolves to the missing file it points to.
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    const fs::path target = fs::read_symlink(current);
    // A relative target counts from the link's own folder, not from the working directory:
    // /a/b/link pointing to ../f gives /a/b/../f.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw fs::filesystem_error("Too many levels of symbolic links", name,
                             std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::string FileNameWithoutExt(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a folder: /a.b/file stays whole, while /x/f.tar.gz
  // becomes /x/f.tar.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fileName;
  return fileName.substr(0, dot);
}

// Cuts the first token off s: "a;b" returns "a" and leaves "b". Without a delimiter the whole rest
// is returned and s is left empty, so "a" and "a;" look the same afterwards.
std::string NextToken(std::string& s, char delimiter) {
  const size_t pos = s.find(delimiter);
  if (pos == std::string::npos) return std::exchange(s, std::string());
  std::string token = s.substr(0, pos);
  s.erase(0, pos + 1);
  return token;
}

std::string SHA512Hex(std::string_view s) {
  // The digest is taken over 7-bit ASCII, one byte per UTF-16 code unit of the text: a character beyond the
  // basic plane (four UTF-8 bytes) is two code units, so two "?".
  std::string ascii;
  ascii.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t length = 1;
    if (c >= 0xF0 && c < 0xF8)
      length = 4;
    else if (c >= 0xE0)
      length = 3;
    else if (c >= 0xC0)
      length = 2;
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else {
      // A cut sequence uses up only the bytes that belong to it and gives one "?": after E2 82 the
      // next character is still read on its own. Changing this mapping would change the digest of
      // such texts.
      size_t n = 1;  // the continuation bytes that are really there
      while (n < length && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      length = n == length ? length : n;
      ascii += n == 4 ? "??" : "?";
    }
    i += length;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(ascii.data(), ascii.size(), digest, &size, EVP_sha512(), nullptr) != 1)
    throw std::runtime_error("OpenSSL libraries not initialized!");
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += Hex[digest[i] >> 4];
    out += Hex[digest[i] & 0x0F];
  }
  return out;
}

namespace {

std::string SQLText(std::string_view format, TDateTime value, bool quoted) {
  const std::string text = FormatDateTime(format, value);
  return quoted ? "'" + text + "'" : text;  // the digits and separators hold no quote to double
}

}  // namespace

// Keeps the milliseconds, which FormatDBTimestamp leaves out.
std::string DateTimeToSQL(TDateTime value, bool quoted) { return SQLText("dd.mm.yyyy hh:nn:ss.zzz", value, quoted); }
std::string DateToSQL(TDateTime value, bool quoted) { return SQLText("dd.mm.yyyy", value, quoted); }
std::string TimeToSQL(TDateTime value, bool quoted) { return SQLText("hh:nn:ss.zzz", value, quoted); }

std::string GetFileVersionString(const std::string& fileName, const std::string& valueName) {
  // Mapped rather than read: a program built with debug information is large, and memmem finds the block fast.
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  void* map =
      fstat(fd, &st) == 0 && st.st_size > 0 ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return {};
  const std::string_view data(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
  // The marker text also lies in this unit's own constants: a block counts only where "FileVersion" follows.
  const std::string marker = std::string(VersionBlockMarker) + '\0';
  // The length of 12 counts the closing NUL, so a longer name that merely begins with
  // "FileVersion" does not match.
  const std::string_view first("FileVersion\0", 12);
  std::string result;
  for (size_t start = 0;;) {
    const void* hit = memmem(data.data() + start, data.size() - start, marker.data(), marker.size());
    if (hit == nullptr) break;
    size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - data.data()) + marker.size();
    // Moves the search past this marker before the check, so a false hit is not found again.
    start = pos;
    if (data.substr(pos, first.size()) != first) continue;
    // NUL-terminated name and value pairs, ended by an empty name.
    while (pos < data.size() && data[pos] != '\0') {
      const size_t nameEnd = data.find('\0', pos);
      const size_t valueEnd = nameEnd == std::string_view::npos ? nameEnd : data.find('\0', nameEnd + 1);
      // A pair cut off by the end of the file ends the search, leaving the result empty.
      if (valueEnd == std::string_view::npos) break;
      if (data.substr(pos, nameEnd - pos) == valueName) {
        result = data.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        break;
      }
      pos = valueEnd + 1;
    }
    break;
  }
  // data points into the mapping, so result had to be copied out before this.
  munmap(map, static_cast<size_t>(st.st_size));
  return result;
}

// Continues after partial writes and interrupted calls. On false, errno holds the reason and part
// of the data may already be written.
bool WriteAll(int fd, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
