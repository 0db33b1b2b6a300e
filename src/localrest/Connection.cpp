#include "localrest/Connection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/Log.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/RequestHandler.h"
#include "localrest/RequestParser.h"
#include "utils/Constants.h"

namespace qv::http::server3 {

namespace {

using connectionSocket = boost::asio::ip::tcp::socket;
using connectionTlsStream = boost::asio::ssl::stream<connectionSocket>;

std::string connectionFirstValue(const std::vector<header>& headers, const char* name)
{
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return h.value;
    return {};
}

bool connectionHasHeader(const std::vector<header>& headers, const char* name)
{
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return true;
    return false;
}

// Every reply that can carry a body says how long it is and what it is, so that a client can
// find the end of it on a kept-alive connection.
void connectionFrame(reply& rep)
{
    if (rep.status == reply::no_content || rep.status == reply::not_modified)
        return;
    if (!connectionHasHeader(rep.headers, headers::CONTENT_LENGTH))
        rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
    if (!connectionHasHeader(rep.headers, headers::CONTENT_TYPE))
        rep.headers.emplace_back(headers::CONTENT_TYPE, "text/plain; charset=utf-8");
}

// The status line and headers in one piece. Written as the many small pieces of the reply, they
// would leave as several small segments, and the client's delayed acknowledgement of the first
// would hold the rest back by tens of milliseconds.
std::string connectionHead(const reply& rep)
{
    auto pieces = rep.to_buffers();
    pieces.pop_back();
    std::string head;
    for (const auto& piece : pieces)
        head.append(static_cast<const char*>(piece.data()), piece.size());
    return head;
}

std::chrono::steady_clock::duration connectionStallLimit()
{
    return std::chrono::seconds(confWebUIReplyTimeout.getInt());
}

} // namespace

struct connection::Impl {
    Impl(boost::asio::io_context& io, const request_handler& handler, std::shared_ptr<boost::asio::ssl::context> tls,
         boost::asio::thread_pool::executor_type blocking)
        : strand(boost::asio::make_strand(io)), handler(handler), blocking(std::move(blocking)), timer(strand),
          tlsContext(std::move(tls))
    {
        if (tlsContext)
            tlsStream.emplace(strand, *tlsContext);
        else
            plain.emplace(strand);
    }

    connectionSocket& socket() { return tlsStream ? tlsStream->next_layer() : *plain; }

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    const request_handler& handler;
    boost::asio::thread_pool::executor_type blocking;
    boost::asio::steady_timer timer;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    std::optional<connectionSocket> plain;
    std::optional<connectionTlsStream> tlsStream;
    std::array<char, bufferSize> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    request req;
    request_parser parser;
    reply rep;
    std::string head;
    bool keepAlive = false;
    // Set while the idle timer guards the wait for the first byte of the next request.
    bool idle = false;
    // Which arming of the timer is current: an expiry of an earlier one does nothing.
    std::uint64_t timerGeneration = 0;
    std::unique_ptr<ConnectionLimits::Slot> slot;
    // A large file's range that follows the head, and the piece of it being written.
    StreamedBody streamed;
    std::vector<char> piece;
    // When the client last took some of the reply being written.
    std::chrono::steady_clock::time_point lastProgress;
};

connection::connection(boost::asio::io_context& io, const request_handler& handler,
                       std::shared_ptr<boost::asio::ssl::context> tls, boost::asio::thread_pool::executor_type blocking)
    : m_impl(io, handler, std::move(tls), std::move(blocking))
{
}

connection::~connection() = default;

boost::asio::ip::tcp::socket& connection::socket()
{
    return m_impl->socket();
}

void connection::start(std::unique_ptr<ConnectionLimits::Slot> slot)
{
    m_impl->slot = std::move(slot);
    // Replies are written whole: nothing is gained by holding a segment back.
    boost::system::error_code ignored;
    socket().set_option(connectionSocket::protocol_type::no_delay(true), ignored);
    armTimer(requestSeconds);
    if (!m_impl->tlsStream) {
        read();
        return;
    }
    m_impl->tlsStream->async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(m_impl->strand, [self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_handshake(error);
        }));
}

void connection::handle_handshake(const boost::system::error_code& error)
{
    if (error) {
        release();
        return;
    }
    read();
}

void connection::read()
{
    auto done = boost::asio::bind_executor(
        m_impl->strand, [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
            self->handle_read(error, bytes);
        });
    auto buffer = boost::asio::buffer(m_impl->buffer);
    if (m_impl->tlsStream)
        m_impl->tlsStream->async_read_some(buffer, std::move(done));
    else
        m_impl->plain->async_read_some(buffer, std::move(done));
}

void connection::stop()
{
    boost::asio::post(m_impl->strand, [self = shared_from_this()] { self->close(); });
}

void connection::handle_read(const boost::system::error_code& error, std::size_t bytes)
{
    if (error) {
        release();
        return;
    }
    // The first bytes of a request on a kept-alive connection: the rest must follow in time.
    if (m_impl->idle) {
        m_impl->idle = false;
        armTimer(requestSeconds);
    }
    m_impl->begin = 0;
    m_impl->end = bytes;
    process();
}

// Parses the buffered bytes; what follows a complete request stays for the next one.
void connection::process()
{
    auto& impl = *m_impl;
    if (impl.req.remoteAddress.empty()) {
        boost::system::error_code error;
        const auto remote = socket().remote_endpoint(error);
        const auto local = socket().local_endpoint(error);
        impl.req.remoteAddress = remote.address().to_string();
        impl.req.remotePort = remote.port();
        impl.req.localAddress = local.address().to_string();
        impl.req.localPort = local.port();
    }
    const auto first = impl.buffer.data() + impl.begin;
    const auto [result, next] = impl.parser.parse(impl.req, first, impl.buffer.data() + impl.end);
    impl.begin = static_cast<std::size_t>(next - impl.buffer.data());
    if (boost::indeterminate(result)) {
        read();
        return;
    }
    impl.timer.cancel();
    ++impl.timerGeneration;
    if (impl.slot)
        impl.slot->setWaiting(false);
    if (!result) {
        // Nothing after a malformed request can be framed: answer and end the connection.
        impl.rep = reply::stock_reply(reply::bad_request);
        impl.rep.headers.emplace_back(headers::CONNECTON, "close");
        impl.keepAlive = false;
        write();
        return;
    }
    respond();
}

// A request that may block is answered on the blocking-work threads, and its reply written back on
// the strand: the listener threads stay free for everyone else. Nothing else of this connection
// runs meanwhile, as no read is pending. When every such thread is taken (slow cloud calls), the
// request is answered 503 after a short wait instead of waiting behind them; whichever comes first
// claims the request.
void connection::respond()
{
    if (!m_impl->handler.mayBlock(m_impl->req)) {
        answer();
        finishReply();
        return;
    }
    const auto claimed = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(m_impl->blocking, [self = shared_from_this(), claimed] {
        if (claimed->exchange(true))
            return;
        self->answer();
        boost::asio::post(self->m_impl->strand, [self] { self->finishReply(); });
    });
    auto& impl = *m_impl;
    const auto generation = ++impl.timerGeneration;
    impl.timer.expires_after(std::chrono::seconds(blockingWaitSeconds));
    impl.timer.async_wait(boost::asio::bind_executor(
        impl.strand, [self = shared_from_this(), claimed, generation](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted || generation != self->m_impl->timerGeneration ||
                claimed->exchange(true))
                return;
            self->m_impl->rep = reply::stock_reply(reply::service_unavailable);
            self->m_impl->rep.headers.emplace_back("Retry-After", "1");
            self->finishReply();
        }));
}

void connection::answer()
{
    auto& impl = *m_impl;
    try {
        impl.handler.handle_request(impl.req, impl.rep, &impl.streamed);
    } catch (const std::exception& e) {
        impl.rep = reply::stock_reply(reply::internal_server_error);
        impl.streamed = {};
        QV_ERROR("HTTP server error: {}", e.what());
    } catch (...) {
        impl.rep = reply::stock_reply(reply::internal_server_error);
        impl.streamed = {};
        QV_ERROR("HTTP server error: {}", "unknown exception");
    }
}

void connection::finishReply()
{
    auto& impl = *m_impl;
    impl.keepAlive = impl.req.versionMinor == 1;
    if (const auto asked = connectionFirstValue(impl.req.headers, headers::CONNECTON); iequals(asked, "Keep-Alive"))
        impl.keepAlive = true;
    else if (iequals(asked, "close"))
        impl.keepAlive = false;
    const bool hasConnection = connectionHasHeader(impl.rep.headers, headers::CONNECTON);
    if (iequals(connectionFirstValue(impl.rep.headers, headers::CONNECTON), "close")) {
        impl.keepAlive = false;
    } else if (impl.keepAlive) {
        impl.rep.headers.emplace_back(headers::CONNECTON, "Keep-Alive");
        impl.rep.headers.emplace_back("Keep-Alive", fmt::format("timeout={}", keepAliveSeconds));
    } else if (!hasConnection) {
        impl.rep.headers.emplace_back(headers::CONNECTON, "close");
    }
    write();
}

// Writes until done or failed, like transfer_all, and notes each step the client takes.
auto connection::progressNoted()
{
    return [self = shared_from_this()](const boost::system::error_code& error, std::size_t) -> std::size_t {
        self->m_impl->lastProgress = std::chrono::steady_clock::now();
        return error ? 0 : 65536;
    };
}

void connection::write()
{
    m_impl->lastProgress = std::chrono::steady_clock::now();
    watchReply();
    connectionFrame(m_impl->rep);
    m_impl->head = connectionHead(m_impl->rep);
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(m_impl->head),
                                                            boost::asio::buffer(m_impl->rep.content)};
    auto done = boost::asio::bind_executor(
        m_impl->strand, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (!error && self->m_impl->streamed.length > 0)
                self->writeStreamed();
            else
                self->handle_write(error);
        });
    if (m_impl->tlsStream)
        boost::asio::async_write(*m_impl->tlsStream, buffers, progressNoted(), std::move(done));
    else
        boost::asio::async_write(*m_impl->plain, buffers, progressNoted(), std::move(done));
}

// The next piece of a streamed file; a file that shrank meanwhile cannot complete the announced
// length, so the connection ends.
void connection::writeStreamed()
{
    auto& impl = *m_impl;
    auto& body = impl.streamed;
    impl.piece.resize(std::min<std::uint64_t>(body.length, streamPieceSize));
    const auto got = ::pread(body.file->get(), impl.piece.data(), impl.piece.size(), off_t(body.offset));
    if (got <= 0) {
        body = {};
        release();
        close();
        return;
    }
    body.offset += std::uint64_t(got);
    body.length -= std::uint64_t(got);
    auto done = boost::asio::bind_executor(
        impl.strand, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (!error && self->m_impl->streamed.length > 0)
                self->writeStreamed();
            else
                self->handle_write(error);
        });
    const auto buffer = boost::asio::buffer(impl.piece.data(), std::size_t(got));
    if (impl.tlsStream)
        boost::asio::async_write(*impl.tlsStream, buffer, progressNoted(), std::move(done));
    else
        boost::asio::async_write(*impl.plain, buffer, progressNoted(), std::move(done));
}

void connection::handle_write(const boost::system::error_code& error)
{
    if (error) {
        release();
        return;
    }
    auto& impl = *m_impl;
    if (!impl.keepAlive) {
        release();
        close();
        return;
    }
    impl.parser.reset();
    impl.req = request();
    impl.rep = reply();
    impl.streamed = {};
    if (impl.slot)
        impl.slot->setWaiting(true);
    if (impl.begin < impl.end) {
        armTimer(requestSeconds);
        process();
        return;
    }
    impl.idle = true;
    armTimer(keepAliveSeconds);
    read();
}

void connection::armTimer(int seconds)
{
    auto& impl = *m_impl;
    const auto generation = ++impl.timerGeneration;
    impl.timer.expires_after(std::chrono::seconds(seconds));
    impl.timer.async_wait(boost::asio::bind_executor(
        impl.strand, [self = shared_from_this(), generation](const boost::system::error_code& e) {
            self->handle_timer(e, generation);
        }));
}

void connection::handle_timer(const boost::system::error_code& error, std::uint64_t generation)
{
    if (error != boost::asio::error::operation_aborted && generation == m_impl->timerGeneration)
        close();
}

// While a reply is written, the timer watches that the client takes some of it now and then.
void connection::watchReply()
{
    auto& impl = *m_impl;
    const auto generation = ++impl.timerGeneration;
    impl.timer.expires_at(impl.lastProgress + connectionStallLimit());
    impl.timer.async_wait(boost::asio::bind_executor(
        impl.strand, [self = shared_from_this(), generation](const boost::system::error_code& e) {
            self->handle_stall(e, generation);
        }));
}

// A client that reads none of its reply is not waited for: the connection is reset, so that its
// unsent bytes and its place go at once.
void connection::handle_stall(const boost::system::error_code& error, std::uint64_t generation)
{
    if (error == boost::asio::error::operation_aborted || generation != m_impl->timerGeneration)
        return;
    if (std::chrono::steady_clock::now() - m_impl->lastProgress < connectionStallLimit()) {
        watchReply();
        return;
    }
    boost::system::error_code ignored;
    socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
}

// Nothing is pending but the timer: cancelling it lets the connection, and its descriptor, go now
// rather than when the timer would have expired.
void connection::release()
{
    ++m_impl->timerGeneration;
    m_impl->timer.cancel();
}

void connection::close()
{
    boost::system::error_code ignored;
    socket().shutdown(connectionSocket::shutdown_both, ignored);
}

} // namespace qv::http::server3
