// The web-interface file handler on its own: folder mode with the byte-range table, refused
// targets, a pak bundle with a compressed-only member, and the log download.
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "LocalRestTestSupport.h"
#include "core/SettingsManager.h"
#include "localrest/FileRequestHandler.h"
#include "localrest/HttpServer.h"

namespace fs = boost::filesystem;
using qv::http::reply;
using qv::http::request;
using qv::http::server3::FileRequestHandler;

namespace {

// The request as the server's parser leaves it: the target and its decoded path segments.
request webRequest(const std::string& uri, const std::vector<qv::http::header>& headers)
{
    request req;
    req.method = "GET";
    req.uri = uri;
    req.headers = headers;
    const auto path = uri.substr(0, uri.find_first_of("?#"));
    std::string segment;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!segment.empty())
                req.pathSegments.push_back(qv::http::urlDecode(segment));
            segment.clear();
        } else {
            segment += path[i];
        }
    }
    return req;
}

void webWrite(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << text;
}

std::string webHundredBytes()
{
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += char('A' + i % 26);
    return text;
}

struct WebRoot {
    WebRoot()
    {
        webWrite(root / "index.html", "<html>home</html>");
        webWrite(root / "a.b" / "c", "plain");
        webWrite(root / "data.log", webHundredBytes());
        webWrite(qv::test::suiteDir() / "secret.txt", "secret");
        if (!fs::exists(root / "escape"))
            fs::create_symlink(qv::test::suiteDir(), root / "escape");
    }

    reply get(const std::string& uri, const std::vector<qv::http::header>& headers = {}) const
    {
        reply rep;
        handler.handleRequest(webRequest(uri, headers), rep);
        return rep;
    }

    fs::path root = qv::test::suiteDir() / "www";
    FileRequestHandler handler{root.string()};
};

std::string webHeader(const reply& rep, const std::string& name)
{
    const auto values = rep.findHeader(name);
    return values.empty() ? std::string() : values.front();
}

struct RangeRow {
    std::string range;
    int status;
    std::string contentRange;
    std::size_t first;
    std::size_t length;
};

std::ostream& operator<<(std::ostream& out, const RangeRow& row)
{
    return out << row.range;
}

const RangeRow RANGE_ROWS[] = {
    {"bytes=0-9", 206, "bytes 0-9/*", 0, 10},
    {"bytes=-10", 206, "bytes 90-99/*", 90, 10},
    {"bytes=90-", 206, "bytes 90-99/*", 90, 10},
    {"bytes=100-", 416, "bytes */100", 0, 0},
    {"bytes=50-10", 200, "", 0, 100},
    // A suffix longer than the file is the whole file.
    {"bytes=-500", 206, "bytes 0-99/*", 0, 100},
    {"bytes=99999999999-", 416, "bytes */100", 0, 0},
    {"items=0-9", 200, "", 0, 100},
    {"bytes=-", 200, "", 0, 100},
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(web_files, WebRoot)

BOOST_AUTO_TEST_CASE(folder_mode_serves_index_with_its_type_and_cache_header)
{
    BOOST_TEST(handler.mode() == FileRequestHandler::FOLDER);
    const auto rep = get("/");
    BOOST_TEST(rep.status == 200);
    BOOST_TEST(rep.content == "<html>home</html>");
    BOOST_TEST(webHeader(rep, "Content-Type") == "text/html; charset=utf-8");
    BOOST_TEST(webHeader(rep, "Cache-Control") == "private, max-age=31536000");
    BOOST_TEST(webHeader(rep, "Content-Length") == "17");
    BOOST_TEST(webHeader(get("/a.b/c"), "Content-Type") == "text/plain");
    BOOST_TEST(get("/missing.html").status == 404);
}

BOOST_DATA_TEST_CASE(single_ranges, boost::unit_test::data::make(RANGE_ROWS), row)
{
    const auto rep = get("/data.log", {{"range", row.range}});
    BOOST_TEST(rep.status == row.status);
    BOOST_TEST(webHeader(rep, "Content-Range") == row.contentRange);
    if (row.status != 416)
        BOOST_TEST(rep.content == webHundredBytes().substr(row.first, row.length));
}

// A file above what a reply holds in memory is served whole, its bytes left in the file for the
// connection to write; through a server, the streamed bytes arrive as they are in the file.
BOOST_AUTO_TEST_CASE(large_files_are_streamed_from_the_file)
{
    const auto big = root / "big.bin";
    const std::uint64_t bigSize = qv::http::server3::WEB_FILE_MAX_CONTENT + 1024 * 1024 + 7;
    {
        std::ofstream out(big.string(), std::ios::binary | std::ios::trunc);
        out.seekp(std::streamoff(bigSize - 3));
        out << "END";
    }
    qv::http::server3::StreamedBody streamed;
    reply whole;
    handler.handleRequest(webRequest("/big.bin", {}), whole, &streamed);
    BOOST_TEST(whole.status == 200);
    BOOST_TEST(whole.content.empty());
    BOOST_TEST(webHeader(whole, "Content-Length") == std::to_string(bigSize));
    BOOST_TEST(streamed.length == bigSize);
    BOOST_TEST(streamed.offset == 0u);
    fs::remove(big);

    std::string medium;
    for (std::size_t i = 0; i < 3 * qv::http::server3::WEB_FILE_STREAM_FROM + 11; ++i)
        medium += char('a' + (i * 7 + i / 4093) % 26);
    webWrite(root / "medium.bin", medium);
    qv::test::setRunArg("WebUIWWWRoot", root.string());
    qv::http::server3::server local("127.0.0.1", "0", 1);
    qv::test::setRunArg("WebUIWWWRoot", "");
    qv::test::RawClient client(local.getListeningPort());
    for (const auto& [range, first] : std::vector<std::pair<std::string, std::size_t>>{{"", 0}, {"Range: bytes=5-", 5}}) {
        client.send(qv::test::requestText("GET", "/medium.bin", {}, range.empty() ? std::vector<std::string>{}
                                                                                   : std::vector<std::string>{range},
                                          local.getListeningPort()));
        const auto served = client.read();
        BOOST_REQUIRE(served.has_value());
        BOOST_TEST(served->status == (first ? 206 : 200));
        BOOST_TEST(served->content == medium.substr(first), range);
    }
}

BOOST_AUTO_TEST_CASE(targets_that_leave_the_root_are_refused)
{
    for (const char* uri : {"/%2e%2e/secret.txt", "/../secret.txt", "/a%00b", "/a%0ab", "/%zz", "index.html", ""})
        BOOST_TEST(get(uri).status == 400, uri);
    // A link inside the root that points outside it.
    BOOST_TEST(get("/escape/secret.txt").status == 404);
}

BOOST_AUTO_TEST_CASE(pak_members_are_found_by_name_and_gzip_only_with_accept_encoding)
{
    const auto pak = qv::test::suiteDir() / "ui.pak";
    const std::string index(12, 'i');
    const std::string script(300, 'j');
    webWrite(pak, "12 index.html\n300 app.js.gz\n7 my file.css\n\n" + index + script + "body{};");
    const FileRequestHandler bundle(pak.string());
    BOOST_TEST(bundle.mode() == FileRequestHandler::PAK);
    const auto fetch = [&](const std::string& uri, const std::vector<qv::http::header>& headers) {
        reply rep;
        bundle.handleRequest(webRequest(uri, headers), rep);
        return rep;
    };
    auto rep = fetch("/app.js", {{"Accept-Encoding", "gzip, deflate"}});
    BOOST_TEST(rep.status == 200);
    BOOST_TEST(rep.content == script);
    BOOST_TEST(webHeader(rep, "Content-Encoding") == "gzip");
    BOOST_TEST(webHeader(rep, "Content-Type") == "text/javascript; charset=utf-8");
    BOOST_TEST(fetch("/app.js", {}).status == 404);
    BOOST_TEST(fetch("/", {}).content == index);
    BOOST_TEST(fetch("/my%20file.css", {}).content == "body{};");
    BOOST_TEST(fetch("/none.js", {}).status == 404);

    webWrite(pak, "12 index.html\n300 app.js.gz\n\n" + index + "short");
    BOOST_TEST(fetch("/app.js", {{"Accept-Encoding", "gzip"}}).status == 404);
}

BOOST_AUTO_TEST_CASE(the_log_download_serves_the_daemon_log_as_text)
{
    auto& settings = *qv::svc<qv::SettingsManager>();
    webWrite(settings.getLogDir(true) / (settings.getApplicationName() + ".log"), "line one\nline two\n");
    const auto rep = get("/log", {{"Range", "bytes=-9"}});
    BOOST_TEST(rep.status == 206);
    BOOST_TEST(rep.content == "line two\n");
    BOOST_TEST(webHeader(rep, "Content-Type") == "text/plain; charset=utf-8");
}

BOOST_AUTO_TEST_CASE(mime_table_is_exact)
{
    BOOST_TEST(qv::http::mime_types::extension_to_type("svg") == "image/svg+xml");
    BOOST_TEST(qv::http::mime_types::extension_to_type("SVG") == "text/plain");
    BOOST_TEST(qv::http::mime_types::extension_to_type("zip") == "application/zip");
}

BOOST_AUTO_TEST_SUITE_END()
