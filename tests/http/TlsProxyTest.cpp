/*
 * Runs the HTTP client against loopback servers to check certificate verification, the TLS key log
 * and requests sent through a proxy. Each test starts a scripted server, sends a request built
 * from its port, then inspects the reply, the error or the request heads the server and the proxy
 * recorded. The tests share process-wide state: the settings, the proxy configuration read from
 * them, the pool of idle connections and the key log file. A test that changes a setting therefore
 * puts it back before the next one runs.
 */
#include "HttpTestSupport.h"
#include "http/ConnectionPool.h"

#include <fstream>

#include <boost/test/unit_test.hpp>

using namespace qv;
using namespace qv::test;
using http::Client;

namespace {

// The handler must exist before the server it records into, so it captures the caller's pointer by
// reference and sees the address assigned later. Declare that pointer before the server, so that
// it outlives the handler threads.
ScriptedServer::Handler okForEver(ScriptedServer*& self)
{
    return [&self](ServerConnection& c, int) {
        while (true) {
            const auto head = c.readHead();
            // An empty head means the peer closed; until then one connection serves any number of
            // requests.
            if (head.empty())
                return;
            // Tests that leave the pointer null get replies but no recorded heads.
            if (self)
                self->recordHead(head);
            c.write(httpReply(200, "secure"));
        }
    };
}

// Errors from execute() pass through to the caller, which the untrusted issuer test relies on.
std::string get(const std::string& url)
{
    Client client;
    client.request.method = "GET";
    client.request.uri = url;
    client.execute();
    return client.reply.content;
}

// Proxy settings are read once per process; each proxy test sets its own and forgets it after.
struct ProxySetting {
    explicit ProxySetting(const std::string& value)
    {
        // The value has to be stored before the reload, and idle connections are dropped last so
        // that none opened under the previous proxy setting is reused.
        setSetting("HttpProxy", value);
        Client::reloadProxyConfiguration();
        http::pool::clearIdle();
    }
    ~ProxySetting()
    {
        setSetting("HttpProxy", "");
        Client::reloadProxyConfiguration();
        http::pool::clearIdle();
    }
};

} // namespace

BOOST_AUTO_TEST_SUITE(TlsAndProxy)

BOOST_AUTO_TEST_CASE(VerifiedHandshakeByNameAndAddress)
{
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self), testPki().serverCert, testPki().serverKey);
    self = &server;
    const auto port = std::to_string(server.port());
    BOOST_TEST(get("https://localhost:" + port + "/a") == "secure");
    BOOST_TEST(get("https://127.0.0.1:" + port + "/b") == "secure");
}

BOOST_AUTO_TEST_CASE(KeyLogIsPrivateAndAppended)
{
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self), testPki().serverCert, testPki().serverKey);
    http::pool::clearIdle();
    BOOST_TEST(get("https://localhost:" + std::to_string(server.port()) + "/k") == "secure");
    const auto status = std::filesystem::status(keyLogPath());
    // The mask also covers the set-id and sticky bits, so the mode must be exactly owner read and
    // write.
    BOOST_TEST(int(status.permissions() & std::filesystem::perms::mask) == 0600);
    std::ifstream in(keyLogPath());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // This label is written for TLS 1.3 sessions, so the handshake has to negotiate that version.
    BOOST_TEST(text.find("CLIENT_TRAFFIC_SECRET_0 ") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(WrongNameFailsTheHandshake)
{
    http::pool::clearIdle();
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self), testPki().wrongCert, testPki().wrongKey);
    Client client;
    client.request.method = "GET";
    client.request.uri = "https://localhost:" + std::to_string(server.port()) + "/";
    try {
        client.execute();
        // BOOST_FAIL throws a type that is not a std::system_error, so the handler below does not
        // swallow it.
        BOOST_FAIL("no error");
    } catch (const std::system_error& e) {
        BOOST_TEST(std::string(e.what()).starts_with("handshake: "));
        BOOST_TEST(http::isSocketDisconnected(e));
    }
}

BOOST_AUTO_TEST_CASE(UntrustedIssuerFailsTheHandshake)
{
    http::pool::clearIdle();
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self), testPki().serverCert, testPki().serverKey);
    clearSetting(http::config::SSL_CA_FILE);
    BOOST_CHECK_EXCEPTION(get("https://localhost:" + std::to_string(server.port()) + "/"), std::system_error,
                          [](const auto& e) { return std::string(e.what()).starts_with("handshake: "); });
    // The check above records a missing or different handshake error without leaving the test, so
    // this line still runs; later HTTPS tests need the CA.
    setSetting(http::config::SSL_CA_FILE, testPki().caFile.string());
}

BOOST_AUTO_TEST_CASE(ProxyRefusalLeavesItsStatus)
{
    ConnectProxy proxy("u:p");
    // The setting carries no credentials, so the proxy answers 407, which reaches the caller as an
    // ordinary reply instead of an exception.
    ProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()));
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self));
    Client client;
    client.request.method = "GET";
    client.request.uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    client.execute();
    BOOST_TEST(client.reply.status == 407);
    BOOST_TEST(client.reply.content == "proxy authentication required");
    BOOST_TEST(server.connections() == 0);
    // Even a plain http URL is opened with CONNECT.
    BOOST_TEST(proxy.heads().at(0).starts_with("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n"));
}

BOOST_AUTO_TEST_CASE(HttpsThroughAuthenticatedProxy)
{
    ConnectProxy proxy("u:p");
    ProxySetting setting("http://u:p@127.0.0.1:" + std::to_string(proxy.port()));
    const auto& settings = Client::getProxyConiguratoin();
    BOOST_TEST(settings.enabled);
    BOOST_TEST(settings.user == "u");
    BOOST_TEST(settings.password == "p");
    // Base64 of the three bytes "u:p" is "dTpw".
    BOOST_TEST(settings.authorization.value == "Basic dTpw");
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self), testPki().serverCert, testPki().serverKey);
    self = &server;
    BOOST_TEST(get("https://localhost:" + std::to_string(server.port()) + "/tunnelled") == "secure");
    const auto connect = proxy.heads().at(0);
    BOOST_TEST(headerValue(connect, "Proxy-Authorization") == "Basic dTpw");
    BOOST_TEST(headerValue(connect, "Host") == "localhost:" + std::to_string(server.port()));
    // The proxy credentials must stay out of the tunnelled request. at(0) throws if no head was
    // recorded, so a missing request cannot pass as a missing header.
    BOOST_TEST(headerValue(server.heads().at(0), "Proxy-Authorization").empty());
}

BOOST_AUTO_TEST_CASE(PlainHttpThroughProxyUsesAbsoluteTarget)
{
    ConnectProxy proxy;
    ProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()));
    ScriptedServer* self = nullptr;
    ScriptedServer server(okForEver(self));
    self = &server;
    const auto hostPort = "127.0.0.1:" + std::to_string(server.port());
    BOOST_TEST(get("http://" + hostPort + "/p?q=1") == "secure");
    // The origin server itself sees the absolute URL, query included, in the request line.
    BOOST_TEST(server.heads().at(0).starts_with("GET http://" + hostPort + "/p?q=1 HTTP/1.1\r\n"));
}

BOOST_AUTO_TEST_CASE(ProxySettingForms)
{
    {
        ProxySetting setting("proxyhost");
        // The recorder starts after the reload and still catches the message, because the setting
        // is parsed when the configuration is next asked for.
        LogRecorder log;
        const auto& s = Client::getProxyConiguratoin();
        BOOST_TEST(s.host == "proxyhost");
        BOOST_TEST(s.port == "3128");
        BOOST_TEST(!s.hasCredentials);
        BOOST_TEST(log.joined(400).find("Connect via proxy server: http://proxyhost") != std::string::npos);
    }
    {
        ProxySetting setting("http://user:secret@h:8080");
        LogRecorder log;
        const auto& s = Client::getProxyConiguratoin();
        BOOST_TEST(s.port == "8080");
        // The password from the setting must not appear in the log.
        BOOST_TEST(log.joined(400).find("secret") == std::string::npos);
    }
    {
        ProxySetting setting("ftp://h:21");
        // The bad scheme is reported here and not by the reload in the constructor above.
        BOOST_CHECK_EXCEPTION(Client::getProxyConiguratoin(), std::runtime_error,
                              [](const auto& e) { return std::string(e.what()) == "Invalid proxy address"; });
    }
    // An empty value turns the proxy off.
    ProxySetting none("");
    BOOST_TEST(!Client::getProxyConiguratoin().enabled);
}

BOOST_AUTO_TEST_SUITE_END()
