// The settings file's text format: reading entries (byte-order mark, comments, legacy keys) within
// size bounds, and writing them atomically with mode 0600, as the file holds credentials. Called
// by the settings service under its values lock; writing blocks on disk I/O (fsync).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace qv::settings {

// Bounds of what the reader takes into memory; a settings file holds a few hundred short lines.
inline constexpr std::size_t MAX_SETTINGS_FILE_SIZE = 1 << 20;
inline constexpr std::size_t MAX_SETTINGS_LINE_LENGTH = 64 << 10;

using EntryFunction = std::function<void(const std::string& key, const std::string& value)>;

// Hands every entry of the file to `store`, legacy keys renamed. Returns the error text of a
// failed open, a path that is not a regular file, a file or line beyond the bounds (entries before
// that line stay stored) or a failing `store`; "" otherwise. `entryLineSeen` tells whether any
// line other than a blank or a comment was read.
std::string readSettingsFile(const boost::filesystem::path& file, const EntryFunction& store,
                             bool& entryLineSeen);

// A key that reads back as itself: not empty, without white space or NUL.
bool isPlainKey(const std::string& key);
// A value that stays on its line: no carriage return, line feed or NUL.
bool isSingleLineValue(const std::string& value);

// Replaces the file (its link target when it is a symbolic link) with "key value" lines: a new
// file of mode 0600 with the old file's owner and group in the same folder, flushed to disk, then
// renamed over the old one; when the folder takes no new file (or the owner cannot be given), the
// file is rewritten in place. Throws boost::system::system_error on failure (EFBIG for entries
// beyond the reader's bounds, nothing written), and std::invalid_argument for an entry that would
// not read back as itself; the old file stays whole.
void writeSettingsFile(const boost::filesystem::path& file,
                       std::vector<std::pair<std::string, std::string>> entries);

} // namespace qv::settings
