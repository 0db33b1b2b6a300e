// Files only their owner may read: the local server's TLS key and session GUID. Written beside the
// target and renamed over it, with mode 0600 from the start. Blocks on file I/O; any thread.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qv::http::server3 {

// Replaces the file's content; throws a system error when a step fails.
void writePrivateFile(const boost::filesystem::path& file, const std::string& text);

} // namespace qv::http::server3
