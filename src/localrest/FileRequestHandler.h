// The last handler of the local server's chain: the browser interface's files from a folder, from
// a single-file pak bundle or from the service's web backend (proxy mode), and two downloads, the
// daemon's current log (/log) and a diagnostics archive (/diagnostics.zip). Files are served with
// single byte ranges. One per server, fixed at construction; handleRequest runs on listener
// threads in parallel and blocks on file reads or, in proxy mode, on the network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/CoreModule.h"
#include "http/Message.h"
#include "utils/FileDescriptor.h"

namespace qv::http::server3 {

// A byte range of a file that the connection writes from the file itself, piece by piece, instead
// of from the reply's content.
struct StreamedBody {
    std::unique_ptr<util::FileDescriptor> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class FileRequestHandler {
public:
    enum Mode { FOLDER = 0, PROXY = 1, PAK = 2 };

    // Empty root: proxy mode; an existing regular file: pak mode; anything else: a folder.
    explicit FileRequestHandler(std::string root);
    FileRequestHandler(const FileRequestHandler&) = delete;
    FileRequestHandler& operator=(const FileRequestHandler&) = delete;
    ~FileRequestHandler();

    Mode mode() const;
    const std::string& root() const;

    // Answers every request that reaches it. With `streamed`, a range of a file above
    // WEB_FILE_STREAM_FROM bytes is left there for the connection to write.
    void handleRequest(const request& req, reply& rep, StreamedBody* streamed = nullptr) const;

    void getFromFile(const boost::filesystem::path& file, const request& req, reply& rep,
                     StreamedBody* streamed = nullptr) const;
    // Throws when the member cannot be served.
    void getFromPak(const std::string& path, const request& req, reply& rep) const;
    void proxyRequest(const std::string& path, const request& req, reply& rep) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// The most a reply of this handler holds in memory; a larger file is served in part (206) unless
// it is streamed.
inline constexpr std::uint64_t WEB_FILE_MAX_CONTENT = 256ULL * 1024 * 1024;
// File ranges larger than this are streamed when the caller takes a streamed body.
inline constexpr std::uint64_t WEB_FILE_STREAM_FROM = 1024ULL * 1024;

} // namespace qv::http::server3

namespace qv::http::mime_types {
// "text/plain" for an extension not in the table (compared exactly).
std::string extension_to_type(const std::string& extension);
} // namespace qv::http::mime_types
