#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "LocalRestTestSupport.h"
#include "core/Processes.h"
#include "localrest/HttpServer.h"
#include "localrest/TlsIdentity.h"

namespace fs = boost::filesystem;
using qv::test::RawClient;
using qv::test::requestText;

namespace {

fs::path varDir()
{
    return qv::test::suiteDir() / "var";
}

std::string readText(const fs::path& file)
{
    std::ifstream in(file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeScript(const fs::path& file, const std::string& body, unsigned mode = 0755)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), mode);
}

// A TLS client that accepts the server's self-signed certificate; the first status line it reads.
std::string tlsStatusLine(std::uint16_t port, int maxVersion = 0)
{
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    if (maxVersion) {
        SSL_CTX_set_security_level(context.native_handle(), 0);
        SSL_CTX_set_min_proto_version(context.native_handle(), maxVersion);
        SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
    }
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code error;
    stream.handshake(ssl::stream_base::client, error);
    if (error)
        return "handshake failed";
    const std::string text = requestText("GET", "/rest/nothing", {}, {"Connection: close"}, port);
    boost::asio::write(stream, boost::asio::buffer(text));
    boost::asio::streambuf buffer;
    boost::asio::read_until(stream, buffer, "\r\n");
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    return line;
}

struct HttpsFixture {
    HttpsFixture() { qv::test::setRunArg("WebUIhttps", "yes"); }
    ~HttpsFixture() { qv::test::setRunArg("WebUIhttps", "no"); }
};

struct HookFixture {
    ~HookFixture()
    {
        fs::remove(hook);
        fs::remove(envFile);
    }
    bool writeHook()
    {
        writeScript(hook, "env > '" + envFile.string() + "'\nexit $(cat '" + exitFile.string() + "')");
        setExit(0);
        return true;
    }
    void setExit(int code) { std::ofstream(exitFile.string(), std::ios::trunc) << code; }
    qv::test::HttpReply get(const std::string& target, const std::vector<std::string>& headers = {})
    {
        RawClient client(server.getListeningPort());
        std::string text = "GET " + target + " HTTP/1.1\r\n";
        for (const auto& h : headers)
            text += h + "\r\n";
        client.send(text + "\r\n");
        auto reply = client.read();
        BOOST_REQUIRE_MESSAGE(reply, "the server closed the connection without a reply");
        return *reply;
    }

    fs::path hook = varDir() / "hooks" / "webauth";
    fs::path envFile = qv::test::suiteDir() / "hook-env";
    fs::path exitFile = qv::test::suiteDir() / "hook-exit";
    bool hookWritten = writeHook();
    // Made after the hook exists: the server looks it up once.
    std::unique_ptr<qv::http::server3::server> serverHolder =
        std::make_unique<qv::http::server3::server>("127.0.0.1", "0", 1);
    qv::http::server3::server& server = *serverHolder;
};

} // namespace

BOOST_AUTO_TEST_SUITE(tls_and_web_auth)

BOOST_FIXTURE_TEST_CASE(https_uses_a_private_key_made_once, HttpsFixture)
{
    fs::remove(varDir() / qv::http::server3::TLS_KEY_FILE);
    fs::remove(varDir() / qv::http::server3::TLS_CERTIFICATE_FILE);
    qv::http::server3::server first("127.0.0.1", "0", 1);
    BOOST_TEST(first.isTls());
    struct stat info {};
    BOOST_REQUIRE(::stat((varDir() / qv::http::server3::TLS_KEY_FILE).c_str(), &info) == 0);
    BOOST_TEST((info.st_mode & 0777) == 0600u);
    const auto certificate = readText(varDir() / qv::http::server3::TLS_CERTIFICATE_FILE);
    BOOST_TEST(tlsStatusLine(first.getListeningPort()) == "HTTP/1.1 404 Not Found\r");
    BOOST_TEST(tlsStatusLine(first.getListeningPort(), TLS1_1_VERSION) == "handshake failed");

    qv::http::server3::server second("127.0.0.1", "0", 1);
    BOOST_TEST(readText(varDir() / qv::http::server3::TLS_CERTIFICATE_FILE) == certificate);
    BOOST_TEST(tlsStatusLine(second.getListeningPort(), TLS1_2_VERSION) == "HTTP/1.1 404 Not Found\r");
}

BOOST_FIXTURE_TEST_CASE(broken_key_files_are_replaced, HttpsFixture)
{
    std::ofstream((varDir() / qv::http::server3::TLS_KEY_FILE).string(), std::ios::trunc) << "garbage";
    qv::http::server3::server replaced("127.0.0.1", "0", 1);
    BOOST_TEST(readText(varDir() / qv::http::server3::TLS_KEY_FILE).starts_with("-----BEGIN PRIVATE KEY-----"));
    BOOST_TEST(tlsStatusLine(replaced.getListeningPort()) == "HTTP/1.1 404 Not Found\r");
}

BOOST_FIXTURE_TEST_CASE(hook_sees_the_request_as_cgi_variables, HookFixture)
{
    ::setenv("HTTP_PROXY", "http://proxy.invalid:1", 1);
    const auto reply = get("/rest/nothing?b=2", {"X-Custom-Name: v", "Proxy: http://evil.invalid:8080"});
    ::unsetenv("HTTP_PROXY");
    BOOST_TEST(reply.status == 404);
    const auto env = readText(envFile);
    for (const std::string& line : std::vector<std::string>{"HTTP_X_CUSTOM_NAME=v\n", "REQUEST_METHOD=GET\n", "QUERY_STRING=b=2\n", "SERVER_NAME=127.0.0.1\n",
          "REMOTE_ADDR=127.0.0.1\n", "SERVER_PROTOCOL=HTTP/1.1\n",
          "SERVER_PORT=" + std::to_string(server.getListeningPort()) + "\n"})
        BOOST_TEST(env.find(line) != std::string::npos, line);
    BOOST_TEST(env.find("HTTP_PROXY") == std::string::npos);
}

BOOST_FIXTURE_TEST_CASE(refusing_hook_gives_401, HookFixture)
{
    setExit(1);
    const auto reply = get("/rest/events");
    BOOST_TEST(reply.status == 401);
    BOOST_TEST(reply.first("WWW-Authenticate") == "NAS auth");
    BOOST_TEST(reply.first("Content-Length") == "0");
    BOOST_TEST(reply.content.empty());
}

BOOST_FIXTURE_TEST_CASE(only_rest_requests_run_the_hook, HookFixture)
{
    setExit(1);
    for (const std::string& target : std::vector<std::string>{"/index.html", "/REST/events"}) {
        fs::remove(envFile);
        BOOST_TEST(get(target).status != 401, target);
        BOOST_TEST(!fs::exists(envFile), target);
    }
}

BOOST_AUTO_TEST_CASE(hook_past_its_time_limit_is_killed)
{
    const auto slow = qv::test::suiteDir() / "slow-hook";
    writeScript(slow, "sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const auto status = qv::platform::runHookWithEnvironment(slow, {}, std::chrono::milliseconds(300));
    BOOST_TEST(!status.has_value());
    BOOST_TEST((std::chrono::steady_clock::now() - start < std::chrono::seconds(10)));

    const auto quick = qv::test::suiteDir() / "quick-hook";
    writeScript(quick, "exit 3");
    BOOST_TEST(qv::platform::runHookWithEnvironment(quick, {}, std::chrono::seconds(10)).value_or(-1) == 3);
    writeScript(quick, "exit 0", 0777);
    BOOST_TEST(!qv::platform::runHookWithEnvironment(quick, {}, std::chrono::seconds(10)).has_value());
}

BOOST_AUTO_TEST_SUITE_END()
