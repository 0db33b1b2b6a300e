// The folders of this host worth backing up: the shares that the Samba configuration exports and
// the default job folders that the settings name. Detection reads the settings, the Samba file and
// one folder listing; it asks nothing of the cloud service, never throws for an unreadable source
// and may be called from any thread (it blocks on file reads only).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "utils/Time.h"

namespace qv {

class AccountInfo;

// One folder found on the host.
struct BackupDir {
    // The folder as a job path (relative to the backup file-system root).
    boost::filesystem::path path;
    // The share's name or the default job's name.
    std::string alias;
    // A default backup job made for this folder starts enabled.
    bool enabled = false;

    friend bool operator==(const BackupDir&, const BackupDir&) = default;
};

// The result of one detection.
struct BackupDirs {
    std::vector<BackupDir> dirs;
    // The Samba file's last write time at the detection; absent when it has none or is unreadable.
    std::optional<TimePoint> smbConfTime;
};

namespace backupdirs {

// The last write time of the file that `SmbConfFile` names, made canonical first.
std::optional<TimePoint> smbConfWriteTime();

// A fresh detection: the Samba shares first, then the default job folders. Paths are converted
// with the account's backup file-system root. The time is left for the caller to set.
BackupDirs detectBackupDirs(AccountInfo& account);

void parseSmbConf(std::vector<BackupDir>& dirs, AccountInfo& account);
void parseDefaultJobDirs(std::vector<BackupDir>& dirs, AccountInfo& account);

// Sets `enabled` of the entry with this path and returns true; false when there is none.
bool isContain(std::vector<BackupDir>& dirs, const boost::filesystem::path& path, bool enabled);

} // namespace backupdirs
} // namespace qv
