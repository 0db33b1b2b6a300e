#include <filesystem>
#include <fstream>
#include <string>

#include <boost/test/unit_test.hpp>

#include "TestServers.h"
#include "http/Client.h"

using namespace qv;
using namespace qv::test;

BOOST_AUTO_TEST_SUITE(put_file)

// A whole-file PUT asks the server to close the connection; the next request to that server must
// open a new one rather than find the closed one in the pool.
BOOST_AUTO_TEST_CASE(the_next_request_after_a_put_opens_a_fresh_connection)
{
    ScriptedServer server([](ServerConnection& c, int index) {
        const auto head = c.readHead();
        if (index == 0) {
            c.write("HTTP/1.1 100 Continue\r\n\r\n");
            c.readBytes(std::stoul(headerValue(head, "Content-Length")));
        }
        c.write(httpReply(200, index == 0 ? "stored" : "listed"));
    });
    const auto dir = makeTempDir("qv-http-put-close-");
    std::ofstream(dir / "archive.zip", std::ios::binary) << std::string(5000, 'z');
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bucket/archive.zip";
    BOOST_TEST(http::Client::putFile(dir / "archive.zip", url, "application/zip", {}).status == 200);

    http::Client next;
    next.request.method = "GET";
    next.request.uri = url;
    next.attempts = 1;
    next.execute();
    BOOST_TEST(next.reply.status == 200);
    BOOST_TEST(next.reply.content == "listed");
    BOOST_TEST(server.connections() == 2);
    std::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_SUITE_END()
