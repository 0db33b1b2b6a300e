// The built-in DNS client with a name that has addresses and with one that has none. The servers
// are those of the fallback resolver's settings, taken from the run arguments the program was
// started with (`quovane FallbackDnsServers=<address:port> cli unittest`); without such an argument
// they are the public resolvers, which the positive case then needs to reach.
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/test/unit_test.hpp>

#include "http/DnsResolver.h"
#include "test/common/SelfTestSupport.h"

namespace {

// The host of the cloud service's production REST API.
const std::string PRODUCTION_REST_HOST = "rest.quovane.com";

} // namespace

BOOST_AUTO_TEST_CASE(FallbackResolverPositiveTest)
{
    qv::selftest::refillSettingsFromProcessWords();
    boost::asio::io_context io;
    boost::system::error_code ec;
    const auto it = qv::resolve(io, PRODUCTION_REST_HOST, "443", ec).begin();
    const decltype(it) itEnd;
    BOOST_TEST(!ec);
    BOOST_CHECK(it != itEnd);
}

BOOST_AUTO_TEST_CASE(FallbackResolverNegativeTest)
{
    qv::selftest::refillSettingsFromProcessWords();
    boost::asio::io_context io;
    boost::system::error_code ec;
    const auto it = qv::resolve(io, PRODUCTION_REST_HOST + "1", "443", ec).begin();
    const decltype(it) itEnd;
    BOOST_TEST(ec);
    BOOST_CHECK(it == itEnd);
}
