/*
 * Checks how HTTP messages are taken apart and put together: URI parsing, header lists, URL
 * coding, query parameters, canned replies and the two exception types. Table rows drive the two
 * parsing cases, so a new URI needs just a new row; the other cases build a request or reply by
 * hand and compare its fields or bytes. No connection is opened and the cases share nothing but
 * the constant tables, so their order does not matter.
 */
#include "http/Message.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

using namespace qv::http;

namespace {

// scheme is 1 for https and 0 for http; the other fields are the parts that parseUri() must leave
// in the request.
struct UriRow {
    std::string uri;
    int scheme;
    std::string userInfo;
    std::string host;
    std::string port;
    std::string path;
};

// Boost.Test prints the sample beside a failed check and needs this operator to compile the data
// test.
std::ostream& operator<<(std::ostream& os, const UriRow& row)
{
    return os << row.uri;
}

const std::vector<UriRow> uriRows = {
    {"https://h:8443/a/x?y=1", 1, "", "h", "8443", "/a/x?y=1"},
    {"http://h", 0, "", "h", "80", ""},
    {"HTTPS://h", 1, "", "h", "443", ""},
    {"https://h:", 1, "", "h", "", ""},
    {"https://h:/x", 1, "", "h", "443", "/x"},
    {"https://h/a:b", 1, "", "h", "443", "/a:b"},
    {"http://u:p@h:3128", 0, "u:p", "h", "3128", ""},
    {"http://127.0.0.1:8080/", 0, "", "127.0.0.1", "8080", "/"},
};

struct ErrorRow {
    std::string uri;
    std::string error;
};

std::ostream& operator<<(std::ostream& os, const ErrorRow& row)
{
    return os << row.uri;
}

const std::vector<ErrorRow> errorRows = {
    {"ftp://h/x", "Unsupported scheme URL: ftp://h/x"},
    {"h/x", "Bad URL: h/x"},
    {"://h/x", "Bad URL: ://h/x"},
    {"http://:80/x", "Bad URL: http://:80/x"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(Message)

BOOST_DATA_TEST_CASE(ParseUri, boost::unit_test::data::make(uriRows), row)
{
    request r;
    r.uri = row.uri;
    r.parseUri();
    BOOST_TEST(r.scheme == row.scheme);
    BOOST_TEST(r.userInfo == row.userInfo);
    BOOST_TEST(r.host == row.host);
    BOOST_TEST(r.port == row.port);
    BOOST_TEST(r.path == row.path);
}

BOOST_DATA_TEST_CASE(ParseUriErrors, boost::unit_test::data::make(errorRows), row)
{
    request r;
    r.uri = row.uri;
    try {
        r.parseUri();
        // BOOST_FAIL throws a type that is not a std::runtime_error, so the handler below cannot
        // swallow it.
        BOOST_FAIL("no error");
    } catch (const std::runtime_error& e) {
        BOOST_TEST(e.what() == row.error);
    }
}

BOOST_AUTO_TEST_CASE(HeaderLookup)
{
    request r;
    r.headers = {{"Content-Length", "1"}, {"Host", "h"}, {"content-length", "2"}};
    BOOST_TEST(r.findHeader("CONTENT-LENGTH") == (std::vector<std::string>{"1", "2"}));
    BOOST_TEST(r.findHeader("X-None").empty());
    r.insertOrUpdateHeader({"HOST", "g"});
    // The update matched HOST without regard to case, kept the stored spelling and position, and
    // replaced just the value.
    BOOST_TEST(r.headers[1].name == "Host");
    BOOST_TEST(r.headers[1].value == "g");
    r.insertOrUpdateHeader({"Range", "bytes=1-"});
    BOOST_TEST(r.headers.back().name == "Range");
    // One call removes both Content-Length entries, so the four headers become two.
    r.removeHeader("content-LENGTH");
    BOOST_REQUIRE(r.headers.size() == 2u);
    BOOST_TEST(r.headers[0].name == "Host");

    reply rep;
    rep.headers = {{"content-type", "application/json; charset=utf-8"}};
    BOOST_TEST(rep.isContentType("json"));
    BOOST_TEST(!rep.isContentType("JSON"));
}

BOOST_AUTO_TEST_CASE(UrlCoding)
{
    BOOST_TEST(urlEncode("a-b_c.x~y") == "a%2Db%5Fc%2Ex%7Ey");
    BOOST_TEST(urlEncode("a b\xC3\xA9") == "a%20b%C3%A9");
    BOOST_TEST(urlDecode("100%") == "100%");
    BOOST_TEST(urlDecode("%zz") == "%zz");
    BOOST_TEST(urlDecode("a+b%2Bc") == "a b+c");
    BOOST_TEST(urlDecode("%41") == "A");
    // One valid digit is enough: %4G takes the 4 and gives byte 4, whereas %zz has none and stays
    // as text.
    BOOST_TEST(urlDecode("%4G") == std::string("\x04"));
    std::string out = "old";
    BOOST_TEST(!url_decode("%", out));
}

BOOST_AUTO_TEST_CASE(QueryParameters)
{
    const auto params = parseURLparams("/x?a=1&&b=%41&flag&a=2");
    // Four names give three entries: the last value of a wins, the gap in && adds nothing, and
    // flag, having no equals sign, becomes its own value.
    BOOST_TEST(params.size() == 3u);
    BOOST_TEST(params.at("a") == "2");
    BOOST_TEST(params.at("b") == "A");
    BOOST_TEST(params.at("flag") == "flag");
    BOOST_TEST(parseURLparams("/x").empty());
    const auto lone = parseURLparams("?");
    BOOST_TEST(lone.size() == 1u);
    BOOST_TEST(lone.at("") == "");
    ParamsType one{{"k", "a b"}};
    BOOST_TEST(one.toString() == "k=a%20b");
    // Names are written encoded like values: a decoded name must not bring its blanks, line
    // breaks or separators back into a request line.
    ParamsType hostile{{"a HTTP/1.1\r\nX-Injected: 1\r\n\r\nDELETE /files/trash?b&c=d", "v"}};
    BOOST_TEST(hostile.toString() == "a%20HTTP%2F1%2E1%0D%0AX%2DInjected%3A%201%0D%0A%0D%0ADELETE%20%2Ffiles%2Ftrash%3Fb%26c%3Dd=v");
    BOOST_TEST(ParamsType{}.toString() == "");
}

BOOST_AUTO_TEST_CASE(StockReplies)
{
    const auto notFound = reply::stock_reply(reply::not_found);
    BOOST_REQUIRE(notFound.headers.size() == 2u);
    BOOST_TEST(notFound.headers[0].name == "Content-Length");
    BOOST_TEST(notFound.headers[0].value == std::to_string(notFound.content.size()));
    BOOST_TEST(notFound.headers[1].value == "text/html");
    BOOST_TEST(notFound.content == "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>");
    const auto ok = reply::stock_reply(reply::ok);
    BOOST_TEST(ok.content.empty());
    BOOST_TEST(ok.headers[0].value == "0");

    reply teapot;
    teapot.status = reply::status_type(418);
    teapot.content = "x";
    teapot.headers = {{"A", "b"}};
    std::string wire;
    for (const auto& b : teapot.to_buffers())
        wire.append(static_cast<const char*>(b.data()), b.size());
    // A status outside the known ones, such as 418, goes out with a 501 line, while
    // status_to_string falls back to a different text.
    BOOST_TEST(wire == "HTTP/1.1 501 Not Implemented\r\nA: b\r\n\r\nx");
    BOOST_TEST(reply::status_to_string(reply::status_type(418)) == "Internal Server Error");
    BOOST_TEST(reply::status_to_string(reply::ok) == "Ok");
    BOOST_TEST(reply::status_to_string(reply::partial_content) == "Internal Server Error");
}

BOOST_AUTO_TEST_CASE(Errors)
{
    const BreakExecution e("msg", "", true);
    BOOST_TEST(e.details() == "msg");
    BOOST_TEST(e.isInfo());
    BOOST_TEST(fmt::format("{}", e) == "msg");
    reply r;
    r.status = reply::forbidden;
    try {
        // misc() must hand back an HttpError, not a base type, or the handler below would not
        // match.
        throw HttpError(r, "boom").misc("CODE");
    } catch (const HttpError& err) {
        BOOST_TEST(err.misc() == "CODE");
        BOOST_TEST(err.reply().status == reply::forbidden);
        BOOST_TEST(err.what() == std::string("boom"));
    }
}

BOOST_AUTO_TEST_SUITE_END()
