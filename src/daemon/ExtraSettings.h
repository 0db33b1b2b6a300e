// Extra settings files in the device's backup folders (folder / application name +
// "_additional.config"): their harmless settings override the settings file as run arguments.
// A file is read only when it is a regular file owned by root or by the daemon's user and not
// writable by group or others. Called once at start-up on the main thread; blocks on file reads.
#pragma once

#include <vector>

#include <boost/filesystem/path.hpp>

namespace qv {

void loadExtraSettingsFiles(const std::vector<boost::filesystem::path>& backupFolders);

} // namespace qv
