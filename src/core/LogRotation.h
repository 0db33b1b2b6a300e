// File names of the log archives and the rotation step shared by the log and the net log. Called
// on the logger's writer thread; blocks while it compresses.
#pragma once

#include <cstdint>
#include <string>

namespace qv::logs {

// The fixed size past which a log or net log is compressed into an archive: 10 MiB.
inline constexpr std::int64_t ROTATE_SIZE = 10485760;

// `path` with its extension replaced by `extension` (no leading dot).
std::string replaceExtension(const std::string& path, const std::string& extension);
// The net log beside a log: "app.log" has "app.netlog"; a log of another kind keeps its own, so
// that a command's batch log ("app.batchlog") never shares (or removes) the daemon's net log.
std::string netLogPath(const std::string& logPath);
// The n-th archive of `path`: name.log gives name.001.log.xz for 1.
std::string archivePath(const std::string& path, int number);

// Once `path` is larger than `limit`, appends it as one xz stream to its first archive (shifting
// a full first archive up) and empties it; true when it did. Errors go to standard error and leave
// the file and the archives as they were.
bool rotateLogFile(const std::string& path, std::int64_t limit = ROTATE_SIZE);

} // namespace qv::logs
