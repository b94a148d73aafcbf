#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vask/DateTimeUtils.h"

// Text without control characters (0-31) and without " * / : < > ? \ |.
std::string StripInvalidFileNameChars(std::string_view text);
// True when the file exists and cannot be opened, or another process (or another open file description)
// holds it open or locked. False for a file that does not exist.
bool IsFileLocked(const std::string& fileName);
// True for an empty name or a missing file; otherwise deletes the file (read-only or not) unless it is
// locked, and answers whether it is gone.
bool DeleteFileIfUnlocked(const std::string& fileName);
// Moves the file into the folder as base + ext, or base_1 + ext ... base_99 + ext when the name is taken: an
// existing file is never replaced. Answers the new path, or an empty one with the error.
std::filesystem::path MoveFileUnique(const std::filesystem::path& from, const std::filesystem::path& folder,
                                     const std::string& base, const std::string& ext, std::error_code& error);
// The file that a name stands for: a symbolic link, or a chain of them, is followed to the name it points at,
// which need not exist yet; any other name is itself. A file replaced by a rename over this name leaves the
// links to it in place. Throws std::filesystem::filesystem_error on a loop of links or an unreadable link.
std::filesystem::path ResolveFileLinks(const std::filesystem::path& name);
// Writes all of data to the open file, again after an interrupted or partial write; false with errno set when
// a write fails.
bool WriteAll(int fd, std::string_view data);
// The name with its last extension removed (only from the file-name part).
std::string FileNameWithoutExt(const std::string& fileName);

// The text before the first delimiter, which s loses together with the delimiter; all of s (left empty) when
// it holds none.
std::string NextToken(std::string& s, char delimiter);
// SHA-512 of the text as 7-bit ASCII (every other character counts as "?"), as 128 upper-case hex digits.
std::string SHA512Hex(std::string_view s);
// SQL date and time texts with fixed separators, whatever the locale: "dd.mm.yyyy hh:nn:ss.zzz",
// "dd.mm.yyyy" and "hh:nn:ss.zzz"; quoted in single quotes when asked.
std::string DateTimeToSQL(TDateTime value, bool quoted);
std::string DateToSQL(TDateTime value, bool quoted);
std::string TimeToSQL(TDateTime value, bool quoted);
// A version value ("FileVersion", "ProductVersion" ...) of a program file built from this source tree: every
// such program carries its compiled-in version block. Empty for a missing file, a file without the block or
// a value the block does not hold.
std::string GetFileVersionString(const std::string& fileName, const std::string& valueName);
