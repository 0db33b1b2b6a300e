/*
 * Checks what the HTTP client logs about an exchange and that credentials are masked in it. The
 * table feeds redact() directly; the other cases send a request through Client to a local scripted
 * server while a LogRecorder collects the entries, then search the text by level, 1 for what was
 * sent and 2 for what was received. The NetLog setting is shared by the whole process, so a case
 * that turns it on clears it again before its checks.
 */
#include "HttpTestSupport.h"
#include "http/NetLog.h"

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

using namespace qv;
using namespace qv::test;
using http::Client;

namespace {

struct RedactRow {
    std::string in;
    std::string out;
};

std::ostream& operator<<(std::ostream& os, const RedactRow& row)
{
    return os << row.in;
}

// Names and separators stay and just the values become ***, so a log still shows which fields were
// present. Context matters: code and state are masked in a query string but kept in JSON, and
// partNumber is masked beside the X-Amz- parameters although id in another query is not.
const std::vector<RedactRow> redactRows = {
    {"Authorization: Bearer abc\r\n", "Authorization: ***\r\n"},
    {"proxy-authorization: Basic dTpw\r\n", "proxy-authorization: ***\r\n"},
    {"Cookie: s=1\r\n", "Cookie: ***\r\n"},
    {"Content-Type: application/json\r\n", "Content-Type: application/json\r\n"},
    {"GET /files?id=5&token=abc HTTP/1.1\r\n", "GET /files?id=5&token=*** HTTP/1.1\r\n"},
    {"PUT /b/k?X-Amz-Credential=c&X-Amz-Signature=s&partNumber=1 HTTP/1.1",
     "PUT /b/k?X-Amz-Credential=***&X-Amz-Signature=***&partNumber=*** HTTP/1.1"},
    {"{\"userName\":\"u\",\"password\":\"p\",\"hashedPassword\" : \"h\"}",
     "{\"userName\":\"u\",\"password\":\"***\",\"hashedPassword\" : \"***\"}"},
    {"{\"decryptionKey\":\"k\",\"multiPartToken\":\"t\",\"size\":3}",
     "{\"decryptionKey\":\"***\",\"multiPartToken\":\"***\",\"size\":3}"},
    {"{\"contentLocation\":\"MULTI_PART|bucket|key|id|akid|secret|token\"}",
     "{\"contentLocation\":\"MULTI_PART|***|***|***|***|***|***\"}"},
    {"---------- [To: GET https://h/x?sessionId=9] ----------",
     "---------- [To: GET https://h/x?sessionId=***] ----------"},
    {"GET /account/ozu/session?channel=c&code=abc&state=xyz&port=5 HTTP/1.1\r\n",
     "GET /account/ozu/session?channel=c&code=***&state=***&port=5 HTTP/1.1\r\n"},
    {"{\"defaultKey\":\"k3y\",\"keys\":[]}", "{\"defaultKey\":\"***\",\"keys\":[]}"},
    {"{\"state\":\"ok\",\"code\":\"E1\"}", "{\"state\":\"ok\",\"code\":\"E1\"}"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(NetLog)

BOOST_DATA_TEST_CASE(Redaction, boost::unit_test::data::make(redactRows), row)
{
    BOOST_TEST(http::netlog::redact(row.in) == row.out);
}

BOOST_AUTO_TEST_CASE(BlocksOfAnExchange)
{
    ScriptedServer server([](ServerConnection& c, int) {
        const auto head = c.readHead();
        c.readBytes(std::stoul(headerValue(head, "Content-Length")));
        c.write(httpReply(200, "{\"sessionId\":\"s3cr3t\",\"ok\":true}", "Set-Cookie: id=s3cr3t\r\n"));
    });
    setSetting("NetLog", "yes");
    LogRecorder log;
    {
        Client client;
        client.request.method = "POST";
        client.request.uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/login?token=t0ken";
        client.request.insertOrUpdateHeader({"Authorization", "Basic c2VjcmV0"});
        client.request.body = "{\"user\":\"u\",\"password\":\"hunter2\"}";
        client.execute();
        BOOST_TEST(client.reply.status == 200);
    }
    clearSetting("NetLog");
    const auto sent = log.joined(1);
    const auto received = log.joined(2);
    BOOST_TEST(sent.find("---------- [To: POST http://127.0.0.1:") != std::string::npos);
    BOOST_TEST(sent.find("---------- [TCP/IP: 127.0.0.1:") != std::string::npos);
    BOOST_TEST(sent.find("---------- [connect TCP/IP: ") != std::string::npos);
    BOOST_TEST(sent.find("Authorization: ***") != std::string::npos);
    BOOST_TEST(sent.find("\"password\":\"***\"") != std::string::npos);
    BOOST_TEST(received.find("---------- [From: POST http://127.0.0.1:") != std::string::npos);
    // The server sends one space after 200 and the log shows two, so the logged line is rebuilt
    // from the parsed reply rather than copied.
    BOOST_TEST(received.find("HTTP/1.1 200  Test\r\n") != std::string::npos);
    // These come from the JSON body, the Authorization header, the query string and the reply,
    // which carries s3cr3t in both a cookie and its body. Both logs are searched because the
    // received block repeats the request's URL.
    for (const auto* secret : {"hunter2", "c2VjcmV0", "t0ken", "s3cr3t"}) {
        BOOST_TEST(sent.find(secret) == std::string::npos);
        BOOST_TEST(received.find(secret) == std::string::npos);
    }
}

BOOST_AUTO_TEST_CASE(StreamedBodiesAreLoggedAsBinary)
{
    ScriptedServer server([](ServerConnection& c, int) {
        const auto head = c.readHead();
        // The interim reply goes out before the body is read, and the last check expects to find
        // it in the received log.
        c.write("HTTP/1.1 100 Continue\r\n\r\n");
        c.readBytes(std::stoul(headerValue(head, "Content-Length")));
        c.write(httpReply(200, "done"));
    });
    setSetting("NetLog", "yes");
    LogRecorder log;
    {
        Client client;
        client.request.method = "PUT";
        client.request.uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/o";
        // The length is set by hand because the body comes from chunkSource, which fills whatever
        // buffer it is given and never reports an end; this header is what says where the body
        // stops.
        client.request.insertOrUpdateHeader({"Content-Length", "70000"});
        client.chunkSource = [](char* buffer, std::uint64_t count) {
            std::fill(buffer, buffer + count, 'z');
            return count;
        };
        client.execute();
    }
    clearSetting("NetLog");
    const auto sent = log.joined(1);
    BOOST_TEST(sent.find("[Binary data 70000B]") != std::string::npos);
    BOOST_TEST(sent.find("zzzz") == std::string::npos);
    BOOST_TEST(log.joined(2).find("100  Continue") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(NothingWithoutTheSwitch)
{
    ScriptedServer server([](ServerConnection& c, int) {
        c.readHead();
        c.write(httpReply(200, "x"));
    });
    // NetLog is left unset here, so this case also depends on the earlier ones having cleared it.
    LogRecorder log;
    Client client;
    client.request.method = "GET";
    client.request.uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    client.execute();
    BOOST_TEST(log.joined(1).empty());
    BOOST_TEST(log.joined(2).empty());
}

BOOST_AUTO_TEST_SUITE_END()
