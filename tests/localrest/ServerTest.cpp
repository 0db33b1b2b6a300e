#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "LocalRestTestSupport.h"
#include "localrest/HttpServer.h"

using qv::test::roundTrip;
using qv::test::RawClient;
using qv::test::requestText;
using qv::test::serverPort;

BOOST_AUTO_TEST_SUITE(server_engine)

BOOST_AUTO_TEST_CASE(keep_alive_reply_of_http_1_1)
{
    RawClient client(serverPort());
    for (int i = 0; i < 3; ++i) {
        client.send(requestText("GET", "/rest/events"));
        const auto reply = client.read();
        BOOST_REQUIRE(reply);
        BOOST_TEST(reply->status == 200);
        BOOST_TEST(reply->first("Connection") == "Keep-Alive");
        BOOST_TEST(reply->first("Keep-Alive") == "timeout=5");
    }
}

BOOST_AUTO_TEST_CASE(http_1_0_is_answered_and_closed)
{
    RawClient client(serverPort());
    client.send("GET /rest/events HTTP/1.0\r\n\r\n");
    const auto reply = client.read();
    BOOST_REQUIRE(reply);
    BOOST_TEST(reply->first("Connection") == "close");
    BOOST_TEST(client.closedByServer());
}

BOOST_AUTO_TEST_CASE(connection_header_of_the_request_decides)
{
    RawClient keep(serverPort());
    keep.send("GET /rest/events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    BOOST_TEST(keep.read()->first("Connection") == "Keep-Alive");
    keep.send(requestText("GET", "/rest/events", {}, {"Connection: close"}));
    BOOST_TEST(keep.read()->first("Connection") == "close");
    BOOST_TEST(keep.closedByServer());
}

BOOST_AUTO_TEST_CASE(pipelined_requests_get_replies_in_order)
{
    RawClient client(serverPort());
    client.send(requestText("GET", "/rest/nothing") + requestText("GET", "/rest") +
                requestText("GET", "/rest/events"));
    const auto first = client.read();
    const auto second = client.read();
    const auto third = client.read();
    BOOST_REQUIRE(first && second && third);
    BOOST_TEST(first->status == 404);
    BOOST_TEST(second->first("Content-Type") == "text/html; charset=utf-8");
    BOOST_TEST(third->status == 200);
}

BOOST_AUTO_TEST_CASE(request_split_over_writes)
{
    RawClient client(serverPort());
    const std::string text = requestText("GET", "/rest/nothing");
    client.send(text.substr(0, 3));
    client.send(text.substr(3, 20));
    client.send(text.substr(23));
    const auto reply = client.read();
    BOOST_REQUIRE(reply);
    BOOST_TEST(reply->status == 404);
}

BOOST_AUTO_TEST_CASE(body_over_the_limit_gets_400_and_the_connection_ends)
{
    RawClient client(serverPort());
    client.send("POST /rest/files HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n");
    const auto reply = client.read();
    BOOST_REQUIRE(reply);
    BOOST_TEST(reply->status == 400);
    BOOST_TEST(reply->first("Connection") == "close");
    BOOST_TEST(!reply->first("Content-Type").empty());
    BOOST_TEST(client.closedByServer());
}

BOOST_AUTO_TEST_CASE(every_reply_with_a_body_is_framed)
{
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/rest/nothing"}, {"GET", "/rest"}, {"GET", "/index.html"}, {"POST", "/rest/files"}}) {
        const auto reply = roundTrip(method, target);
        BOOST_TEST_CONTEXT(method << " " << target)
        {
            BOOST_TEST(reply.header("Content-Length").size() == 1u);
            BOOST_TEST(reply.header("Content-Type").size() == 1u);
            BOOST_TEST(std::stoul(reply.first("Content-Length")) == reply.content.size());
        }
    }
}

struct OriginCase {
    std::string name;
    std::vector<std::string> headers;
    int status;
};

std::ostream& operator<<(std::ostream& out, const OriginCase& c)
{
    return out << c.name;
}

BOOST_AUTO_TEST_CASE(foreign_origin_or_host_is_refused)
{
    const std::string port = std::to_string(serverPort());
    const std::vector<OriginCase> cases = {
        {"own loopback origin", {"Origin: http://127.0.0.1:" + port}, 200},
        {"localhost origin", {"Origin: http://localhost:" + port}, 200},
        {"web page", {"Origin: https://evil.example"}, 403},
        {"loopback origin of another port", {"Origin: http://127.0.0.1:1"}, 403},
        {"https origin of a plain server", {"Origin: https://127.0.0.1:" + port}, 403},
        {"opaque origin", {"Origin: null"}, 403},
        // Images, scripts and navigations of a web page carry no Origin, but browsers say where
        // they come from.
        {"web page's image", {"Sec-Fetch-Site: cross-site"}, 403},
        {"page of another local port", {"Sec-Fetch-Site: Same-Site"}, 403},
        {"own page", {"Sec-Fetch-Site: same-origin"}, 200},
        {"typed address", {"Sec-Fetch-Site: none"}, 200},
    };
    for (const auto& row : cases) {
        BOOST_TEST_CONTEXT(row.name)
        {
            const auto reply = roundTrip("GET", "/rest/events", {}, row.headers);
            BOOST_TEST(reply.status == row.status);
            if (row.status == 200 && row.headers.front().starts_with("Origin: "))
                BOOST_TEST(reply.first("Access-Control-Allow-Origin") == row.headers.front().substr(8));
        }
    }
    for (const std::string& target : {"/rest/events?delete=true", "/backend/account/usage", "/log", "/diagnostics.zip"}) {
        const auto reply = roundTrip("GET", target, {}, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"});
        BOOST_TEST(reply.status == 403, target);
    }
    const std::vector<std::pair<std::string, int>> hosts = {
        {"Host: evil.example:" + port, 403}, {"Host: 127.0.0.1", 403}, {"Host: localhost:" + port, 200},
        {"Host: [::1]:" + port, 200},        {"Host: 127.0.0.2:" + port, 200}};
    for (const auto& [host, status] : hosts) {
        RawClient client(serverPort());
        client.send("GET /rest/events HTTP/1.1\r\n" + host + "\r\n\r\n");
        BOOST_TEST(client.read()->status == status, host);
    }
    RawClient withoutHost(serverPort());
    withoutHost.send("GET /rest/events HTTP/1.1\r\n\r\n");
    BOOST_TEST(withoutHost.read()->status == 200);
}

// A client that asks for a large reply and never reads it would keep its connection, and its
// place among the user's connections, for ever: a reply that makes no progress for the set time
// ends its connection at once (the client sees it reset).
BOOST_AUTO_TEST_CASE(a_reply_the_client_never_reads_ends_its_connection)
{
    const auto root = qv::test::suiteDir() / "unread-www";
    boost::filesystem::create_directories(root);
    {
        std::ofstream out((root / "large.bin").string(), std::ios::binary | std::ios::trunc);
        out.seekp(std::streamoff(64 * 1024 * 1024));
        out << "END";
    }
    qv::test::setRunArg("WebUIWWWRoot", root.string());
    qv::test::setRunArg("WebUIReplyTimeout", "1");
    qv::http::server3::server local("127.0.0.1", "0", 1);
    qv::test::setRunArg("WebUIWWWRoot", "");

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(local.getListeningPort());
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BOOST_TEST_REQUIRE(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0);
    const auto request = requestText("GET", "/large.bin", {}, {}, local.getListeningPort());
    BOOST_TEST_REQUIRE(::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()));
    // Only a reset shows before the unread bytes; the bound ends a server that never lets go.
    pollfd entry{fd, POLLERR | POLLHUP, 0};
    BOOST_TEST(::poll(&entry, 1, 30000) == 1);
    BOOST_TEST((entry.revents & (POLLERR | POLLHUP)) != 0);
    ::close(fd);
    qv::test::setRunArg("WebUIReplyTimeout", "30");
}

struct ActsAsNobody {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(qv::test::canActAsNobody());
        result.message() << "needs root and the user nobody";
        return result;
    }
};

BOOST_AUTO_TEST_CASE(other_users_are_shut_out, *boost::unit_test::precondition(ActsAsNobody()))
{
    BOOST_TEST(qv::test::closedWithoutAnswerForNobody(serverPort(), requestText("GET", "/rest/events")));

    RawClient own(serverPort());
    own.send(requestText("GET", "/rest/events"));
    BOOST_TEST(own.read().has_value());
}

// With a cloud that takes connections and never answers, a backend call waits; the one listener
// thread must still answer everyone else at once.
BOOST_AUTO_TEST_CASE(a_waiting_backend_call_holds_up_no_other_request)
{
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    BOOST_TEST_REQUIRE(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    BOOST_TEST_REQUIRE(::listen(silent, 8) == 0);
    BOOST_TEST_REQUIRE(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    qv::test::setRunArg("ServiceRestUrl", "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    RawClient proxied(serverPort());
    proxied.send(requestText("GET", "/backend/service/status"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RawClient other(serverPort());
    other.send(requestText("GET", "/rest/events"));
    pollfd entry{other.descriptor(), POLLIN, 0};
    BOOST_TEST(::poll(&entry, 1, 3000) == 1);
    const auto reply = other.read();
    BOOST_TEST((reply && reply->status == 200));

    // The cloud goes away: the waiting call ends with a gateway error.
    ::close(silent);
    qv::test::setRunArg("ServiceRestUrl", "https://127.0.0.1:1");
    const auto failed = proxied.read();
    BOOST_TEST((failed && failed->status == 502));
}

// Slow cloud calls can take every thread for work that may block; a request that finds none free
// within a short time is answered 503 at once rather than left waiting behind them.
BOOST_AUTO_TEST_CASE(a_request_that_gets_no_blocking_thread_is_answered_503)
{
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    BOOST_TEST_REQUIRE(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    BOOST_TEST_REQUIRE(::listen(silent, 16) == 0);
    BOOST_TEST_REQUIRE(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    qv::test::setRunArg("ServiceRestUrl", "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    std::vector<std::unique_ptr<RawClient>> waiting;
    for (std::size_t i = 0; i < qv::http::server3::server::blockingThreads; ++i) {
        waiting.push_back(std::make_unique<RawClient>(serverPort()));
        waiting.back()->send(requestText("GET", "/backend/service/status"));
    }
    RawClient late(serverPort());
    late.send(requestText("GET", "/backend/service/status"));
    pollfd entry{late.descriptor(), POLLIN, 0};
    BOOST_TEST(::poll(&entry, 1, 10000) == 1);
    const auto refused = entry.revents ? late.read() : std::nullopt;
    BOOST_TEST((refused && refused->status == 503));

    ::close(silent);
    qv::test::setRunArg("ServiceRestUrl", "https://127.0.0.1:1");
    for (const auto& client : waiting) {
        const auto failed = client->read();
        BOOST_TEST((failed && failed->status == 502));
    }
}

BOOST_AUTO_TEST_CASE(non_loopback_address_needs_authorisation)
{
    BOOST_CHECK_THROW(qv::http::server3::server("0.0.0.0", "0", 1), std::runtime_error);
    qv::test::setRunArg("WebUIUseAuthorization", "yes");
    BOOST_CHECK_NO_THROW(qv::http::server3::server("0.0.0.0", "0", 1));
    qv::test::setRunArg("WebUIUseAuthorization", "no");
}

BOOST_AUTO_TEST_CASE(bound_port_in_use_fails_the_constructor)
{
    const auto taken = std::to_string(serverPort());
    BOOST_CHECK_THROW(qv::http::server3::server("127.0.0.1", taken, 1), std::exception);
}

BOOST_AUTO_TEST_CASE(stop_is_idempotent_and_ends_service)
{
    qv::http::server3::server local("127.0.0.1", "0", 2);
    const auto port = local.getListeningPort();
    {
        RawClient client(port);
        client.send(requestText("GET", "/rest/nothing", {}, {}, port));
        BOOST_TEST(client.read()->status == 404);
    }
    local.handle_stop();
    local.handle_stop();
}

BOOST_AUTO_TEST_SUITE_END()
