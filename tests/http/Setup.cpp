#include "HttpTestSupport.h"
#include "http/ConnectionPool.h"

#include <cstdlib>

#include <boost/test/unit_test.hpp>

namespace qv::test {

const std::string& keyLogPath()
{
    static const std::string path = (makeTempDir("qv-http-keys-") / "keys.log").string();
    return path;
}

} // namespace qv::test

namespace {

// No test may ask a resolver outside 127.0.0.0/8: the built-in resolver's list points at a port
// on 127.0.0.1 where nothing answers, unless a test starts its own fake server.
struct HttpTestSetup {
    HttpTestSetup()
    {
        unsetenv("http_proxy");
        setenv("SSLKEYLOGFILE", qv::test::keyLogPath().c_str(), 1);
        qv::test::setSetting(qv::http::config::SSL_KEY_LOG, "yes");
        qv::test::setSetting(qv::http::config::FALLBACK_DNS_SERVERS, "127.0.0.1:9");
        qv::test::setSetting("SocketTimeout", "5");
        qv::test::setSetting("HttpProxy", "");
        qv::test::setSetting(qv::http::config::SSL_CA_FILE, qv::test::testPki().caFile.string());
        qv::http::Client::setRetryPause(std::chrono::milliseconds(10));
        qv::http::pool::setPeriodicSweep(false);
    }
};

} // namespace

BOOST_TEST_GLOBAL_FIXTURE(HttpTestSetup);
