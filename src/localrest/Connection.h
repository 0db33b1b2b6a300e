// One client connection of the local server: reads requests (pipelined ones in order), hands each
// complete request to the request chain, writes the reply and keeps the connection open between
// requests for 5 seconds. A request (and a TLS handshake before the first) must arrive whole within
// 10 seconds of its first byte or of the connection's start; a reply that its client takes none of
// for WebUIReplyTimeout seconds resets the connection. Shared ownership: every pending
// operation holds the connection; all its completions run one at a time through its strand on the
// listener threads.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/CoreModule.h"
#include "localrest/ConnectionLimits.h"

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace qv::http::server3 {

class request_handler;

class connection : public std::enable_shared_from_this<connection> {
public:
    static constexpr std::size_t bufferSize = 8192;
    static constexpr int keepAliveSeconds = 5;
    static constexpr int requestSeconds = 10;
    // How long a request that may block waits for a free blocking-work thread before it is
    // answered 503.
    static constexpr int blockingWaitSeconds = 2;
    static constexpr std::size_t streamPieceSize = 256 * 1024;

    // Requests that may block are answered on `blocking`, never on a listener thread.
    connection(boost::asio::io_context& io, const request_handler& handler,
               std::shared_ptr<boost::asio::ssl::context> tls, boost::asio::thread_pool::executor_type blocking);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // The TCP socket the acceptor accepts into (under the TLS stream for HTTPS).
    boost::asio::ip::tcp::socket& socket();
    // Begins serving: the TLS handshake first, then the first read. The slot, when given, is held
    // for the connection's life and told whether it waits for a request.
    void start(std::unique_ptr<ConnectionLimits::Slot> slot = nullptr);
    // Any thread: ends the connection on its strand.
    void stop();

private:
    void handle_handshake(const boost::system::error_code& error);
    void read();
    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void process();
    void respond();
    void answer();
    void finishReply();
    auto progressNoted();
    void write();
    void handle_write(const boost::system::error_code& error);
    void writeStreamed();
    void watchReply();
    void handle_stall(const boost::system::error_code& error, std::uint64_t generation);
    void armTimer(int seconds);
    void handle_timer(const boost::system::error_code& error, std::uint64_t generation);
    void release();
    void close();

    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::http::server3
