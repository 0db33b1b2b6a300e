/*
 * Checks the built-in DNS resolver and the backoff between connection attempts, without real name
 * servers or real pauses. The resolver cases start a FakeDns on a loopback port, point the server
 * list at it through DnsServers, call resolve() and compare addresses, error code and number of
 * queries. The backoff cases replace the process-wide clock and sleeper with lambdas, then put the
 * real ones back before they end. Both kinds change shared state, so a case that leaves it altered
 * would disturb the ones after it.
 */
#include "HttpTestSupport.h"
#include "http/Backoff.h"
#include "http/DnsResolver.h"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

using namespace qv;
using namespace qv::test;

namespace {

// Keeps the order of the results, so comparing the vectors also checks that addresses arrive in
// the order the server gave them.
std::vector<std::string> addresses(const boost::asio::ip::tcp::resolver::results_type& results)
{
    std::vector<std::string> out;
    for (const auto& entry : results)
        out.push_back(entry.endpoint().address().to_string() + ":" + std::to_string(entry.endpoint().port()));
    return out;
}

// Points the resolver at the given servers for one scope. The destructor sets the silent default
// of the test set-up, not the previous value, so nested objects would not restore the outer list.
// Declared after a FakeDns, it is destroyed first, and the setting stops naming that server before
// it goes away.
struct DnsServers {
    explicit DnsServers(const std::string& list) { setSetting(http::config::FALLBACK_DNS_SERVERS, list); }
    ~DnsServers() { setSetting(http::config::FALLBACK_DNS_SERVERS, "127.0.0.1:9"); }
};

// Names that DNS cannot carry as they are: asking anyway would ask about another name.
const std::vector<std::string> unencodableNames{
    std::string(64, 'a') + ".test",
    std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
        std::string(63, 'd'),
    "a..test",
    ".test",
    "test..",
};

// The longest forms that still fit: a 63-byte label, a 253-character name, a final dot.
const std::vector<std::string> longestNames{
    std::string(63, 'a') + ".test",
    std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
        std::string(61, 'd'),
    "svc.test.",
};

} // namespace

BOOST_AUTO_TEST_SUITE(Resolver)

BOOST_DATA_TEST_CASE(UnencodableNamesAreRefusedUnasked, boost::unit_test::data::make(unencodableNames), name)
{
    // The fake server does know the name, so the empty result must come from the resolver's own
    // refusal. Four labels of 63 bytes with three dots make 255 characters, two over the limit of
    // 253.
    FakeDns fake({{name, {"127.0.0.5"}, false}}, false);
    DnsServers servers("127.0.0.1:" + std::to_string(fake.port()));
    boost::asio::io_context io;
    boost::system::error_code error;
    BOOST_TEST(qv::resolve(io, name, "80", error).empty());
    BOOST_TEST(error == boost::asio::error::host_not_found);
    BOOST_TEST(fake.queries() == 0);
}

BOOST_DATA_TEST_CASE(LongestEncodableNamesAreAsked, boost::unit_test::data::make(longestNames), name)
{
    // A query carries labels and no final dot, so the server sees svc.test. as svc.test and the
    // record has to be stored that way.
    const std::string known = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    FakeDns fake({{known, {"127.0.0.5"}, false}}, false);
    DnsServers servers("127.0.0.1:" + std::to_string(fake.port()));
    boost::asio::io_context io;
    boost::system::error_code error;
    BOOST_TEST(addresses(qv::resolve(io, name, "80", error)) == std::vector<std::string>{"127.0.0.5:80"});
    BOOST_TEST(!error);
}

BOOST_AUTO_TEST_CASE(QueryBytes)
{
    const auto query = dns::buildQuery("a.bc", 1);
    // The length is passed because the text starts with a zero byte and would otherwise end there.
    // It is 12 bytes of header, 6 for the name (1+1, 1+2 and the closing zero) and 4 for type and
    // class.
    const std::string expected(
        "\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01\x61\x02\x62\x63\x00\x00\x01\x00\x01", 22);
    BOOST_REQUIRE(query);
    BOOST_TEST(*query == expected);
    BOOST_TEST(dns::buildQuery("a.bc.", 1).value_or("") == expected);
    BOOST_TEST(!dns::buildQuery(std::string(64, 'a'), 1));
}

BOOST_AUTO_TEST_CASE(AnswersInOrderAndIgnoresForgeries)
{
    FakeDns fake({{"svc.test", {"127.0.0.5", "127.0.0.6"}, true}}, true);
    DnsServers servers("127.0.0.1:" + std::to_string(fake.port()));
    boost::asio::io_context io;
    boost::system::error_code error;
    const auto results = qv::resolve(io, "svc.test", "443", error);
    BOOST_TEST(!error);
    BOOST_TEST((addresses(results) == std::vector<std::string>{"127.0.0.5:443", "127.0.0.6:443"}));
}

BOOST_AUTO_TEST_CASE(UnknownNameAndSilentServer)
{
    FakeDns fake({{"svc.test", {"127.0.0.5"}, false}}, false);
    // The first server never answers; the second one is asked after the wait.
    DnsServers servers("127.0.0.1:9;127.0.0.1:" + std::to_string(fake.port()));
    boost::asio::io_context io;
    boost::system::error_code error;
    BOOST_TEST(addresses(qv::resolve(io, "svc.test", "80", error)) == std::vector<std::string>{"127.0.0.5:80"});
    BOOST_TEST(!error);
    // The fake server answers this query, but with no addresses. That counts as an unknown name,
    // unlike the silence in the next case, which ends in timed_out.
    const auto none = qv::resolve(io, "missing.test", "80", error);
    BOOST_TEST(none.empty());
    BOOST_TEST(error == boost::asio::error::host_not_found);
}

BOOST_AUTO_TEST_CASE(NoServerAnsweringIsNotAnUnknownName)
{
    DnsServers servers("127.0.0.1:9");
    boost::asio::io_context io;
    boost::system::error_code error;
    BOOST_TEST(qv::resolve(io, "svc.test", "80", error).empty());
    BOOST_TEST(error == boost::asio::error::timed_out);
}

BOOST_AUTO_TEST_CASE(SwitchedOff)
{
    FakeDns fake({{"svc.test", {"127.0.0.5"}, false}}, false);
    DnsServers servers("127.0.0.1:" + std::to_string(fake.port()));
    // Cleared by hand at the end; a failed BOOST_TEST does not stop the case, so that line is
    // still reached.
    setSetting(http::config::FALLBACK_DNS, "no");
    boost::asio::io_context io;
    boost::system::error_code error;
    BOOST_TEST(qv::resolve(io, "svc.test", "80", error).empty());
    BOOST_TEST(error == boost::asio::error::host_not_found);
    BOOST_TEST(fake.queries() == 0);
    clearSetting(http::config::FALLBACK_DNS);
}

BOOST_AUTO_TEST_CASE(ClientFallsBackToBuiltinResolver)
{
    ScriptedServer server([](ServerConnection& c, int) {
        c.readHead();
        c.write(httpReply(200, "found"));
    });
    // The .invalid domain is reserved and does not exist in public DNS, so the request can reach
    // the server just through this record.
    FakeDns fake({{"service.invalid", {"127.0.0.1"}, false}}, false);
    DnsServers servers("127.0.0.1:" + std::to_string(fake.port()));
    setSetting("InternalDns", "yes");
    const auto reply = http::Client::easyExecute("http://service.invalid:" + std::to_string(server.port()) + "/", "GET");
    clearSetting("InternalDns");
    BOOST_TEST(reply.content == "found");
    BOOST_TEST(fake.queries() == 1);
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(Backoff)

BOOST_AUTO_TEST_CASE(DelaysGrowAndReset)
{
    std::int64_t clock = 1'000'000;
    std::vector<std::int64_t> sleeps;
    http::BackoffDelayObject::setWallClock([&] { return clock; });
    // The sleeper moves the clock forward by the time asked for, so the backoff sees the pause as
    // having passed.
    http::BackoffDelayObject::setSleeper([&](std::int64_t s) {
        sleeps.push_back(s);
        clock += s;
    });
    http::BackoffDelayObject backoff;
    for (int i = 0; i < 10; ++i)
        backoff.wait();
    // Ten waits give nine sleeps because the first wait returns at once.
    BOOST_REQUIRE(sleeps.size() == 9u);
    // Each pair is the allowed range for one sleep. The upper bound doubles from 5 and stops at
    // 320, and from the second sleep on the lower bound is half of it.
    const std::vector<std::pair<std::int64_t, std::int64_t>> bounds = {
        {2, 5}, {5, 10}, {10, 20}, {20, 40}, {40, 80}, {80, 160}, {160, 320}, {160, 320}, {160, 320}};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        BOOST_TEST(sleeps[i] >= bounds[i].first);
        BOOST_TEST(sleeps[i] <= bounds[i].second);
    }
    // After 601 idle seconds the growth starts over: the sleep falls from at least 160 back to 2
    // to 5, and the bound for the next one is 10.
    clock += 601;
    backoff.wait();
    BOOST_TEST(sleeps.back() >= 2);
    BOOST_TEST(sleeps.back() <= 5);
    BOOST_TEST(backoff.delay() == 10);
    // The replaced lambdas hold references to locals of this case, so they must be gone before it
    // returns.
    http::BackoffDelayObject::setWallClock([] { return std::int64_t(std::time(nullptr)); });
    http::BackoffDelayObject::setSleeper([](std::int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
}

// The test comes first and the sleep only after a failed try: a caller whose network is fine never
// waits, however often it asks; a caller that gives up leaves the wait at its next check.
BOOST_AUTO_TEST_CASE(ConnectionTestSleepsOnlyWhileItFails)
{
    std::atomic<int> sleeps{0};
    http::BackoffDelayObject::setSleeper([&](std::int64_t) { ++sleeps; });
    // The handler returns at once and sends nothing, so a successful test needs just an accepted
    // connection, not an HTTP reply.
    ScriptedServer server([](ServerConnection&, int) {});
    const std::string reachable = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (int i = 0; i < 3; ++i)
        BOOST_TEST(http::Client::testConnection(reachable));
    BOOST_TEST(sleeps == 0);

    // A port nobody listens on: the test fails, sleeps, and leaves once the caller's check throws.
    const auto closedPort = [] {
        // Port 0 lets the system choose a free port; the acceptor closes when the lambda returns,
        // which leaves a port number without a listener.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }();
    int checks = 0;
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    BOOST_CHECK_THROW(http::Client::testConnection(unreachable,
                                                   [&] {
                                                       if (++checks == 4)
                                                           throw std::runtime_error("stopped");
                                                   }),
                      std::runtime_error);
    // The fourth check throws, so at most three sleeps fit in between, and at least one shows that
    // a failed try did pause.
    BOOST_TEST(sleeps >= 1);
    BOOST_TEST(sleeps <= 3);
    http::BackoffDelayObject::setSleeper([](std::int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
}

BOOST_AUTO_TEST_CASE(ConnectionTestReturnsOnceReachable)
{
    ScriptedServer server([](ServerConnection&, int) {});
    http::BackoffDelayObject::setSleeper([](std::int64_t) {});
    BOOST_TEST(http::Client::testConnection("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    // The server speaks no TLS, so this passes only if an https address is tested without
    // completing a handshake.
    BOOST_TEST(http::Client::testConnection("https://localhost:" + std::to_string(server.port()) + "/"));
    http::BackoffDelayObject::setSleeper([](std::int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
}

BOOST_AUTO_TEST_SUITE_END()
