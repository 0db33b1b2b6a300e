/*
 * Runs the HTTP client against scripted servers on the local machine and checks both sides of each
 * exchange: what the caller gets back and what reached the wire. A handler scripts each connection
 * by its index, the test points a client at the server's address and executes, then compares the
 * reply, the recorded request heads and the number of connections. Handlers that record heads go
 * through a pointer that is filled right after the server is constructed, so it must be set before
 * the first request. The connection pool, its clock, the settings and the transfer buffer size
 * outlive a single test, so tests that depend on them clear them first or put them back. The last
 * two suites drive the pool's sweep and the file reader and writer directly.
 */
#include "HttpTestSupport.h"
#include "core/Signals.h"
#include "http/BlockingTcpClient.h"
#include "http/ConnectionPool.h"

#include <fstream>
#include <future>
#include <sstream>

#include <boost/test/unit_test.hpp>

using namespace qv;
using namespace qv::test;
using http::Client;

namespace {

// Binary mode keeps line ends as they are, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string, which then shows up as a content mismatch in the
// caller's check.
std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds letters whose order reveals a shifted or repeated piece. The i / 13 term breaks the
// period of 26: byte 0 is 'a', while byte 26 is (182 + 2) % 26 = 2, so 'c'. The sequence repeats
// only after 338 bytes. At offset 300 the letter is (2100 + 23) % 26 = 17, so 'r', and a download
// wrongly restarted there with 'a' would not match.
std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + i / 13) % 26);
    return data;
}

struct Range {
    std::uint64_t start;
};

// A file server that honours "Range: bytes=N-" (or not) and can drop the first connection.
ScriptedServer::Handler fileServer(ScriptedServer*& self, const std::string& data, bool honourRange,
                                   std::size_t dropFirstAfter)
{
    // The pointer is captured by reference because it is still null when the handler is built; the
    // caller's variable must outlive the server. The data is copied and needs no such care.
    return [&self, data, honourRange, dropFirstAfter](ServerConnection& c, int index) {
        while (true) {
            // One connection can carry several requests, so the handler keeps answering until no
            // further head arrives.
            const auto head = c.readHead();
            if (head.empty())
                return;
            self->recordHead(head);
            const auto range = headerValue(head, "Range");
            std::size_t start = 0;
            // Skips the six characters of "bytes=" and lets the number parser stop at the dash:
            // "bytes=300-" gives 300. Without honourRange the start stays 0 and the whole file
            // goes out as a plain 200.
            if (honourRange && range.starts_with("bytes="))
                start = std::stoul(range.substr(6));
            const auto body = data.substr(start);
            std::string replyHead;
            // For 1000 bytes and a start of 300 the head says "bytes 300-999/1000" with a length
            // of 700. The last position is inclusive, hence the size minus one.
            if (start > 0)
                replyHead = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                            std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) + "\r\n";
            else
                replyHead = "HTTP/1.1 200 OK\r\n";
            replyHead += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            // The head still announces the full length while only the first dropFirstAfter bytes
            // follow, so the client can tell that the body was cut. Later connections have a
            // higher index and are served in full; a dropFirstAfter of 0 turns the drop off.
            if (index == 0 && dropFirstAfter > 0) {
                c.write(replyHead + body.substr(0, dropFirstAfter));
                return;
            }
            c.write(replyHead + body);
        }
    };
}

} // namespace

BOOST_AUTO_TEST_SUITE(HttpClient)

BOOST_AUTO_TEST_CASE(ChunkedReplyDecodes)
{
    ScriptedServer* self = nullptr;
    // The first chunk carries an extension after its size, which must not end up in the content.
    // The chunks hold 5 and 6 bytes.
    ScriptedServer server(repeat(self, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    self = &server;
    Client client;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> calls;
    client.progress = [&](std::uint64_t total, std::uint64_t done, bool upload) { calls.emplace_back(total, done, upload); };
    client.request.method = "GET";
    client.request.uri = url(server);
    client.execute();
    BOOST_TEST(client.reply.status == http::reply::ok);
    BOOST_TEST(client.reply.content == "hello world");
    // The status message is kept raw: the blank after the code and the carriage return before the
    // line feed are both still there.
    BOOST_TEST(client.reply.statusMessage == " OK\r");
    // A chunked body has no known total, so the total stays 0 throughout. The done count runs 0,
    // 5, then 5 + 6 = 11, and a closing call reports 0 again.
    const decltype(calls) expected = {{0, 0, false}, {0, 5, false}, {0, 11, false}, {0, 0, false}};
    BOOST_TEST((calls == expected));
}

BOOST_AUTO_TEST_CASE(HeaderRules)
{
    ScriptedServer* self = nullptr;
    ScriptedServer server(repeat(self, httpReply(200, "ok")));
    self = &server;
    Client client;
    // Turning keep-alive off is what makes the client send "Connection: close", checked below.
    client.keepAlive = false;
    client.request.method = "GET";
    client.request.uri = url(server);
    client.execute();
    const auto head = server.heads().at(0);
    BOOST_TEST(head.starts_with("GET /x HTTP/1.1\r\n"));
    BOOST_TEST(headerValue(head, "Content-Length") == "0");
    BOOST_TEST(headerValue(head, "Connection") == "close");
    BOOST_TEST(headerValue(head, "Host") == "127.0.0.1:" + std::to_string(server.port()));
    BOOST_TEST(headerValue(head, "User-Agent").starts_with("Quovane/"));

    // The second client leaves keepAlive at its default, yet an HTTP/1.0 request goes out without
    // a Connection header. Its empty path must become "/", since a request line needs a target.
    Client old;
    old.request.method = "GET";
    old.request.versionMinor = 0;
    old.request.uri = url(server, "");
    old.execute();
    const auto oldHead = server.heads().at(1);
    BOOST_TEST(oldHead.starts_with("GET / HTTP/1.0\r\n"));
    BOOST_TEST(headerValue(oldHead, "Connection").empty());
}

// A target that holds a blank, a line break or another control character would end the request
// line early and let the rest be read as headers or as a second request: it never leaves.
BOOST_AUTO_TEST_CASE(TargetWithControlCharactersIsRefused)
{
    ScriptedServer* self = nullptr;
    ScriptedServer server(repeat(self, httpReply(200, "ok")));
    self = &server;
    // The targets cover a line break with a smuggled header and request, single CR, LF, tab and
    // blank, DEL, and a NUL. The NUL case needs the explicit length of 4, because a string built
    // from the bare literal would end at "/x".
    const std::vector<std::string> targets = {"/x?a HTTP/1.1\r\nX-Injected: 1\r\n\r\nDELETE /y", "/x\ny", "/x y",
                                              "/x\ty", std::string("/x\0y", 4), "/x\x7Fy", "/x\ry"};
    for (const auto& path : targets) {
        Client client;
        client.keepAlive = false;
        client.request.method = "GET";
        client.request.uri = url(server, path);
        BOOST_CHECK_THROW(client.execute(), std::exception);
    }
    // An exception alone would not prove that nothing was sent, so the server's record has to be
    // empty as well.
    BOOST_TEST(server.heads().empty());
    Client plain;
    plain.keepAlive = false;
    plain.request.method = "GET";
    // A blank that is percent-encoded is ordinary text in the target and must pass. The single
    // recorded head is this request.
    plain.request.uri = url(server, "/x?a=%20b");
    plain.execute();
    BOOST_TEST(server.heads().size() == 1u);
}

BOOST_AUTO_TEST_CASE(ResumesAfterDrop)
{
    const auto data = pattern(1000);
    ScriptedServer* self = nullptr;
    ScriptedServer server(fileServer(self, data, true, 300));
    self = &server;
    const auto dir = makeTempDir("qv-http-get-");
    const auto file = dir / "target";
    // The existing content must not be mistaken for the start of this download. If it were, the
    // first request would ask for a range beginning at the old file's length. The temporary stream
    // closes at the end of the statement, so the text is on disk before the download begins.
    std::ofstream(file) << "an older copy that is longer than nothing";
    Client::getFile(file, url(server), {});
    BOOST_TEST(readFile(file) == data);
    const auto heads = server.heads();
    // This has to stop the test on failure, because the lines below index both heads.
    BOOST_REQUIRE(heads.size() == 2u);
    BOOST_TEST(headerValue(heads[0], "Range").empty());
    // The first connection delivered 300 of 1000 bytes, so the second try asks for the remaining
    // 700 and the file is completed from both parts.
    BOOST_TEST(headerValue(heads[1], "Range") == "bytes=300-");
    std::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(ServerIgnoringRangeStillGivesIdenticalFile)
{
    const auto data = pattern(5000);
    ScriptedServer* self = nullptr;
    ScriptedServer server(fileServer(self, data, false, 300));
    self = &server;
    const auto dir = makeTempDir("qv-http-get-");
    Client::getFile(dir / "target", url(server), {});
    BOOST_TEST(readFile(dir / "target") == data);
    // The client did ask to resume at 300, but got a 200 with all 5000 bytes. Simply appending
    // them would leave a file of 5300 bytes, so the match above shows that the first 300 were not
    // kept twice.
    BOOST_TEST(headerValue(server.heads().at(1), "Range") == "bytes=300-");
    std::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(GetFileErrors)
{
    ScriptedServer* self = nullptr;
    // The line break in the error body is there to show how the content is cleaned: CR and LF each
    // become one blank, which gives the two blanks expected below.
    ScriptedServer server(repeat(self, httpReply(404, "not\r\nhere")));
    self = &server;
    const auto dir = makeTempDir("qv-http-get-");
    try {
        Client::getFile(dir / "target", url(server), {});
        // This aborts the test with an exception of Boost's own, which the handler for HttpError
        // does not catch.
        BOOST_FAIL("no error");
    } catch (const http::HttpError& e) {
        BOOST_TEST(e.what() == std::string("Get file error. HTTP status 404"));
        BOOST_TEST(e.reply().content == "not  here");
    }
    std::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(RetriesAreCountedAndLastErrorThrown)
{
    unsigned short closedPort = 0;
    {
        boost::asio::io_context io;
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // the block, after which connecting to that port is refused at once instead of running
        // into a timeout.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = probe.local_endpoint().port();
    }
    Client client;
    client.attempts = 3;
    std::vector<std::uint64_t> tries;
    client.beforeTry = [&](std::uint64_t n) { tries.push_back(n); };
    client.request.method = "GET";
    client.request.uri = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    try {
        client.execute();
        BOOST_FAIL("no error");
    } catch (const std::system_error& e) {
        // The error of the last try reaches the caller with the failed step in front of its text,
        // and a refused connection counts as a disconnected socket.
        BOOST_TEST(std::string(e.what()).starts_with("connect: "));
        BOOST_TEST(http::isSocketDisconnected(e));
    }
    // The callback runs before each try, the first one included, and its number starts at 1.
    BOOST_TEST((tries == std::vector<std::uint64_t>{1, 2, 3}));
}

BOOST_AUTO_TEST_CASE(BreakExecutionStopsRetries)
{
    Client client;
    client.attempts = 5;
    int tries = 0;
    // The first try has to fail at connecting for a second one to start. The exception then thrown
    // from the callback must pass through the retry loop, leaving three of the five attempts
    // unused.
    client.beforeTry = [&](std::uint64_t) {
        if (++tries == 2)
            throw http::BreakExecution("stop", "");
    };
    client.request.method = "GET";
    client.request.uri = "http://127.0.0.1:1/";
    BOOST_CHECK_THROW(client.execute(), http::BreakExecution);
    BOOST_TEST(tries == 2);
}

BOOST_AUTO_TEST_CASE(KeepAliveReuseAndSweep)
{
    // Connections kept by earlier tests would change the pool size checked below.
    http::pool::clearIdle();
    ScriptedServer* self = nullptr;
    ScriptedServer server(repeat(self, httpReply(200, "ok")));
    self = &server;
    // Each round makes a new client, so the connection can only be shared through the pool and not
    // through the client object.
    for (int i = 0; i < 3; ++i) {
        Client client;
        client.request.method = "GET";
        client.request.uri = url(server);
        client.execute();
        BOOST_TEST(client.reply.content == "ok");
    }
    BOOST_TEST(server.connections() == 1);
    BOOST_TEST(http::pool::size() == 1u);

    const auto realNow = http::pool::now();
    // Moving the pool's clock forward ages the kept connection by 61 seconds without waiting. The
    // request below must then close it and open another, which is why the connection count rises
    // to 2.
    http::pool::setClock([realNow] { return realNow + 61; });
    {
        LogRecorder log;
        // The closing of the old connection is visible only in the network log, so logging is
        // switched on for this one request.
        setSetting("NetLog", "yes");
        Client client;
        client.request.method = "GET";
        client.request.uri = url(server);
        client.execute();
        clearSetting("NetLog");
        BOOST_TEST(log.joined(1).find("[Close TCP/IP: ") != std::string::npos);
    }
    BOOST_TEST(server.connections() == 2);
    // The second connection was used at 61 seconds, so it is now 139 seconds old and the sweep
    // removes it.
    http::pool::setClock([realNow] { return realNow + 200; });
    http::pool::sweep();
    BOOST_TEST(http::pool::size() == 0u);
    // The clock is shared by the whole process; a fixed one left behind would stop connections
    // from ageing in later tests.
    http::pool::setClock({[] { return http::config::nowSeconds(); }});
}

// A kept connection that the server closed while it waited is not written into: the next request
// goes over a new connection at its one try.
BOOST_AUTO_TEST_CASE(ConnectionClosedWhileIdleIsNotReused)
{
    const auto& pki = testPki();
    for (const bool tls : {false, true}) {
        BOOST_TEST_CONTEXT("TLS " << tls)
        {
            http::pool::clearIdle();
            // Declared before the server so that it is destroyed after it, as the handler refers
            // to it.
            std::promise<void> closed;
            ScriptedServer server(
                [&closed](ServerConnection& c, int index) {
                    if (c.readHead().empty())
                        return;
                    c.write(httpReply(200, "ok"));
                    c.close();
                    // A promise can be set only once, and the second connection runs through the
                    // same handler. Setting it after the close guarantees that the client's next
                    // request starts with the old connection already closed on the server's side.
                    if (index == 0)
                        closed.set_value();
                },
                tls ? pki.serverCert : std::filesystem::path(), tls ? pki.serverKey : std::filesystem::path());
            const auto address = url(server, "/x", "localhost", tls ? "https" : "http");
            for (int i = 0; i < 2; ++i) {
                Client client;
                client.request.method = "GET";
                client.request.uri = address;
                client.execute();
                BOOST_TEST(client.reply.content == "ok");
                // Only the first round waits: the future can be fetched from the promise just
                // once. Without the wait the second request could overtake the close and the test
                // would depend on timing.
                if (i == 0)
                    closed.get_future().wait();
            }
            BOOST_TEST(server.connections() == 2);
        }
    }
}

// A head and a body written one after the other must not wait for the peer's delayed
// acknowledgement: the connection sends small segments at once.
BOOST_AUTO_TEST_CASE(ConnectionSendsSmallSegmentsAtOnce)
{
    ScriptedServer server([](ServerConnection&, int) {});
    http::BlockingTcpClient connection(std::chrono::seconds(5));
    connection.connect(connection.resolve("127.0.0.1", std::to_string(server.port()), false));
    boost::asio::ip::tcp::no_delay option;
    // The option is read back from the connected socket itself, so this checks the effective state
    // and not a setting of the client.
    connection.getSocket().get_option(option);
    BOOST_TEST(option.value());
}

BOOST_AUTO_TEST_CASE(ConcurrentClientsGetTheirOwnEntries)
{
    http::pool::clearIdle();
    auto first = http::pool::lookup("h", "1");
    auto second = http::pool::lookup("h", "1");
    // While one handle is held, its entry must not be given to another user of the same host and
    // port, or two requests would share one socket.
    BOOST_TEST(first.get() != second.get());
    auto* older = first.get();
    // Assigning an empty handle gives the entry back. Both are free afterwards, and the lookup
    // must return the one acquired and released first. The raw pointer serves only for comparison.
    first = {};
    second = {};
    const auto next = http::pool::lookup("h", "1");
    BOOST_TEST(next.get() == older);
}

BOOST_AUTO_TEST_CASE(ConnectionCloseBodyReadToEnd)
{
    ScriptedServer server([](ServerConnection& c, int) {
        c.readHead();
        // Neither a length nor chunking marks the end of this body, so "Connection: close" makes
        // the end of the stream its end. The handler returns right after writing, which brings
        // that end about.
        c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
    });
    Client client;
    client.request.method = "GET";
    client.request.uri = url(server);
    client.execute();
    BOOST_TEST(client.reply.content == "all of it");
}

BOOST_AUTO_TEST_CASE(NoBodyWithoutFraming)
{
    ScriptedServer server([](ServerConnection& c, int) {
        while (!c.readHead().empty())
            c.write("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n");
    });
    Client client;
    client.request.method = "GET";
    client.request.uri = url(server);
    client.execute();
    BOOST_TEST(client.reply.status == 204);
    BOOST_TEST(client.reply.content.empty());
}

BOOST_AUTO_TEST_CASE(HostileReplies)
{
    ScriptedServer icy([](ServerConnection& c, int) {
        c.readHead();
        // The head is complete but its status line does not begin with an HTTP version.
        c.write("ICY 200 OK\r\n\r\n");
    });
    Client client;
    client.request.method = "GET";
    client.request.uri = url(icy);
    BOOST_CHECK_EXCEPTION(client.execute(), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Invalid response"; });

    ScriptedServer huge([](ServerConnection& c, int) {
        c.readHead();
        // One header of 70000 bytes exceeds the limit of 65536 on a reply head, and the message
        // has to name that limit. The cap keeps a server from filling memory with an endless head.
        c.write("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
    });
    Client second;
    second.request.method = "GET";
    second.request.uri = url(huge);
    BOOST_CHECK_EXCEPTION(second.execute(), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()).find("65536") != std::string::npos; });
}

BOOST_AUTO_TEST_CASE(UploadWithExpectContinue)
{
    ScriptedServer* self = nullptr;
    std::string received;
    ScriptedServer server([&](ServerConnection& c, int) {
        const auto head = c.readHead();
        self->recordHead(head);
        // The interim reply must go out before the handler reads the body, because a client that
        // sent Expect may hold the body back until it arrives.
        c.write("HTTP/1.1 100 Continue\r\n\r\n");
        // Stored before the 201 is written, so the content is complete by the time the upload
        // returns and the test compares it.
        received = c.readBytes(std::stoul(headerValue(head, "Content-Length")));
        c.write(httpReply(201, "stored"));
    });
    self = &server;
    const auto dir = makeTempDir("qv-http-put-");
    const auto data = pattern(200000);
    std::ofstream(dir / "source", std::ios::binary) << data;
    const auto reply = Client::putFile(dir / "source", url(server), "application/octet-stream", {});
    BOOST_TEST(reply.status == 201);
    BOOST_TEST(received == data);
    BOOST_TEST(headerValue(server.heads().at(0), "Expect") == "100-Continue");
    std::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_CASE(RefusedBodyLeavesTheRefusal)
{
    ScriptedServer server([](ServerConnection& c, int) {
        c.readHead();
        // The final status comes in place of "100 Continue" and the body is never read. The client
        // has to return this reply to its caller and not report a failed upload.
        c.write(httpReply(403, "no"));
    });
    Client client;
    client.request.method = "PUT";
    client.request.uri = url(server);
    // A chunk source does not tell its total size, so the caller announces the length itself.
    client.request.insertOrUpdateHeader({"Content-Length", "10"});
    client.chunkSource = [](char* buffer, std::uint64_t count) -> std::uint64_t {
        std::fill(buffer, buffer + count, 'x');
        return count;
    };
    client.execute();
    BOOST_TEST(client.reply.status == 403);
    BOOST_TEST(client.reply.content == "no");
}

BOOST_AUTO_TEST_CASE(ShortChunkSourceFailsTheTry)
{
    ScriptedServer server([](ServerConnection& c, int) {
        c.readHead();
        c.write("HTTP/1.1 100 Continue\r\n\r\n");
        c.readBytes(10);
    });
    Client client;
    client.request.method = "PUT";
    client.request.uri = url(server);
    client.request.insertOrUpdateHeader({"Content-Length", "10"});
    // Claims 3 bytes where 10 are needed. The announced length can no longer be met, so the
    // request fails instead of leaving the server waiting for the other 7.
    client.chunkSource = [](char*, std::uint64_t) -> std::uint64_t { return 3; };
    BOOST_CHECK_EXCEPTION(client.execute(), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Read error. Expected 10. Read 3"; });
}

BOOST_AUTO_TEST_CASE(ResponseWriterGetsOnly2xxBodies)
{
    ScriptedServer server([](ServerConnection& c, int) {
        c.readHead();
        c.write(httpReply(404, "missing"));
    });
    Client client;
    std::string written;
    // A writer has to consume what it took from the buffer and return that count. Here it must not
    // be called at all: an error page belongs in the reply's content and not in the caller's
    // output.
    client.responseWriter = [&](boost::asio::streambuf& buffer, std::uint64_t count) {
        written.append(boost::asio::buffer_cast<const char*>(buffer.data()), count);
        buffer.consume(count);
        return count;
    };
    client.request.method = "GET";
    client.request.uri = url(server);
    client.execute();
    BOOST_TEST(client.reply.content == "missing");
    BOOST_TEST(written.empty());
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(HttpPool)

BOOST_AUTO_TEST_CASE(SweepRaisesNetworkEventsOnChange)
{
    http::pool::clearIdle();
    ScriptedServer server([](ServerConnection& c, int) {
        while (!c.readHead().empty())
            c.write(httpReply(200, "up"));
    });
    int lost = 0;
    int regained = 0;
    // The comparison adds 1 for connection events and 0 for others, so unrelated events do not
    // disturb the count.
    auto onError = lifecycleEventError.connect([&](const std::string& event, const std::string&, const std::string&) {
        lost += event == "connection";
    });
    auto onSuccess = lifecycleEventSuccess.connect([&](const std::string& event, const std::string&) {
        regained += event == "connection";
    });
    LogRecorder log;
    {
        auto dead = http::pool::lookup("127.0.0.1", "1");
        // The entry is marked broken by hand, so no real connection has to fail. Two sweeps see
        // the same state, but only the change from good to broken may raise the event.
        dead->broken = true;
        dead->setLastUseTime(http::pool::now());
        http::pool::sweep();
        http::pool::sweep();
    }
    Client client;
    client.request.method = "GET";
    client.request.uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // A successful request is what turns the state back; again two sweeps follow and only one
    // event is expected.
    client.execute();
    http::pool::sweep();
    http::pool::sweep();
    // The handlers refer to local counters, so they must be disconnected before this function
    // ends.
    onError.disconnect();
    onSuccess.disconnect();
    BOOST_TEST(lost == 1);
    BOOST_TEST(regained == 1);
    BOOST_TEST(log.joined(400).find("Lost network connection") != std::string::npos);
    BOOST_TEST(log.joined(500).find("Re-established network connection") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(FileContent)

BOOST_AUTO_TEST_CASE(WriterTakesPiecesLargerThanItsStaging)
{
    const auto dir = makeTempDir("qv-http-writer-");
    const auto file = dir / "out";
    std::ofstream(file) << "0123";
    // A staging size of 7 forces 100 bytes through in 14 full pieces and one of 2. The size
    // applies to the whole process and is set back below.
    Client::setTransferBufferSize(7);
    std::uint64_t counter = 4;
    {
        // Writing starts at offset 4, behind the existing "0123". The counter is updated in place
        // and goes from 4 to 104. The block ends the writer before the file is read back.
        http::FileContentWriter writer(file, counter, 4);
        boost::asio::streambuf buffer;
        const auto data = pattern(100);
        std::ostream(&buffer) << data << "rest";
        BOOST_TEST(writer.write(buffer, 100) == 100u);
        // The writer takes exactly the 100 bytes asked for; "rest" stays in the buffer for whoever
        // reads next.
        BOOST_TEST(buffer.size() == 4u);
    }
    Client::setTransferBufferSize(65536);
    BOOST_TEST(counter == 104u);
    BOOST_TEST(readFile(file) == "0123" + pattern(100));

    http::FileContentReader reader(file, 4);
    std::string head(10, '\0');
    BOOST_TEST(reader.read(head.data(), 10) == 10u);
    BOOST_TEST(head == pattern(10));
    // Reset returns to the starting offset of 4 and not to the start of the file, as a repeated
    // upload must send the same part again. From offset 0 the read would begin with "0123".
    reader.reset();
    BOOST_TEST(reader.read(head.data(), 10) == 10u);
    BOOST_TEST(head == pattern(10));
    // The writer expects its file to exist: it throws and does not create one.
    BOOST_CHECK_THROW(http::FileContentWriter(dir / "missing", counter, 0), std::runtime_error);
    std::filesystem::remove_all(dir);
}

BOOST_AUTO_TEST_SUITE_END()
