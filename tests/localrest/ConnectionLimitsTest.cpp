#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <boost/test/unit_test.hpp>

#include "LocalRestTestSupport.h"
#include "localrest/ConnectionLimits.h"

using qv::http::server3::ConnectionLimits;
using qv::test::RawClient;
using qv::test::serverPort;

namespace {

// Slots taken in order, each remembering whether its connection was told to end.
struct Taken {
    explicit Taken(std::shared_ptr<ConnectionLimits> limits) : limits(std::move(limits)) {}

    bool take(const std::string& name, const std::string& peer)
    {
        auto slot = limits->take(peer, [this, name] { ended[name] = true; });
        if (!slot)
            return false;
        ended[name] = false;
        slots[name] = std::move(slot);
        return true;
    }

    std::shared_ptr<ConnectionLimits> limits;
    std::map<std::string, std::unique_ptr<ConnectionLimits::Slot>> slots;
    std::map<std::string, bool> ended;
};

// Waits up to `limit` for the server to end the connection; how long that took, or nothing.
std::optional<std::chrono::milliseconds> closedWithin(int fd, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, int(limit.count())) <= 0)
        return std::nullopt;
    char byte;
    if (::recv(fd, &byte, 1, MSG_PEEK) != 0)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

BOOST_AUTO_TEST_SUITE(connection_limits)

BOOST_AUTO_TEST_CASE(bounds_follow_the_descriptor_limit)
{
    const std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> rows = {
        {1024, 256, 128}, {20, 16, 8}, {64, 16, 8}, {20000, 512, 256}, {std::uint64_t(1) << 40, 512, 256}};
    for (const auto& [descriptors, total, perPeer] : rows) {
        const auto caps = ConnectionLimits::capsFor(descriptors);
        BOOST_TEST(caps.total == total, descriptors);
        BOOST_TEST(caps.perPeer == perPeer, descriptors);
    }
}

BOOST_AUTO_TEST_CASE(a_new_connection_takes_the_place_of_the_longest_waiting_one)
{
    Taken t(ConnectionLimits::create(ConnectionLimits::Caps{4, 2}));
    BOOST_TEST(t.take("a1", "user 1"));
    BOOST_TEST(t.take("a2", "user 1"));
    // The peer is at its bound: its own oldest waiting connection goes.
    BOOST_TEST(t.take("a3", "user 1"));
    BOOST_TEST(t.ended["a1"]);
    BOOST_TEST(!t.ended["a2"]);
    BOOST_TEST(t.limits->size() == 2u);
    // A connection that is being served keeps its place.
    t.slots["a2"]->setWaiting(false);
    BOOST_TEST(t.take("a4", "user 1"));
    BOOST_TEST(t.ended["a3"]);
    BOOST_TEST(!t.ended["a2"]);
    t.slots["a4"]->setWaiting(false);
    BOOST_TEST(!t.take("a5", "user 1"));
    BOOST_TEST(t.limits->size() == 2u);

    // Another peer fills the server; at the total bound the busiest peer's waiting one goes.
    BOOST_TEST(t.take("b1", "user 2"));
    BOOST_TEST(t.take("b2", "user 2"));
    BOOST_TEST(t.limits->size() == 4u);
    t.slots["a2"]->setWaiting(true);
    BOOST_TEST(t.take("c1", "user 3"));
    BOOST_TEST(t.limits->size() == 4u);
    BOOST_TEST((t.ended["a2"] || t.ended["b1"]));
    BOOST_TEST(!t.ended["a4"]);

    // A released slot gives its place back without ending anything.
    const auto endedCount = [&] {
        return std::count_if(t.ended.begin(), t.ended.end(), [](const auto& entry) { return entry.second; });
    };
    const auto before = endedCount();
    t.slots.erase("c1");
    BOOST_TEST(t.limits->size() == 3u);
    BOOST_TEST(t.take("c2", "user 3"));
    BOOST_TEST(endedCount() == before);
}

// A client that connects and sends part of a request head, or nothing, does not hold its
// connection past the request time limit.
BOOST_AUTO_TEST_CASE(an_incomplete_request_is_closed_after_the_time_limit)
{
    RawClient silent(serverPort());
    RawClient partial(serverPort());
    partial.send("GET /rest/events HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    RawClient kept(serverPort());
    kept.send(qv::test::requestText("GET", "/rest/events"));
    BOOST_TEST_REQUIRE(kept.read().has_value());
    for (RawClient* client : {&silent, &partial}) {
        const auto closed = closedWithin(client->descriptor(), std::chrono::seconds(20));
        BOOST_TEST(closed.has_value());
    }
    // The kept-alive connection was closed by its shorter idle limit.
    BOOST_TEST(kept.closedByServer());
}

BOOST_AUTO_TEST_SUITE_END()
