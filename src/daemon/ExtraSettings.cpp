/*
 * Looks in each backup folder for one settings file named after the application and has the
 * settings manager parse it only if it passes an ownership and mode check. Keys on the harmless
 * list become run arguments; the others are logged and dropped. A missing or refused file ends
 * only that folder's turn, so the folders after it are still read.
 */
#include "daemon/ExtraSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/Log.h"
#include "core/SettingsManager.h"
#include "daemon/HarmlessSettings.h"

namespace qv {

namespace {

// Anyone who can write into a backup folder could otherwise redirect the daemon.
bool isTrustedSettingsFile(const boost::filesystem::path& file)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test below whatever
    // it points to.
    if (::lstat(file.c_str(), &info) != 0)
        return false;
    // A root-owned file with mode 0644 passes; with 0664 it is refused for its group write bit.
    if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != ::geteuid()) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        QV_WARNING("Additional config {} skipped: it must be a regular file owned by root or this user and "
                   "writable by nobody else",
                   file.string());
        return false;
    }
    return true;
}

} // namespace

void loadExtraSettingsFiles(const std::vector<boost::filesystem::path>& backupFolders)
{
    auto& settings = *svc<SettingsManager>();
    const auto name = settings.getApplicationName() + "_additional.config";
    for (const auto& folder : backupFolders) {
        const auto file = folder / name;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !isTrustedSettingsFile(file))
            continue;
        const auto error = settings.parseConfig(file, [&](const std::string& key, const std::string& value) {
            if (isHarmlessSetting(key))
                settings.setRunArg(key, value);
            else
                QV_WARNING("Setting {} in additional config {} is not allowed there. Ignored", key,
                           file.string());
        });
        if (error.empty())
            QV_INFO("Loaded additional config: {}", file.string());
    }
}

} // namespace qv
