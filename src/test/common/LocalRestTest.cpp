// The local server's file handler serving one file of the work folder: the whole file without a
// Range header (200, no Content-Range), a satisfiable single range as exactly its bytes (206, the
// total length an asterisk), a range from or past the end as 416 with the file's length, a range
// whose end lies before its start as the whole file (200), and a missing file as 404.
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "http/Message.h"
#include "localrest/FileRequestHandler.h"
#include "test/common/SelfTestSupport.h"
#include "utils/Constants.h"

namespace qv::selftest::web_file {

// 27 lines of a daemon log: 2889 bytes.
inline std::string testText()
{
    // Each field has a fixed width, so each line is 107 bytes with its newline, and 27 × 107 gives
    // the 2889 bytes checked below. Widening a field or adding lines moves that total.
    std::string text;
    for (int line = 0; line < 27; ++line)
        text += fmt::format("2026-12-15 08:{:02}:{:02}.{:06} INFO  worker {:>2}: checked folder /home/user/"
                            "Documents/reports/{:04} after restart\n",
                            line, (line * 7) % 60, line * 1234, line, line * 37);
    return text;
}

// Runs one request through the handler with a fresh request and reply, so no status, header or
// content of an earlier call can leak into the next check.
inline qv::http::reply serve(const qv::http::server3::FileRequestHandler& handler, const boost::filesystem::path& file,
                             const std::string& range)
{
    qv::http::request req;
    // An empty range stands for a request without the header at all, not for a header with an
    // empty value.
    if (!range.empty())
        req.headers.emplace_back(qv::http::headers::RANGE, range);
    qv::http::reply rep;
    handler.getFromFile(file, req, rep);
    return rep;
}

inline std::vector<std::string> contentRange(const qv::http::reply& rep)
{
    // The result is a list of values, so comparing it with a one-entry list checks both the text
    // and that the header appears once; an empty list means the header is absent.
    return rep.findHeader(qv::http::headers::CONTENT_RANGE);
}

inline std::vector<std::string> one(std::string value)
{
    return {std::move(value)};
}

} // namespace qv::selftest::web_file

BOOST_AUTO_TEST_CASE(FileRequestHandlerGetFromFileTest)
{
    using namespace qv::selftest::web_file;
    using qv::http::reply;
    const std::string text = testText();
    const std::size_t N = text.size();
    BOOST_TEST(N == 2889u);
    // The random name is relative to the current folder, which is also the folder the handler is
    // built with below.
    const boost::filesystem::path file = boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
    {
        const int fd = qv::selftest::createPrivateFile(file.string());
        const bool written = ::write(fd, text.data(), N) == ssize_t(N);
        ::close(fd);
        // Checked only after the close, because a failed BOOST_REQUIRE leaves the case at once and
        // would skip it. A short write must end the case, as each later check compares against the
        // full text.
        BOOST_REQUIRE(written);
    }
    const qv::http::server3::FileRequestHandler handler(boost::filesystem::current_path().string());

    auto rep = serve(handler, file, "");
    BOOST_TEST(rep.status == reply::ok);
    BOOST_TEST(rep.content.size() == N);
    BOOST_TEST(rep.findHeader("Range").empty());
    BOOST_TEST(contentRange(rep).empty());

    // Both ends of a byte range are inclusive, so 51-100 is 100 - 51 + 1 = 50 bytes, which is
    // substr(51, 50).
    rep = serve(handler, file, "bytes=51-100");
    BOOST_TEST(rep.status == reply::partial_content);
    BOOST_TEST(rep.content.size() == 50u);
    BOOST_TEST(contentRange(rep) == one("bytes 51-100/*"), boost::test_tools::per_element());
    BOOST_TEST(rep.content == text.substr(51, 50));

    rep = serve(handler, file, "bytes=200-");
    BOOST_TEST(rep.status == reply::partial_content);
    BOOST_TEST(rep.content == text.substr(200));

    // The smallest range: start and end are equal, yet one byte is served, not none.
    rep = serve(handler, file, "bytes=0-0");
    BOOST_TEST(rep.status == reply::partial_content);
    BOOST_TEST(rep.content.size() == 1u);
    BOOST_TEST(rep.content.substr(0, 1) == text.substr(0, 1));
    BOOST_TEST(contentRange(rep) == one("bytes 0-0/*"), boost::test_tools::per_element());

    // The last valid offset is N - 1 = 2888, so the open range holds one byte and the header names
    // 2888 at both ends.
    rep = serve(handler, file, fmt::format("bytes={}-", N - 1));
    BOOST_TEST(rep.status == reply::partial_content);
    BOOST_TEST(rep.content == text.substr(N - 1));
    BOOST_TEST(contentRange(rep) == one(fmt::format("bytes {}-{}/*", N - 1, N - 1)), boost::test_tools::per_element());

    // The suffix form counts from the end: the last single byte, hence the same content and header
    // as the range starting at 2888.
    rep = serve(handler, file, "bytes=-1");
    BOOST_TEST(rep.status == reply::partial_content);
    BOOST_TEST(rep.content == text.substr(N - 1));
    BOOST_TEST(contentRange(rep) == one(fmt::format("bytes {}-{}/*", N - 1, N - 1)), boost::test_tools::per_element());

    // One start lies far past the end and the other is N itself, the first offset outside the
    // file. Both entries must have the same type for the list to be deduced, hence the cast.
    for (const std::size_t start : {std::size_t(123456), N}) {
        rep = serve(handler, file, fmt::format("bytes={}-", start));
        BOOST_TEST(rep.status == reply::range_not_satisfiable);
        BOOST_TEST(contentRange(rep) == one(fmt::format("bytes */{}", N)), boost::test_tools::per_element());
    }

    rep = serve(handler, file, "bytes=6-1");
    BOOST_TEST(rep.status == reply::ok);
    BOOST_TEST(contentRange(rep).empty());
    BOOST_TEST(rep.content == text);

    rep = serve(handler, "file not found", "");
    BOOST_TEST(rep.status == reply::not_found);

    // BOOST_TEST records a failure and goes on, so a failed comparison above does not keep the
    // file from being removed.
    boost::filesystem::remove(file);
}
