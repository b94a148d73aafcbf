#pragma once

#include <string>
#include <string_view>

// Text without control characters (0-31) and without " * / : < > ? \ |.
std::string StripInvalidFileNameChars(std::string_view text);
// True when the file exists and cannot be opened, or another process (or another open file description)
// holds it open or locked. False for a file that does not exist.
bool IsFileLocked(const std::string& fileName);
// True for an empty name or a missing file; otherwise deletes the file (read-only or not) unless it is
// locked, and answers whether it is gone.
bool DeleteFileIfUnlocked(const std::string& fileName);
// The name with its last extension removed (only from the file-name part).
std::string FileNameWithoutExt(const std::string& fileName);
