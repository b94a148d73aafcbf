#pragma once

#include <functional>
#include <string>

// Runs restore into a new file beside target, then renames that file over target: a restore that fails, or a
// backup that is none, leaves target as it was and no partial file behind. Raises what restore raised, or
// EPanelDatabaseError when target is in use or the rename fails. A target that is a symbolic link is replaced
// where the link points, and stays a link.
void RestoreInPlace(const std::string& target, const std::function<void(const std::string& file)>& restore);

// The same for a backup: backup writes a new file beside target, which replaces target only once backup
// returned, so that a backup that fails (a full disk) keeps the last one and leaves no partial file. The partial
// files a killed backup into target left are removed first, unless another backup into target runs.
void BackupInPlace(const std::string& target, const std::function<void(const std::string& file)>& backup);

// Whether two database paths name the same file: the same text in any letter case, or one file reached by two
// names.
bool SameDatabaseFile(const std::string& a, const std::string& b);
