// One TCP or TLS connection of the HTTP client whose every operation runs against a deadline.
// Used by one thread at a time (the client holding its pool entry); every call blocks that thread
// for at most the timeout (name resolution through the system resolver excepted).
#pragma once

#include "core/CoreModule.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>

namespace qv::http {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class BlockingTcpClient {
public:
    using Endpoints = boost::asio::ip::tcp::resolver::results_type;

    explicit BlockingTcpClient(std::chrono::seconds timeout);
    BlockingTcpClient(const BlockingTcpClient&) = delete;
    BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;
    ~BlockingTcpClient();

    Endpoints resolve(const std::string& host, const std::string& port, bool builtinOnly);
    boost::asio::ip::tcp::endpoint connect(const Endpoints& endpoints);
    void handshake(boost::asio::ssl::stream_base::handshake_type type);
    std::size_t write(const std::vector<boost::asio::const_buffer>& buffers);
    std::size_t write(boost::asio::const_buffer buffer);
    std::size_t read_until(boost::asio::streambuf& buffer, std::string_view delimiter);
    std::size_t read(boost::asio::streambuf& buffer, std::size_t atLeast);
    // Reads whatever arrives until the peer closes. An orderly end is not an error: the end of the
    // stream over TCP, the close_notify alert over TLS; a TLS stream that just stops is truncated.
    std::size_t readToEnd(boost::asio::streambuf& buffer, std::size_t atMost);
    // A time by which every later operation must end, besides its own timeout; empty lifts it.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> end);

    std::string getEndpoint() const;
    std::string getLocalEndpoint() const;
    std::string getEndpoints() const;
    std::string getEndpointIp() const;

    boost::asio::ip::tcp::socket& getSocket();
    std::shared_ptr<TlsStream> getSecSocket() const;
    void initSSL(boost::asio::ssl::context& context);
    bool handshakeDone() const;
    void setKeepAlive(bool on);
    // Whether a connection idle between two exchanges can carry the next: open, and nothing to
    // read on it. A peer that closed it (or sent something nobody asked for) makes it readable.
    bool idleAndOpen();
    void close();

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// Failures of the connection operations: std::system_error whose text is the operation, ": " and
// the reason, able to carry boost error information (the socket-disconnected mark).
[[noreturn]] void throwOperationError(const char* operation, const std::error_code& error);

} // namespace qv::http
