// Loopback servers for the HTTP client tests: a scripted HTTP(S) server, a CONNECT proxy and a
// fake DNS server, all on 127.0.0.1, plus a test CA made with the openssl command.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace qv::test {

// A CA, a certificate for localhost and 127.0.0.1, and one for another name; made once per run.
struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path caFile;
    std::filesystem::path serverCert;
    std::filesystem::path serverKey;
    std::filesystem::path wrongCert;
    std::filesystem::path wrongKey;
};
const TestPki& testPki();

std::filesystem::path makeTempDir(const std::string& prefix);

// One accepted connection, plain or TLS, used synchronously by a handler thread.
class ServerConnection {
public:
    virtual ~ServerConnection() = default;
    // The request head up to and including the blank line; empty when the peer closed.
    std::string readHead();
    std::string readBytes(std::size_t count);
    void write(const std::string& bytes);
    // Ends the connection at once; over TLS without the close_notify alert.
    virtual void close() = 0;
    // Ends the connection the orderly way: over TLS the close_notify alert goes first, and the
    // call waits until the peer closes its side.
    virtual void closeCleanly() { close(); }

protected:
    virtual std::size_t readSome(char* data, std::size_t size) = 0;
    virtual void writeAll(const char* data, std::size_t size) = 0;

    std::string m_pending;
};

class ScriptedServer {
public:
    using Handler = std::function<void(ServerConnection&, int connectionIndex)>;

    // With `certificate` set the server speaks TLS with that certificate and key.
    explicit ScriptedServer(Handler handler, const std::filesystem::path& certificate = {},
                            const std::filesystem::path& key = {});
    ~ScriptedServer();

    unsigned short port() const { return m_port; }
    int connections() const { return m_connections; }
    std::vector<std::string> heads() const;
    void recordHead(const std::string& head);

private:
    void acceptLoop();

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::unique_ptr<boost::asio::ssl::context> m_tls;
    Handler m_handler;
    unsigned short m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::set<int> m_live;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

// A CONNECT proxy; with credentials set it answers 407 unless they come as Basic authorization.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string credentials = {});
    ~ConnectProxy();

    unsigned short port() const { return m_server->port(); }
    std::vector<std::string> heads() const { return m_server->heads(); }

private:
    std::string m_credentials;
    std::unique_ptr<ScriptedServer> m_server;
};

// Answers A queries for the names it knows. With `forge` set every answer is preceded by a
// forged one (another id, another address) from the same port and one from another port.
class FakeDns {
public:
    struct Record {
        std::string name;
        std::vector<std::string> addresses;
        bool aliasFirst = false;
    };

    FakeDns(std::vector<Record> records, bool forge);
    ~FakeDns();

    unsigned short port() const { return m_port; }
    int queries() const { return m_queries; }

private:
    void serve();

    boost::asio::io_context m_io;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::socket m_other;
    std::vector<Record> m_records;
    bool m_forge;
    unsigned short m_port = 0;
    std::atomic<int> m_queries{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// A full HTTP/1.1 reply with a body and Content-Length.
std::string httpReply(int status, const std::string& body, const std::string& extraHeaders = {});
// The value of a header in a request head (first match, any case); empty when missing.
std::string headerValue(const std::string& head, const std::string& name);

} // namespace qv::test
