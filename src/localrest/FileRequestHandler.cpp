/*
 * Answers a request for an interface file or a download with a complete reply. handleRequest
 * decodes the target, picks the source by path and then by mode, and has getFromFile, getFromPak
 * or proxyRequest fill the reply. Exceptions from any of them become a 404. Content-Length and
 * Content-Type come last, once the body is final, except in proxy mode, where proxyRequest
 * finishes the reply itself. Mode and root do not change after construction, so parallel requests
 * share them without a lock.
 */
#include "localrest/FileRequestHandler.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/EndpointsManager.h"
#include "core/Log.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "utils/FileUtil.h"

namespace qv::http::mime_types {

std::string extension_to_type(const std::string& extension)
{
    // Built on the first call and only read after that, so parallel requests need no lock. Keys
    // have no dot.
    static const std::map<std::string, std::string> mappings{
        {"gif", "image/gif"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"jpg", "image/jpeg"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"zip", "application/zip"},
    };
    const auto found = mappings.find(extension);
    return found == mappings.end() ? "text/plain" : found->second;
}

} // namespace qv::http::mime_types

namespace qv::http::server3 {

namespace {

namespace fs = boost::filesystem;

constexpr const char* WEB_CACHE_CONTROL = "private, max-age=31536000";
constexpr std::size_t WEB_BLOCK = 512;
// The header of a pak bundle is a short list of names; anything longer is no bundle.
constexpr std::size_t PAK_MAX_HEADER_LINES = 100000;
constexpr std::uint64_t WEB_PROXY_MAX_BODY = 64ULL * 1024 * 1024;

// Called once, by the constructor in proxy mode; a user name configured later does not change the
// stored root.
std::string webBackendRoot()
{
    const auto endpoints = getEndpointsInfo(svc<SettingsManager>()->get(KEY_USER_NAME));
    return endpoints.webUrl + "/nas";
}

// The EnvTag up to its last "-", computed once per process.
const std::string& webEnvironmentPrefix()
{
    static const std::string prefix = [] {
        const auto tag = confEnvTag.get();
        const auto dash = tag.rfind('-');
        return dash == std::string::npos ? tag : tag.substr(0, dash);
    }();
    return prefix;
}

bool webParseInt64(const std::string& text, std::int64_t& value)
{
    const auto* last = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), last, value);
    return !text.empty() && error == std::errc() && at == last;
}

// Cuts at each "=" and "-" and keeps empty pieces, so an absent bound stays visible: "bytes=-500"
// gives "bytes", "", "500" and "bytes=5-" gives "bytes", "5", "".
std::vector<std::string> webRangePieces(const std::string& value)
{
    std::vector<std::string> pieces(1);
    for (char c : value) {
        if (c == '=' || c == '-')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

// Both ends are inclusive, so the length is end - start + 1. The default end means "to the end of
// the file" until getFromFile cuts it to size - 1.
struct WebRange {
    std::int64_t start = 0;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    bool partial = false;
};

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else selects the whole file.
WebRange webSelectRange(const std::string& value, std::int64_t size)
{
    WebRange range;
    const auto pieces = webRangePieces(value);
    if (pieces.size() < 3 || pieces[0] != "bytes")
        return range;
    std::int64_t first = 0;
    std::int64_t last = 0;
    const bool hasFirst = webParseInt64(pieces[1], first);
    const bool hasLast = webParseInt64(pieces[2], last);
    // No first bound means a suffix: for a file of 1000 bytes, "bytes=-200" gives 800 to 999.
    // "bytes=-0" gives start 1000 and end 999, an empty range that getFromFile answers with 416.
    if (!hasFirst) {
        if (!hasLast || last < 0)
            return range;
        // A suffix longer than the file is the whole file.
        range.start = std::max<std::int64_t>(0, size - last);
        range.end = size - 1;
        range.partial = true;
        return range;
    }
    if (hasLast)
        range.end = last;
    // "bytes=9-5" is ignored and yields the whole file. A start past the end passes here and
    // becomes a 416 in getFromFile.
    if (first < 0 || range.end < first)
        return {0, size - 1, false};
    range.start = first;
    range.partial = true;
    return range;
}

void webStock404(reply& rep)
{
    rep = reply::stock_reply(reply::not_found);
}

// Appending alone could leave two lengths, so the old one goes first. Call it after the last
// change to content.
void webSetContentLength(reply& rep)
{
    rep.removeHeader(headers::CONTENT_LENGTH);
    rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
}

void webUnavailablePage(reply& rep, const std::string& url)
{
    const auto name = svc<SettingsManager>()->getApplicationName();
    rep = reply();
    rep.status = reply::bad_gateway;
    rep.headers.emplace_back(headers::CONTENT_TYPE, "text/html; charset=utf-8");
    rep.headers.emplace_back("Qv-Backend-Content-Location", url);
    rep.content = fmt::format("<html><head><title>{0}</title></head><body>"
                              "<center><h1>&#9888; <font color=\"red\">CONNECTION ERROR</font></h1></center>"
                              "<center><h1>{0} unreachable</h1></center>"
                              "<center><h3>Please try later</h3></center></body></html>",
                              name);
}

// The request path without query and anchor, percent-decoded ("+" is a blank); empty when the
// target is refused.
std::optional<std::string> webDecodedPath(const std::string& uri)
{
    // This test covers the whole target, query included; the one after decoding catches dots
    // written as "%2e%2e".
    if (uri.empty() || uri.front() != '/' || uri.find("..") != std::string::npos)
        return std::nullopt;
    std::string raw = uri.substr(0, uri.find_first_of("#?"));
    // Must come before decoding: "a+b%2Bc" becomes "a b+c", while the other order would turn the
    // encoded plus into a blank too.
    std::replace(raw.begin(), raw.end(), '+', ' ');
    std::string path;
    if (!url_decode(raw, path) || path.find("..") != std::string::npos)
        return std::nullopt;
    // Names with NUL or control bytes are never interface files.
    if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return path;
}

std::string webExtensionOf(const std::string& path)
{
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
}

// The file below the web root that the path names; throws when it leaves the root (a link that
// points outside, for example).
fs::path webFolderFile(const std::string& root, const std::string& path)
{
    const auto file = fs::path(root + path);
    // Both calls resolve links. The root must exist, or canonical throws; the file may be absent,
    // which getFromFile answers with 404.
    const auto canonicalRoot = fs::canonical(root);
    const auto canonicalFile = fs::weakly_canonical(file);
    auto rootIt = canonicalRoot.begin();
    auto fileIt = canonicalFile.begin();
    // Compares whole path components. With the root "/srv/web", a plain text prefix would also
    // accept "/srv/web2/x"; here "web2" differs from "web" and throws.
    for (; rootIt != canonicalRoot.end(); ++rootIt, ++fileIt) {
        if (fileIt == canonicalFile.end() || *fileIt != *rootIt)
            throw std::runtime_error("Path outside the web root");
    }
    return canonicalFile;
}

// Leaves the range in the file for the connection to write: the reply says its length and keeps
// no content. Nothing is set when the file cannot be opened again.
void webStream(const fs::path& file, const WebRange& range, reply& rep, StreamedBody& streamed)
{
    // A descriptor of its own, since the stream in getFromFile closes when that method returns;
    // streamed takes ownership of it.
    auto fd = std::make_unique<util::FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*fd)
        return;
    const auto length = range.end - range.start + 1;
    streamed.file = std::move(fd);
    streamed.offset = std::uint64_t(range.start);
    streamed.length = std::uint64_t(length);
    rep.content.clear();
    rep.removeHeader(headers::CONTENT_LENGTH);
    rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(length));
    if (range.partial) {
        rep.status = reply::partial_content;
        rep.headers.emplace_back(headers::CONTENT_RANGE, fmt::format("bytes {}-{}/*", range.start, range.end));
    }
}

} // namespace

struct FileRequestHandler::Impl {
    std::string root;
    Mode mode = FOLDER;
};

// The root is tested once, here, so a bundle created later does not change the mode. In folder
// mode a missing root gives 404 for interface files until it exists.
FileRequestHandler::FileRequestHandler(std::string root)
{
    if (root.empty()) {
        m_impl->mode = PROXY;
        m_impl->root = webBackendRoot();
        QV_INFO("Local REST proxy mode");
    } else if (util::existsRegularFile(root)) {
        m_impl->mode = PAK;
        m_impl->root = std::move(root);
        QV_INFO("Local REST PAK file mode");
    } else {
        m_impl->root = std::move(root);
        QV_INFO("Local REST local folder mode");
    }
}

FileRequestHandler::~FileRequestHandler() = default;

FileRequestHandler::Mode FileRequestHandler::mode() const
{
    return m_impl->mode;
}

const std::string& FileRequestHandler::root() const
{
    return m_impl->root;
}

void FileRequestHandler::handleRequest(const request& req, reply& rep, StreamedBody* streamed) const
{
    auto decoded = webDecodedPath(req.uri);
    if (!decoded) {
        rep = reply::stock_reply(reply::bad_request);
        return;
    }
    std::string path = std::move(*decoded);
    if (path.back() == '/')
        path += "index.html";
    std::string extension = webExtensionOf(path);
    // Tested before the mode, so both paths work in each mode and hide interface files of the same
    // name.
    const bool logDownload = path == "/log";
    const bool diagnosticsDownload = path == "/diagnostics.zip";
    if (logDownload)
        extension = "log";
    try {
        if (logDownload) {
            const auto& settings = *svc<SettingsManager>();
            getFromFile(settings.getLogDir() / (settings.getApplicationName() + ".log"), req, rep, streamed);
        } else if (diagnosticsDownload) {
            const auto archive = svc<AccountInfo>()->prepareDiagnostics();
            if (!archive)
                throw std::runtime_error("No diagnostics archive");
            getFromFile(*archive, req, rep, streamed);
        } else if (m_impl->mode == FOLDER) {
            const auto file = webFolderFile(m_impl->root, path);
            // Set before the call because getFromFile may replace the whole reply with a 404 or
            // 416, which drops this header. getFromPak throws instead, so its branch adds it
            // afterwards.
            rep.headers.emplace_back("Cache-Control", WEB_CACHE_CONTROL);
            getFromFile(file, req, rep, streamed);
        } else if (m_impl->mode == PROXY) {
            proxyRequest(path, req, rep);
            return;
        } else {
            getFromPak(path, req, rep);
            rep.headers.emplace_back("Cache-Control", WEB_CACHE_CONTROL);
        }
    } catch (const std::exception& e) {
        QV_TRACE("Web file {} not served: {}", path, e.what());
        // Replaces the reply whole: getFromPak may already have set a 200 status and
        // Content-Encoding when it throws.
        webStock404(rep);
        return;
    }
    // A streamed reply has empty content and already carries the range's length from webStream;
    // setting it here would announce 0 bytes.
    if (!streamed || !streamed->file)
        webSetContentLength(rep);
    if (rep.status >= 200 && rep.status <= 299)
        rep.headers.emplace_back(headers::CONTENT_TYPE, mime_types::extension_to_type(extension));
}

void FileRequestHandler::getFromFile(const fs::path& file, const request& req, reply& rep,
                                     StreamedBody* streamed) const
{
    rep.status = reply::ok;
    std::ifstream in(file.string(), std::ios::binary);
    if (!in || util::existsDirectory(file)) {
        webStock404(rep);
        return;
    }
    rep.headers.emplace_back("Accept-Ranges", "bytes");
    in.seekg(0, std::ios::end);
    const std::int64_t size = in.tellg();
    in.seekg(0);
    const auto ranges = req.findHeader(headers::RANGE);
    WebRange range{0, size - 1, false};
    if (!ranges.empty())
        range = webSelectRange(ranges.front(), size);
    // Must come before the length sums below: an open range still ends at the int64 maximum, and
    // adding 1 could overflow.
    range.end = std::min(range.end, size - 1);
    // 1048576 bytes stay in memory, 1048577 are streamed. If webStream cannot open the file, the
    // in-memory way below takes over.
    if (streamed && range.start <= range.end && range.end - range.start + 1 > std::int64_t(WEB_FILE_STREAM_FROM)) {
        webStream(file, range, rep, *streamed);
        if (streamed->file)
            return;
    }
    // From start 0 the cut ends at byte 268435455. partial makes it a 206 even without a Range
    // header, so it does not pass for the whole file.
    if (range.end - range.start + 1 > std::int64_t(WEB_FILE_MAX_CONTENT)) {
        range.end = range.start + std::int64_t(WEB_FILE_MAX_CONTENT) - 1;
        range.partial = true;
    }
    if (range.start < size && range.start <= range.end) {
        in.seekg(range.start);
        rep.content.resize(std::size_t(range.end - range.start + 1));
        in.read(rep.content.data(), std::streamsize(rep.content.size()));
        // The file can shrink after its size was taken, so the content and the range header below
        // follow the bytes really read.
        rep.content.resize(std::size_t(in.gcount()));
    }
    // An empty file without a range stays a 200 with no content; otherwise having no bytes to send
    // means 416.
    if (rep.content.empty() && (range.partial || size > 0)) {
        rep = reply::stock_reply(reply::range_not_satisfiable);
        rep.headers.emplace_back(headers::CONTENT_RANGE, fmt::format("bytes */{}", size));
        return;
    }
    if (range.partial) {
        rep.status = reply::partial_content;
        rep.headers.emplace_back(headers::CONTENT_RANGE,
                                 fmt::format("bytes {}-{}/*", range.start, range.start + std::int64_t(rep.content.size()) - 1));
    }
}

// The bundle is a list of "size name" lines, an empty line, then the members' bytes in the same
// order. With "10 a.html" and "20 b.js.gz", "/b.js" finds offset 10, size 20 and the compressed
// flag. Range headers are not looked at.
void FileRequestHandler::getFromPak(const std::string& path, const request& req, reply& rep) const
{
    const std::string member = path.substr(1);
    std::ifstream pak(m_impl->root, std::ios::binary);
    if (!pak)
        throw std::runtime_error("Cannot open the pak bundle");
    std::string line;
    std::uint64_t offset = 0;
    std::optional<std::pair<std::uint64_t, bool>> match;
    for (std::size_t lines = 0; std::getline(pak, line) && !line.empty(); ++lines) {
        if (lines == PAK_MAX_HEADER_LINES)
            throw std::runtime_error("Pak header too long");
        const auto blank = line.find(' ');
        std::uint64_t size = 0;
        const auto* end = line.data() + (blank == std::string::npos ? line.size() : blank);
        const auto [at, error] = std::from_chars(line.data(), end, size);
        if (blank == std::string::npos || error != std::errc() || at != end)
            throw std::runtime_error("Bad pak header line");
        // The list is read to its end because the data starts behind it. The sum stops here, so
        // offset counts just the members before the first match.
        if (match)
            continue;
        const auto name = line.substr(blank + 1);
        if (name == member || name == member + ".gz") {
            match.emplace(size, name != member);
            continue;
        }
        if (offset > std::numeric_limits<std::uint64_t>::max() - size)
            throw std::runtime_error("Bad pak header sizes");
        offset += size;
    }
    if (!match)
        throw std::runtime_error("No such pak member");
    const auto [size, gzipped] = *match;
    // Bounded before the resize below, which takes this size from the bundle. A larger member is
    // refused, not cut as in getFromFile.
    if (size > WEB_FILE_MAX_CONTENT)
        throw std::runtime_error("Pak member too large");
    const std::streamoff dataStart = pak.tellg();
    // tellg gives -1 when the list ran to the end of the file without an empty line.
    if (dataStart < 0)
        throw std::runtime_error("Pak header without end");
    pak.seekg(dataStart + std::streamoff(offset));
    rep.status = reply::ok;
    if (gzipped) {
        // Nothing here decompresses, so a client whose first Accept-Encoding header does not name
        // gzip gets a 404.
        const auto accepted = req.findHeader(headers::ACCEPT_ENCODING);
        if (accepted.empty() || accepted.front().find("gzip") == std::string::npos)
            throw std::runtime_error("Pak member is stored compressed only");
        rep.headers.emplace_back(headers::CONTENT_ENCODING, "gzip");
    }
    rep.content.resize(std::size_t(size));
    pak.read(rep.content.data(), std::streamsize(size));
    if (std::uint64_t(pak.gcount()) != size)
        throw std::runtime_error("Short pak member");
}

void FileRequestHandler::proxyRequest(const std::string& path, const request& req, reply& rep) const
{
    std::string target = path;
    // With the tag "a-b-3", "/envtag/x.js" is asked for as "/a-b/x.js". Only the first occurrence
    // is replaced.
    if (req.pathSegments.size() >= 2 && req.pathSegments.front() == "envtag")
        target.replace(target.find("envtag"), 6, webEnvironmentPrefix());
    const std::string url = m_impl->root + urlEncode(target, "/-._~");
    Client client;
    client.setMaxBodyInMemory(WEB_PROXY_MAX_BODY);
    client.request.method = req.method;
    client.request.uri = url;
    client.request.body = req.body;
    try {
        client.execute();
    } catch (const std::exception& e) {
        // Without a status the client gets the 502 page. With one, the exception goes on to
        // handleRequest and ends as a 404.
        if (client.reply.status != reply::none)
            throw;
        QV_TRACE("Web backend {} unreachable: {}", url, e.what());
        webUnavailablePage(rep, url);
        webSetContentLength(rep);
        return;
    }
    rep = std::move(client.reply);
    // The body is in memory and gets a Content-Length, so the backend's transfer and connection
    // headers no longer describe this reply. Without X-Frame-Options the browser does not apply
    // the backend's limit on embedding.
    for (const char* name : {"Transfer-Encoding", "Connection", "Keep-Alive", "X-Frame-Options"})
        rep.removeHeader(name);
    rep.headers.emplace_back("Qv-Backend-Content-Location", url);
    webSetContentLength(rep);
}

} // namespace qv::http::server3
