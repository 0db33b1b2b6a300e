/*
 * Feeds request texts to the HTTP request parser and checks its verdict, the request it fills in
 * and how many bytes it consumed. Two helpers run the parser, one with the whole text in a single
 * call and one byte by byte; the tables of targets and malformed requests go through both, so a
 * result must not depend on how the input was split. The remaining cases cover header folding,
 * size limits, pipelining and reuse of a parser after reset().
 */
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <map>

#include "localrest/RequestParser.h"

namespace {

using qv::http::request;
using qv::http::server3::request_parser;

// Names the three states of the parser's tribool result: true, false and indeterminate, the last
// meaning that more input is needed.
enum class Outcome { complete, malformed, incomplete };

struct Parsed {
    Outcome outcome;
    request req;
    std::size_t consumed = 0;
};

Parsed parseAll(const std::string& text)
{
    request_parser parser;
    Parsed parsed{Outcome::incomplete, {}, 0};
    const auto [result, next] = parser.parse(parsed.req, text.begin(), text.end());
    parsed.consumed = static_cast<std::size_t>(next - text.begin());
    // With a tribool, both result and !result count as false in a condition while the state is
    // indeterminate, so an unfinished request falls through to incomplete.
    parsed.outcome = result ? Outcome::complete : !result ? Outcome::malformed : Outcome::incomplete;
    return parsed;
}

// The same bytes fed one at a time, as a connection that reads byte by byte would.
Parsed parseBytewise(const std::string& text)
{
    request_parser parser;
    Parsed parsed{Outcome::incomplete, {}, 0};
    // The parser and the request live across all calls, since the state between bytes is what this
    // tests. The loop stops at the first verdict, so consumed includes the byte that decided it.
    // Text that runs out earlier stays incomplete.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto [result, next] = parser.parse(parsed.req, text.begin() + long(i), text.begin() + long(i) + 1);
        parsed.consumed = i + 1;
        // Indeterminate has to be ruled out first; the choice below would take it for malformed.
        if (!boost::indeterminate(result)) {
            parsed.outcome = result ? Outcome::complete : Outcome::malformed;
            return parsed;
        }
    }
    return parsed;
}

// Each header passed in must bring its own line end; the last "\r\n" is the blank line that ends
// the head.
std::string get(const std::string& target, const std::string& headers = {})
{
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

struct TargetCase {
    std::string name;
    std::string target;
    std::vector<std::string> segments;
    std::map<std::string, std::string> params;
    std::string anchor;
};

// Boost's data-driven tests print the current row when a check fails, so the row type has to be
// streamable.
std::ostream& operator<<(std::ostream& out, const TargetCase& c)
{
    return out << c.name;
}

// Escapes are decoded exactly once: in "/a%2520" the %25 becomes a percent sign, which leaves
// "a%20", and a second pass would wrongly give "a ". A plus means a space in the query but stays a
// plus in the path. One trailing slash adds no segment, while an empty one in the middle is kept.
const std::vector<TargetCase> targetCases = {
    {"root", "/", {}, {}, ""},
    {"trailing slash", "/a/", {"a"}, {}, ""},
    {"empty middle segment", "/a//b", {"a", "", "b"}, {}, ""},
    {"rest route", "/rest/jobs", {"rest", "jobs"}, {}, ""},
    {"every segment decoded once", "/a%20b/c%20d", {"a b", "c d"}, {}, ""},
    {"double escape decoded once", "/a%2520", {"a%20"}, {}, ""},
    {"plus stays in a path", "/a+b", {"a+b"}, {}, ""},
    {"later query value wins", "/a?x=1&x=2", {"a"}, {{"x", "2"}}, ""},
    {"query decoded", "/a?k%20y=v+w%21", {"a"}, {{"k y", "v w!"}}, ""},
    {"item without value", "/a?flag&x=1", {"a"}, {{"flag", ""}, {"x", "1"}}, ""},
    {"empty items skipped", "/a?&x=1&", {"a"}, {{"x", "1"}}, ""},
    {"anchor after query", "/a?x=1#frag", {"a"}, {{"x", "1"}}, "frag"},
    {"anchor after path", "/a/b#top", {"a", "b"}, {}, "top"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(request_parser_suite)

BOOST_DATA_TEST_CASE(target_parts, boost::unit_test::data::make(targetCases), row)
{
    for (const auto& parsed : {parseAll(get(row.target)), parseBytewise(get(row.target))}) {
        BOOST_REQUIRE(parsed.outcome == Outcome::complete);
        BOOST_TEST(parsed.req.pathSegments == row.segments, boost::test_tools::per_element());
        // Copied into an ordered map so that the comparison with the expected parameters does not
        // depend on the order in which the request holds them.
        const std::map<std::string, std::string> params(parsed.req.params.begin(), parsed.req.params.end());
        BOOST_TEST((params == row.params));
        BOOST_TEST(parsed.req.anchor == row.anchor);
        // No target in the table contains a space, so find() gives npos and substr() the whole
        // target. The uri therefore keeps escapes, query and anchor as sent.
        BOOST_TEST(parsed.req.uri == row.target.substr(0, row.target.find(' ')));
        BOOST_TEST(parsed.req.method == "GET");
    }
}

struct MalformedCase {
    std::string name;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const MalformedCase& c)
{
    return out << c.name;
}

// Each text has one defect and must be refused, not left waiting for more input. A length of
// 1048577 is one over the body limit and is refused from the header alone, as no body follows. In
// "/a%2" the space after the target cuts the escape short. In "a\x01z" the z ends the C++ escape,
// as it is no hexadecimal digit.
const std::vector<MalformedCase> malformedCases = {
    {"second question mark", get("/a?x=1?y=2")},
    {"no blank after the colon", get("/", "Host:example\r\n")},
    {"tab after the colon", get("/", "Host:\texample\r\n")},
    {"bad escape in a segment", get("/a%zz/b")},
    {"truncated escape in the last segment", get("/a%2")},
    {"bad escape in the query", get("/a?x=%g0")},
    {"target without a slash", "GET rest HTTP/1.1\r\n\r\n"},
    {"absolute target", "GET http://evil/ HTTP/1.1\r\n\r\n"},
    {"empty method", " / HTTP/1.1\r\n\r\n"},
    {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n"},
    {"wrong protocol", "GET / HTTQ/1.1\r\n\r\n"},
    {"huge version number", "GET / HTTP/1.99999999999\r\n\r\n"},
    {"control byte in a value", get("/", "X-A: a\x01z\r\n")},
    {"body over the limit", get("/", "Content-Length: 1048577\r\n")},
    {"negative length", get("/", "Content-Length: -1\r\n")},
    {"length that is no number", get("/", "Content-Length: 12a\r\n")},
    {"two lengths that disagree", get("/", "Content-Length: 1\r\nContent-Length: 2\r\n")},
    {"transfer coding", get("/", "Transfer-Encoding: chunked\r\n")},
    {"line feed without carriage return", "GET / HTTP/1.1\n\n"},
    {"continuation before any header", get("/", " folded\r\n")},
};

BOOST_DATA_TEST_CASE(malformed_requests, boost::unit_test::data::make(malformedCases), row)
{
    BOOST_TEST((parseAll(row.text).outcome == Outcome::malformed));
    BOOST_TEST((parseBytewise(row.text).outcome == Outcome::malformed));
}

BOOST_AUTO_TEST_CASE(headers_keep_their_order_names_and_high_bytes)
{
    // The second header is folded over two lines. The blanks that begin the continuation are
    // dropped and none is put in their place, so "a" and "b" join to "ab". The bytes of the
    // accented letter must come through unchanged.
    const auto parsed = parseAll(get("/", "X-Custom-Name: v\r\nAccept: a\r\n  b\r\nX-Utf8: caf\xC3\xA9\r\n"));
    BOOST_REQUIRE(parsed.outcome == Outcome::complete);
    BOOST_REQUIRE_EQUAL(parsed.req.headers.size(), 3u);
    BOOST_TEST(parsed.req.headers[0].name == "X-Custom-Name");
    BOOST_TEST(parsed.req.headers[0].value == "v");
    BOOST_TEST(parsed.req.headers[1].value == "ab");
    BOOST_TEST(parsed.req.headers[2].value == "caf\xC3\xA9");
    BOOST_TEST(parsed.req.versionMajor == 1);
    BOOST_TEST(parsed.req.versionMinor == 1);
}

BOOST_AUTO_TEST_CASE(body_up_to_the_limit_is_read_whole)
{
    // The length in the header below is written out and must be changed together with
    // maxBodyLength, or header and body no longer agree.
    const std::string body(request_parser::maxBodyLength, 'b');
    const auto parsed = parseAll("POST /rest/files HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + body);
    BOOST_REQUIRE(parsed.outcome == Outcome::complete);
    BOOST_TEST(parsed.req.body.size() == body.size());
}

// A lower-case header name is the same header: ignoring it would read the body as a second request.
BOOST_AUTO_TEST_CASE(content_length_is_found_in_any_case)
{
    const std::string text = "POST /rest/files HTTP/1.1\r\ncontent-length: 4\r\n\r\nbodyGET";
    const auto parsed = parseAll(text);
    BOOST_REQUIRE(parsed.outcome == Outcome::complete);
    BOOST_TEST(parsed.req.body == "body");
    // The body takes exactly four bytes, which leaves the three of "GET" for the next request.
    BOOST_TEST(parsed.consumed == text.size() - 3);
}

BOOST_AUTO_TEST_CASE(split_request_completes_with_its_last_byte)
{
    const std::string text = get("/rest/jobs", "Host: 127.0.0.1\r\n");
    request_parser parser;
    request req;
    // The first split falls inside the method, after "GE"; the second holds back just the final
    // line feed.
    for (const auto split : {std::size_t(2), text.size() - 1}) {
        // Parser and request both carry results of the previous round, so both start anew; path
        // segments left over would spoil the count below.
        parser.reset();
        req = request();
        const auto [first, next1] = parser.parse(req, text.begin(), text.begin() + long(split));
        BOOST_TEST(boost::indeterminate(first));
        // An unfinished parse has taken all of its input, so the caller continues with new bytes
        // and repeats none.
        BOOST_TEST((next1 == text.begin() + long(split)));
        const auto [second, next2] = parser.parse(req, text.begin() + long(split), text.end());
        BOOST_TEST(bool(second));
        BOOST_TEST((next2 == text.end()));
        BOOST_TEST(req.pathSegments.size() == 2u);
    }
}

BOOST_AUTO_TEST_CASE(pipelined_request_is_left_unconsumed)
{
    const std::string first = get("/rest/a");
    const std::string text = first + get("/rest/b");
    const auto parsed = parseAll(text);
    BOOST_REQUIRE(parsed.outcome == Outcome::complete);
    // The returned position is where the next request starts, so a caller can go on from there
    // with the same buffer.
    BOOST_TEST(parsed.consumed == first.size());
    BOOST_TEST(parsed.req.pathSegments.back() == "a");
}

BOOST_AUTO_TEST_CASE(http_1_0_and_large_heads)
{
    const auto old = parseAll("GET / HTTP/1.0\r\n\r\n");
    BOOST_REQUIRE(old.outcome == Outcome::complete);
    BOOST_TEST(old.req.versionMinor == 0);

    // The value alone is as long as the whole head may be, so the request line and the header name
    // push it over the limit.
    const std::string value(request_parser::maxHeadLength, 'v');
    BOOST_TEST((parseAll(get("/", "X-Big: " + value + "\r\n")).outcome == Outcome::malformed));
}

BOOST_AUTO_TEST_CASE(reset_starts_a_fresh_request)
{
    request_parser parser;
    request req;
    const std::string bad = "GET /a%zz HTTP/1.1\r\n\r\n";
    const auto [result, next] = parser.parse(req, bad.begin(), bad.end());
    BOOST_TEST(bool(!result));
    // The parser stopped in the middle of a path segment. Without the reset its state would carry
    // over into the next request. It does not hold the request itself, so the test supplies a new
    // one.
    parser.reset();
    request fresh;
    const std::string good = get("/ok");
    const auto [again, end] = parser.parse(fresh, good.begin(), good.end());
    BOOST_TEST(bool(again));
    BOOST_TEST(fresh.pathSegments.front() == "ok");
}

BOOST_AUTO_TEST_SUITE_END()
