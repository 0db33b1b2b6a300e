// Replies a careless reader gets wrong: interim replies, unusual or broken framing, bodies too
// large or too slow for memory, and bodies cut short over TLS.
#include "HttpTestSupport.h"
#include "http/ConnectionPool.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

using namespace qv;
using namespace qv::test;
using http::Client;
using namespace std::chrono_literals;

namespace {

// The content is the expected body. Rows that must fail leave it empty, and their test does not
// look at it.
struct FramingRow {
    std::string name;
    std::string reply;
    std::string content;
};

// Boost prints the row with this when it reports a data test, so a failure shows the row's name
// and not its raw reply.
std::ostream& operator<<(std::ostream& out, const FramingRow& row)
{
    return out << row.name;
}

// Defined ahead of the tables that append it: objects in one source file are initialised in the
// order of their definition.
const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Each reply ends exactly where its framing says, so its connection must stay usable. Interim
// replies are skipped until the final one. Chunk sizes are hexadecimal and end at a blank or
// semicolon: "3;name=value" and "2 ; x" give "hel" and "lo". Two lengths are accepted only because
// they agree.
const std::vector<FramingRow> wellFramedRows{
    {"interim 102 before the reply", "HTTP/1.1 102 Processing\r\n\r\n" + okReply, "ok"},
    {"interim replies with headers",
     "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + okReply,
     "ok"},
    {"length without a blank", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", "hello"},
    {"blanks and tabs around the length", "HTTP/1.1 200 OK\r\nContent-Length: \t5 \r\n\r\nhello", "hello"},
    {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
     "hello"},
    {"chunked with trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
     "X-Checksum: 1\r\nX-Other: two\r\n\r\n", "hello"},
    {"chunk extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nhel\r\n"
     "2 ; x\r\nlo\r\n0\r\n\r\n", "hello"},
    {"chunked in capitals", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "hello"},
};

// In each row the end of the body is uncertain or contradicts the head, so guessing could turn
// leftover bytes into the next reply. The length 18446744073709551616 is 2^64, one more than 64
// bits hold, and must not wrap to 0. A folded "5" and "5" joins to "5 5", which is no number. In
// the 204 rows the extra bytes arrive together with the head, so the client can already see them.
const std::vector<FramingRow> malformedRows{
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", ""},
    {"length with trailing junk", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", ""},
    {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello", ""},
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", ""},
    {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nhello", ""},
    {"switching protocols unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", ""},
    {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", ""},
    {"header line without colon", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nbroken\r\n\r\nhello", ""},
    {"continuation line before any header", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 5\r\n\r\nhello", ""},
    {"length folded into two", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 5\r\n\r\nhello", ""},
    {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
    {"chunked then another coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
    {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
    {"keep-alive without length or chunking", "HTTP/1.1 200 OK\r\n\r\nhello", ""},
    {"204 carrying a whole reply",
     "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 INJECTED\r\nContent-Length: 8\r\n\r\ninjected", ""},
    {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", ""},
    {"304 with a chunked body",
     "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
    {"chunk size 0x5", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", ""},
    {"chunk size with junk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5z\r\nhello\r\n0\r\n\r\n", ""},
    {"chunk size line with a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", ""},
    {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", ""},
    {"length with chunked",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
};

// The header is looked up by name and must have exactly the one value given here after unfolding.
struct FoldRow {
    std::string name;
    std::string reply;
    std::string header;
    std::string value;
};

std::ostream& operator<<(std::ostream& out, const FoldRow& row)
{
    return out << row.name;
}

// A continuation line (obs-fold) is one blank in its header's value.
const std::vector<FoldRow> foldedRows{
    {"one continuation", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n  2\r\n\r\nok", "X-A", "1 2"},
    {"two continuations with a tab",
     "HTTP/1.1 200 OK\r\nX-A: one\r\n\ttwo \r\n three\r\nContent-Length: 2\r\n\r\nok", "X-A", "one two three"},
    {"a continuation of an empty value", "HTTP/1.1 200 OK\r\nX-A:\r\n value\r\nContent-Length: 2\r\n\r\nok", "X-A",
     "value"},
};

// The head answers the first request. The later part is held back until the second request arrives
// on the same connection; when it is empty, the connection is expected to survive. The method
// comes last so that rows for GET can leave it out.
struct LateBodyRow {
    std::string name;
    std::string head;
    std::string later;
    int status;
    std::string method = "GET";
};

std::ostream& operator<<(std::ostream& out, const LateBodyRow& row)
{
    return out << row.name;
}

// A complete reply that would pass for a real one: it also has status 200, so only its content
// tells it apart from the expected "ok".
const std::string injected = "HTTP/1.1 200 INJECTED\r\nContent-Length: 8\r\n\r\ninjected";

// Bodiless replies that announce a body, which comes in a segment of its own after the head.
const std::vector<LateBodyRow> lateBodyRows{
    {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: " + std::to_string(injected.size()) + "\r\n\r\n",
     injected, 204},
    {"304 with chunking", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
     "5\r\nhello\r\n0\r\n\r\n" + injected, 304},
    {"204 with a zero length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "", 204},
    // A HEAD reply's length is the resource's: a server that sends that body anyway sends it late.
    {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(injected.size()) + "\r\n\r\n",
     injected, 200, "HEAD"},
    {"HEAD with chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     "5\r\nhello\r\n0\r\n\r\n" + injected, 200, "HEAD"},
    {"HEAD without a length", "HTTP/1.1 200 OK\r\nETag: \"1\"\r\n\r\n", injected, 200, "HEAD"},
    {"HEAD of an empty resource", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 200, "HEAD"},
};

// Returns the client it was given so that execute can be chained. A test that needs another method
// overrides it afterwards.
Client& prepareGet(Client& client, const std::string& target)
{
    client.request.method = "GET";
    client.request.uri = target;
    return client;
}

// Each call uses a client of its own that is gone on return, so two calls share a connection only
// by way of the pool. A wrong status is reported, but the content is still returned for the
// caller's check.
std::string fetch(const std::string& target)
{
    Client client;
    prepareGet(client, target).execute();
    BOOST_TEST(client.reply.status == 200);
    return client.reply.content;
}

} // namespace

BOOST_AUTO_TEST_SUITE(HostileReplies)

BOOST_DATA_TEST_CASE(EachReplyIsReadWholeAndTheNextOneFollows, boost::unit_test::data::make(wellFramedRows),
                     row)
{
    // A connection kept from an earlier row leads to another server and must play no part in this
    // one.
    http::pool::clearIdle();
    ScriptedServer* self = nullptr;
    ScriptedServer server(repeat(self, row.reply));
    self = &server;
    BOOST_TEST(fetch(url(server)) == row.content);
    // The second fetch proves that the first read neither too little nor too much: a leftover byte
    // would spoil the next status line. The count of 1 rules out that the client hid this by
    // reconnecting.
    BOOST_TEST(fetch(url(server)) == row.content);
    BOOST_TEST(server.connections() == 1);
}

BOOST_DATA_TEST_CASE(MalformedFramingFailsAndTheConnectionGoes, boost::unit_test::data::make(malformedRows),
                     row)
{
    http::pool::clearIdle();
    // The server keeps its first connection open and would repeat the bad reply on it. The second
    // request can therefore succeed only if the client itself dropped that connection.
    ScriptedServer server([reply = row.reply](ServerConnection& c, int index) {
        while (!c.readHead().empty())
            c.write(index == 0 ? reply : okReply);
    });
    Client client;
    BOOST_CHECK_THROW(prepareGet(client, url(server)).execute(), std::runtime_error);
    BOOST_TEST(fetch(url(server)) == "ok");
    BOOST_TEST(server.connections() == 2);
}

BOOST_DATA_TEST_CASE(FoldedHeaderLinesJoinTheirHeaderWithABlank, boost::unit_test::data::make(foldedRows), row)
{
    http::pool::clearIdle();
    ScriptedServer* self = nullptr;
    ScriptedServer server(repeat(self, row.reply));
    self = &server;
    {
        // The block ends this client before the next request, so its connection can be taken up
        // again from the pool.
        Client client;
        prepareGet(client, url(server)).execute();
        BOOST_TEST(client.reply.status == 200);
        BOOST_TEST(client.reply.content == "ok");
        // Blanks next to the line break merge with it: "one", a tab with "two " and " three"
        // become "one two three". A fold after an empty value gives "value" with no blank in
        // front. Comparing the whole list also catches a continuation read as a second header.
        BOOST_TEST(client.reply.findHeader(row.header) == std::vector<std::string>{row.value},
                   boost::test_tools::per_element());
    }
    // The reply was framed with certainty: its connection serves the next request.
    BOOST_TEST(fetch(url(server)) == "ok");
    BOOST_TEST(server.connections() == 1);
}

// Whatever comes after a bodiless reply that announced a body is no reply to the next request,
// however late it comes: here it comes only once the next request is on its way. The connection
// goes with the reply; a 204 that announces nothing, or a HEAD reply of an empty resource, keeps it.
BOOST_DATA_TEST_CASE(ABodyAnnouncedByABodilessReplyEndsItsConnection, boost::unit_test::data::make(lateBodyRows),
                     row)
{
    http::pool::clearIdle();
    ScriptedServer server([&row](ServerConnection& c, int index) {
        if (index == 0) {
            // An empty head means the client has gone away. On the second read that is the
            // expected course for rows with a later part.
            if (c.readHead().empty())
                return;
            c.write(row.head);
            if (c.readHead().empty())
                return;
            // The late bytes go in front of the real answer, so a client that reused the
            // connection would take them for its reply.
            c.write(row.later.empty() ? okReply : row.later + okReply);
        }
        while (!c.readHead().empty())
            c.write(okReply);
    });
    {
        Client client;
        // Replaces the GET set by the helper, as the HEAD rows need their own method.
        prepareGet(client, url(server)).request.method = row.method;
        client.execute();
        BOOST_TEST(int(client.reply.status) == row.status);
    }
    BOOST_TEST(fetch(url(server)) == "ok");
    // A row with late bytes needs a second connection, one without must stay on the first. This
    // includes the HEAD reply that gives neither length nor chunking: it leaves open whether a
    // body follows, so its connection is given up too.
    BOOST_TEST(server.connections() == (row.later.empty() ? 1 : 2));
}

// Trailers that come a little after the last chunk belong to the reply, not to the next one.
BOOST_AUTO_TEST_CASE(LateTrailersAreReadBeforeTheNextRequest)
{
    http::pool::clearIdle();
    ScriptedServer server([](ServerConnection& c, int) {
        while (!c.readHead().empty()) {
            // The zero chunk is sent, but the blank line that closes the trailers is not. A client
            // that stopped here would leave "X-Late: 1" in the stream, where the next request
            // would read it as a status line.
            c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n");
            std::this_thread::sleep_for(100ms);
            c.write("X-Late: 1\r\n\r\n");
        }
    });
    BOOST_TEST(fetch(url(server)) == "ok");
    BOOST_TEST(fetch(url(server)) == "ok");
    BOOST_TEST(server.connections() == 1);
}

BOOST_AUTO_TEST_CASE(BodiesInMemoryStopAtTheClientLimit)
{
    const std::string body(4096, 'b');
    // Each handler refers to its own pointer, so the two servers need one each.
    ScriptedServer* sizedSelf = nullptr;
    ScriptedServer sized(repeat(sizedSelf, httpReply(200, body)));
    sizedSelf = &sized;
    ScriptedServer* chunkedSelf = nullptr;
    // The chunk size 1000 is hexadecimal, so it matches the 4096 bytes of the body.
    ScriptedServer chunked(
        repeat(chunkedSelf,
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + body + "\r\n0\r\n\r\n"));
    chunkedSelf = &chunked;
    const auto exceeds = [](const std::runtime_error& e) {
        return std::string(e.what()) == "Reply body exceeds 1024 bytes";
    };
    // The body is four times the limit of 1024. One server announces that in a length and the
    // other only in a chunk size, and both must fail with the same message.
    for (const auto* server : {&sized, &chunked}) {
        Client client;
        client.setMaxBodyInMemory(1024);
        BOOST_CHECK_EXCEPTION(prepareGet(client, url(*server)).execute(), std::runtime_error, exceeds);
    }

    // A body that streams to a writer is not held in memory, whatever its size.
    Client streamed;
    // The limit is the same as above, yet all 4096 bytes have to reach the writer.
    streamed.setMaxBodyInMemory(1024);
    std::string written;
    streamed.responseWriter = [&](boost::asio::streambuf& buffer, std::uint64_t count) {
        written.append(boost::asio::buffer_cast<const char*>(buffer.data()), count);
        buffer.consume(count);
        return count;
    };
    prepareGet(streamed, url(sized)).execute();
    BOOST_TEST(written == body);
}

BOOST_AUTO_TEST_CASE(BodyDrippingIntoMemoryHitsTheReplyTimeLimit)
{
    // Atomic because the handler reads it while the test sets it, and declared before the server
    // so that it outlives the handler.
    std::atomic<bool> stop{false};
    ScriptedServer server([&stop](ServerConnection& c, int) {
        c.readHead();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // Each byte comes well within the socket timeout; the whole body would take 20 s.
        for (int i = 0; i < 1000 && !stop; ++i) {
            c.write("x");
            std::this_thread::sleep_for(20ms);
        }
    });
    // Applies to all clients and is set back to zero below. At one byte every 20 ms about 15 of
    // the 1000 bytes arrive within 300 ms, so only a limit on the whole reply can end this read.
    Client::setReplyTimeLimit(300ms);
    Client client;
    BOOST_CHECK_EXCEPTION(prepareGet(client, url(server)).execute(), std::system_error, [](const auto& e) {
        // Running out of time is reported like a lost connection during a read, so callers can
        // treat both alike.
        return std::string(e.what()).starts_with("read: ") && http::isSocketDisconnected(e);
    });
    Client::setReplyTimeLimit(0ms);
    // Lets the handler leave its loop early instead of dripping on for up to 20 seconds.
    stop = true;
}

BOOST_AUTO_TEST_CASE(CloseDelimitedBodyOverTlsNeedsTheCloseAlert)
{
    const auto& pki = testPki();
    // With no length, the end of the stream is the only sign that the body is complete. Over TLS a
    // bare close does not prove this, since the connection may have been cut on the way, so the
    // partial body must end in an error.
    ScriptedServer truncated(
        [](ServerConnection& c, int) {
            c.readHead();
            c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npart of it");
            c.close();
        },
        pki.serverCert, pki.serverKey);
    Client cut;
    BOOST_CHECK_EXCEPTION(prepareGet(cut, url(truncated, "/x", "localhost", "https")).execute(),
                          std::system_error,
                          [](const auto& e) { return std::string(e.what()).starts_with("read: "); });

    ScriptedServer orderly(
        [](ServerConnection& c, int) {
            c.readHead();
            c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
            // The only difference in behaviour from the first server is the closing alert, which
            // confirms that the sender had finished. The same kind of reply is then accepted in
            // full.
            c.closeCleanly();
        },
        pki.serverCert, pki.serverKey);
    BOOST_TEST(fetch(url(orderly, "/x", "localhost", "https")) == "all of it");
}

BOOST_AUTO_TEST_SUITE_END()
