/*
 * Gives blocking TCP and TLS calls with a time limit by starting asynchronous asio operations on a
 * private io_context and running it on the calling thread until the handler has reported. The
 * order is resolve, initSSL for a TLS connection, connect, handshake, then reads and writes. Each
 * started operation reports through the same error and transferred fields, so one may run at a
 * time and the object belongs to one thread at a time. Failures are thrown as system errors that
 * name the operation.
 */
#include "http/BlockingTcpClient.h"

#include "http/DnsResolver.h"
#include "http/HttpConfig.h"

#include <optional>

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <fmt/format.h>

namespace qv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The wrapper lets Boost error details be attached on the way up, while handlers for
// std::system_error still catch it.
void throwOperationError(const char* operation, const std::error_code& error)
{
    throw boost::enable_error_info(std::system_error(error, operation));
}

namespace {

std::string endpointText(const tcp::endpoint& endpoint)
{
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string stripBrackets(const std::string& host)
{
    // Resolvers take an IPv6 literal without its URL brackets: "[::1]" becomes "::1". A bare "[]"
    // stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

struct BlockingTcpClient::Impl {
    explicit Impl(std::chrono::seconds timeout) : timeout(timeout) {}

    std::chrono::seconds timeout;
    // An absolute end shared by all later operations, whereas timeout starts afresh with each one.
    std::optional<std::chrono::steady_clock::time_point> endBy;
    // Declared before the sockets so that it is destroyed after them; they refer to it until they
    // are gone.
    asio::io_context io;
    std::optional<tcp::socket> socket;
    std::shared_ptr<TlsStream> tlsStream;
    // would_block doubles as the mark of an operation still running; wait() loops until a handler
    // replaces it.
    boost::system::error_code error;
    std::size_t transferred = 0;
    bool handshakeDone = false;
    bool connected = false;

    // The TCP socket under whichever stream is in use. Without TLS the plain socket is made on
    // first use, so this never fails for want of one.
    tcp::socket& lowest()
    {
        if (tlsStream)
            return tlsStream->next_layer();
        if (!socket)
            socket.emplace(io);
        return *socket;
    }

    // The connected peer; nothing before connecting or when the socket cannot tell.
    std::optional<tcp::endpoint> remoteEndpoint() const
    {
        if (!connected || (!tlsStream && !socket))
            return std::nullopt;
        boost::system::error_code ec;
        const auto& connection = tlsStream ? tlsStream->next_layer() : *socket;
        auto endpoint = connection.remote_endpoint(ec);
        if (ec)
            return std::nullopt;
        return endpoint;
    }

    void closeSockets()
    {
        boost::system::error_code ignored;
        if (tlsStream)
            tlsStream->next_layer().close(ignored);
        if (socket)
            socket->close(ignored);
    }

    // Runs one started operation on this thread until it ends or the deadline passes; a passed
    // deadline closes the sockets and the operation reports "timed out".
    std::size_t wait(const char* operation)
    {
        // The earlier limit wins: with a timeout of 30 s and endBy 10 s away, the operation gets
        // 10 s.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        if (endBy && *endBy < deadline)
            deadline = *endBy;
        bool timedOut = false;
        // An io_context that ran out of work stays stopped, and would return at once without
        // running the new operation.
        io.restart();
        while (error == asio::error::would_block) {
            if (!timedOut) {
                // Zero handlers run can also mean a stopped context, so the clock decides whether
                // this is a timeout.
                if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
                    timedOut = true;
                    closeSockets();
                }
                continue;
            }
            // Closing the sockets cancels the operation, but its handler still has to run: it
            // writes into this object, and the operation may still use the caller's buffers. Hence
            // this part waits without a deadline.
            io.restart();
            io.run_one();
        }
        io.restart();
        // Just the errors that closing the sockets causes are renamed. An operation that succeeded
        // or failed by itself at the last moment keeps its own result.
        if (timedOut && (error == asio::error::operation_aborted || error == asio::error::bad_descriptor))
            error = asio::error::timed_out;
        if (error)
            throwOperationError(operation, error);
        return transferred;
    }

    auto handler()
    {
        // The pending mark is set while the handler is being made, before the operation starts, so
        // wait() cannot take the previous operation's result for this one's.
        error = asio::error::would_block;
        transferred = 0;
        return [this](const boost::system::error_code& ec, std::size_t n) {
            error = ec;
            transferred = n;
        };
    }

    // The operation is a generic lambda, as it must compile for both the TLS stream and the bare
    // socket. Until the handshake has succeeded, bytes travel unencrypted even if initSSL was
    // called.
    template <typename Operation>
    std::size_t onStream(const char* name, Operation&& operation)
    {
        if (tlsStream && handshakeDone)
            operation(*tlsStream);
        else
            operation(lowest());
        return wait(name);
    }
};

BlockingTcpClient::BlockingTcpClient(std::chrono::seconds timeout) : m_impl(timeout) {}

BlockingTcpClient::~BlockingTcpClient() = default;

BlockingTcpClient::Endpoints BlockingTcpClient::resolve(const std::string& hostText, const std::string& port,
                                                        bool builtinOnly)
{
    const auto host = stripBrackets(hostText);
    boost::system::error_code ec;
    Endpoints endpoints;
    // The system resolver goes first unless builtinOnly is set; when it fails, the built-in one
    // tries, and its error is the one reported.
    if (builtinOnly) {
        endpoints = qv::resolve(m_impl->io, host, port, ec);
    } else {
        tcp::resolver resolver(m_impl->io);
        endpoints = resolver.resolve(host, port, ec);
        if (ec)
            endpoints = qv::resolve(m_impl->io, host, port, ec);
    }
    m_impl->io.restart();
    if (ec)
        throwOperationError("resolve", ec);
    return endpoints;
}

tcp::endpoint BlockingTcpClient::connect(const Endpoints& endpoints)
{
    auto& impl = *m_impl;
    impl.error = asio::error::would_block;
    tcp::endpoint connectedTo;
    // Endpoints are tried in turn until one accepts, all within a single time limit. The handler
    // may refer to the local connectedTo because wait() does not leave before it has run.
    asio::async_connect(impl.lowest(), endpoints,
                        [&impl, &connectedTo](const boost::system::error_code& ec, const tcp::endpoint& ep) {
                            impl.error = ec;
                            connectedTo = ep;
                        });
    impl.wait("connect");
    impl.connected = true;
    // A request goes out as its head and then its body: with Nagle's algorithm the body's segment
    // waits for the peer's delayed acknowledgement of the head, 40 ms or more per request.
    boost::system::error_code ignored;
    impl.lowest().set_option(tcp::no_delay(true), ignored);
    return connectedTo;
}

void BlockingTcpClient::handshake(asio::ssl::stream_base::handshake_type type)
{
    auto& impl = *m_impl;
    // Without initSSL there is nothing to do, so a plain connection may make this call too.
    if (!impl.tlsStream)
        return;
    auto done = impl.handler();
    impl.tlsStream->async_handshake(type, [done](const boost::system::error_code& ec) mutable { done(ec, 0); });
    impl.wait("handshake");
    // Reached on success alone, since wait() throws otherwise; from here on onStream picks the TLS
    // stream.
    impl.handshakeDone = true;
}

// Returns once all buffers are sent, with their total size; an error midway throws, and the count
// sent so far is not passed on.
std::size_t BlockingTcpClient::write(const std::vector<asio::const_buffer>& buffers)
{
    return m_impl->onStream("write", [&](auto& stream) { asio::async_write(stream, buffers, m_impl->handler()); });
}

std::size_t BlockingTcpClient::write(asio::const_buffer buffer)
{
    return m_impl->onStream("write", [&](auto& stream) { asio::async_write(stream, buffer, m_impl->handler()); });
}

// Returns the length up to and including the delimiter. The buffer may hold more bytes beyond it,
// which belong to what follows and must be used before reading on.
std::size_t BlockingTcpClient::read_until(asio::streambuf& buffer, std::string_view delimiter)
{
    return m_impl->onStream("read_until", [&](auto& stream) {
        asio::async_read_until(stream, buffer, std::string(delimiter), m_impl->handler());
    });
}

// Counts new bytes, not those already in the buffer: for a body of 1000 bytes with 300 buffered,
// ask for 700. More than atLeast may arrive, and a peer that closes earlier makes it throw.
std::size_t BlockingTcpClient::read(asio::streambuf& buffer, std::size_t atLeast)
{
    return m_impl->onStream("read", [&](auto& stream) {
        asio::async_read(stream, buffer, asio::transfer_at_least(atLeast), m_impl->handler());
    });
}

// Takes what arrives next, at least one byte; a caller repeats it until it returns 0, which means
// that the peer ended the stream.
std::size_t BlockingTcpClient::readToEnd(asio::streambuf& buffer, std::size_t atMost)
{
    try {
        return m_impl->onStream("read", [&](auto& stream) {
            asio::async_read(stream, buffer, asio::transfer_at_least(1), m_impl->handler());
        });
    } catch (const std::system_error& e) {
        // The thrown code was converted from Boost's to the standard type, so eof is converted the
        // same way to compare equal. A TLS stream cut off without its closing message has another
        // code and is thrown on.
        if (e.code() == std::error_code(boost::system::error_code(asio::error::eof)))
            return 0;
        throw;
    }
}

std::string BlockingTcpClient::getEndpoint() const
{
    const auto endpoint = m_impl->remoteEndpoint();
    return endpoint ? endpointText(*endpoint) : std::string();
}

std::string BlockingTcpClient::getLocalEndpoint() const
{
    boost::system::error_code ec;
    auto& impl = *m_impl;
    // Checked here rather than through lowest(), which would create a socket just to describe it.
    if (!impl.tlsStream && !impl.socket)
        return {};
    const auto& socket = impl.tlsStream ? impl.tlsStream->next_layer() : *impl.socket;
    const auto endpoint = socket.local_endpoint(ec);
    return ec ? std::string() : endpointText(endpoint);
}

std::string BlockingTcpClient::getEndpoints() const
{
    return fmt::format("{} -> {}", getLocalEndpoint(), getEndpoint());
}

std::string BlockingTcpClient::getEndpointIp() const
{
    const auto endpoint = m_impl->remoteEndpoint();
    return endpoint ? endpoint->address().to_string() : std::string();
}

tcp::socket& BlockingTcpClient::getSocket()
{
    return m_impl->lowest();
}

std::shared_ptr<TlsStream> BlockingTcpClient::getSecSocket() const
{
    return m_impl->tlsStream;
}

// The new stream brings its own unopened socket, and lowest() turns to it at once, so this comes
// before connect. The stream uses this object's io_context: a holder of getSecSocket's pointer
// must let go of it before the client is destroyed.
void BlockingTcpClient::initSSL(asio::ssl::context& context)
{
    m_impl->tlsStream = std::make_shared<TlsStream>(m_impl->io, context);
    m_impl->handshakeDone = false;
}

bool BlockingTcpClient::handshakeDone() const
{
    return m_impl->handshakeDone;
}

void BlockingTcpClient::setKeepAlive(bool on)
{
    boost::system::error_code ignored;
    getSocket().set_option(asio::socket_base::keep_alive(on), ignored);
}

// Tells whether a kept connection can carry another request. The poll does not wait; anything it
// reports, be it unexpected data, the peer's close or an error, makes the answer false.
bool BlockingTcpClient::idleAndOpen()
{
    auto& socket = getSocket();
    if (!socket.is_open())
        return false;
    pollfd watched{socket.native_handle(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 0;
}

// Read when an operation starts waiting, so a change applies from the next one; nullopt leaves the
// timeout alone in force. With an end already past, an operation that has to wait times out and
// the connection is closed.
void BlockingTcpClient::setDeadline(std::optional<std::chrono::steady_clock::time_point> end)
{
    m_impl->endBy = end;
}

void BlockingTcpClient::close()
{
    m_impl->closeSockets();
}

} // namespace qv::http
