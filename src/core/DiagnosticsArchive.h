// The pieces of the diagnostics archive: a log file's content passed line by line through the
// redaction helper (an xz archive decoded, redacted and encoded again), and members added to a ZIP
// file (deflate at level 9) that is created with mode 0600. Free functions without shared state;
// any thread may call them; they block on file I/O and compression and throw on failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace qv::diagnostics {

using Path = boost::filesystem::path;
using ByteSink = std::function<void(std::string_view bytes)>;

// Feeds the sink with the file's content, every line redacted; a file named "*.xz" is read as
// concatenated xz streams and written as one xz stream.
void writeRedacted(const Path& file, const ByteSink& sink);

// Writes the redacted content of `file` into a new file `copy` (mode 0600, must not exist).
void writeRedactedCopy(const Path& file, const Path& copy);

// Adds the file, or the bytes, to the ZIP archive as the member `name` (replacing one of that
// name). A missing archive is created with mode 0600; failures throw "zip error: ...".
void addFileToZip(const Path& archive, const Path& file, const std::string& name);
void addBytesToZip(const Path& archive, std::string bytes, const std::string& name);

} // namespace qv::diagnostics
