#include "HttpTestSupport.h"

#include <cstdlib>

#include <boost/test/unit_test.hpp>

namespace {

// No test may ask a resolver outside 127.0.0.0/8: the built-in resolver's list points at a port
// on 127.0.0.1 where nothing answers, unless a test starts its own fake server.
struct HttpTestSetup {
    HttpTestSetup()
    {
        unsetenv("http_proxy");
        unsetenv("SSLKEYLOGFILE");
        qv::test::setSetting(qv::http::config::FALLBACK_DNS_SERVERS, "127.0.0.1:9");
        qv::test::setSetting("SocketTimeout", "5");
        qv::test::setSetting("HttpProxy", "");
        qv::test::setSetting(qv::http::config::SSL_CA_FILE, qv::test::testPki().caFile.string());
        qv::http::Client::setRetryPause(std::chrono::milliseconds(10));
    }
};

} // namespace

BOOST_TEST_GLOBAL_FIXTURE(HttpTestSetup);
