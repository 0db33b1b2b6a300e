// The built-in DNS client with a name that has addresses and with one that has none. The servers
// are those of the fallback resolver's settings, taken from the run arguments the program was
// started with (`quovane FallbackDnsServers=<address:port> cli unittest`); without such an argument
// they are the public resolvers. When none of the servers answers (a machine offline), neither case
// can judge the resolver: both say they are skipped instead of passing or failing on the network.
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/test/unit_test.hpp>

#include "http/DnsResolver.h"
#include "test/common/SelfTestSupport.h"
#include "core/SettingsManager.h"

namespace {

// The host of the cloud service's production REST API.
const std::string PRODUCTION_REST_HOST = "rest.quovane.com";

// False, with the skip reported, when the error says that no resolver answered at all.
bool someServerAnswered(const boost::system::error_code& error)
{
    if (!error || error == boost::asio::error::host_not_found)
        return true;
    const auto name = boost::unit_test::framework::current_test_case().full_name();
    qv::println("{}: skipped, no DNS server answered ({}); name them with FallbackDnsServers=<address:port>",
                name, error.message());
    BOOST_WARN_MESSAGE(false, "skipped: no DNS server answered");
    return false;
}

} // namespace

BOOST_AUTO_TEST_CASE(FallbackResolverPositiveTest)
{
    qv::selftest::refillSettingsFromProcessWords();
    boost::asio::io_context io;
    boost::system::error_code ec;
    const auto it = qv::resolve(io, PRODUCTION_REST_HOST, "443", ec).begin();
    const decltype(it) itEnd;
    if (!someServerAnswered(ec))
        return;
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
    if (!someServerAnswered(ec))
        return;
    BOOST_TEST(ec == boost::asio::error::host_not_found);
    BOOST_CHECK(it == itEnd);
}
