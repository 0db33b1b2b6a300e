/*
 * Accepts local REST connections and runs them on one I/O loop shared by the listener threads. The
 * constructor binds the port, builds the request handler and the TLS context, queues the first
 * accept and only then starts the threads. An accepted connection goes through admit, which checks
 * the client's owner and takes a slot from the connection limits before starting it. One accept is
 * outstanding at a time: start_accept queues the next once admit has returned, or after a short
 * pause on error. handle_stop ends the loop first and the blocking pool second.
 */
#include "localrest/HttpServer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/SettingsManager.h"
#include "localrest/Connection.h"
#include "localrest/ConnectionLimits.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/PeerCredentials.h"
#include "localrest/RefusalLog.h"
#include "localrest/RequestHandler.h"
#include "localrest/TlsIdentity.h"
#include "utils/Error.h"

namespace qv::http::server3 {

using serverTcp = boost::asio::ip::tcp;

constexpr auto acceptPauseAfterError = std::chrono::milliseconds(100);

std::function<void(server::AcceptPoint)>& serverAcceptHook()
{
    static std::function<void(server::AcceptPoint)> hook;
    return hook;
}

void serverAtAcceptPoint(server::AcceptPoint point)
{
    if (const auto& hook = serverAcceptHook())
        hook(point);
}

// Members are destroyed from the last to the first, so their order matters: the acceptor, the
// timer and the pending connection all use io and must stay below it.
struct server::Impl {
    // Declared first so that the I/O loop, and the connections it still holds, go before them.
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::unique_ptr<request_handler> handler;
    boost::asio::io_context io;
    // Answers the requests that may block; after the I/O loop so that it is joined before it goes.
    boost::asio::thread_pool blocking{blockingThreads};
    serverTcp::acceptor acceptor{io};
    std::shared_ptr<connection> pending;
    std::shared_ptr<ConnectionLimits> limits = ConnectionLimits::create();
    // Paces the accept loop while the process is out of descriptors.
    boost::asio::steady_timer acceptPause{io};
    std::vector<std::shared_ptr<std::thread>> threads;

    // A refused user could otherwise fill the log by connecting.
    RefusalLog refusals;

    void listenerBody();
    void admit(const std::shared_ptr<connection>& accepted);
    void logRefusal(const serverTcp::endpoint& remote, const PeerOwner& owner);
};

// An exception from a completion handler leaves io.run() with the loop still usable, so the thread
// logs it and goes back in. A normal return means that the loop was stopped or ran out of work,
// and ends the thread.
void server::Impl::listenerBody()
{
    platform::setThisThreadName("http_listener");
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            QV_ERROR("Error in thread proc {}: [{}] {}", "http_listener", typeid(e).name(), e.what());
        }
    }
}

// A client on this machine must belong to a permitted user, whichever local address it bound; one
// from another machine needs the session GUID or the web-auth hook on every API request.
void server::Impl::admit(const std::shared_ptr<connection>& accepted)
{
    boost::system::error_code error;
    const auto remote = accepted->socket().remote_endpoint(error);
    const auto local = accepted->socket().local_endpoint(error);
    if (error)
        return;
    serverAtAcceptPoint(AcceptPoint::beforePeerLookup);
    const auto owner = localPeerOwner(local, remote);
    const bool authorised = confWebUIUseAuthorization.getBool() || handler->hasAuthHook();
    if (!admitsPeer(owner, local, remote, authorised)) {
        logRefusal(remote, owner);
        accepted->socket().close(error);
        return;
    }
    // The key the limits count by: connections of uid 1000 share "user 1000" whichever local
    // address they use. A client without a known owner is counted by its IP address, without the
    // port, so reconnecting does not give it a new key.
    const auto peer = owner.kind == PeerOwner::Kind::owned ? "user " + std::to_string(owner.uid)
                                                           : "address " + remote.address().to_string();
    // The callback holds the connection weakly, so that the limits do not keep a finished
    // connection alive; if it has already gone, lock() gives null and nothing is stopped.
    auto slot = limits->take(peer, [weak = std::weak_ptr<connection>(accepted)] {
        if (const auto held = weak.lock())
            held->stop();
    });
    if (!slot) {
        accepted->socket().close(error);
        return;
    }
    accepted->start(std::move(slot));
}

void server::Impl::logRefusal(const serverTcp::endpoint& remote, const PeerOwner& owner)
{
    refusals.warn([&](std::uint64_t unlogged) {
        return fmt::format("Closed local connection from {}:{}: user {} may not use this server{}",
                           remote.address().to_string(), remote.port(),
                           owner.kind == PeerOwner::Kind::owned ? std::to_string(owner.uid) : "unknown",
                           refusalsLeftOut(unlogged));
    });
}

server::server(const std::string& address, const std::string& port, std::size_t threadCount)
{
    auto& impl = *m_impl;
    serverTcp::resolver resolver(impl.io);
    // Only the first resolved address is used, so a host name with several addresses listens on
    // just one of them.
    const auto endpoint = resolver.resolve(address, port, serverTcp::resolver::address_configured)->endpoint();
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(serverTcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen(listenBacklog);

    const bool https = confWebUIhttps.getBool();
    // Built after bind, so that with port 0 the identity carries the port the system chose.
    impl.handler = std::make_unique<request_handler>(ServerIdentity{getListeningPort(), https, address});
    if (!isLoopback(endpoint.address()) && !confWebUIUseAuthorization.getBool() && !impl.handler->hasAuthHook())
        QV_THROW(std::runtime_error(fmt::format(
            "WebUIAddress {} is not a loopback address: turn WebUIUseAuthorization on or install a webauth hook",
            address)));
    if (https)
        impl.tls = makeServerTlsContext(loadOrCreateTlsIdentity(svc<SettingsManager>()->getVarDir()));

    // Must come before the threads: with no accept queued, io.run() would find no work and return
    // at once. It must also follow the handler and TLS set-up, since each connection is given
    // both.
    start_accept();
    for (std::size_t i = 0; i < threadCount; ++i)
        impl.threads.push_back(std::make_shared<std::thread>([&impl] { impl.listenerBody(); }));
}

server::~server()
{
    handle_stop();
}

std::uint16_t server::getListeningPort() const
{
    boost::system::error_code error;
    return m_impl->acceptor.local_endpoint(error).port();
}

bool server::isTls() const
{
    return static_cast<bool>(m_impl->tls);
}

// Must not run on a listener thread, which would then join itself. Joined threads are no longer
// joinable, so the destructor can call this again after an explicit stop.
void server::handle_stop()
{
    m_impl->io.stop();
    for (const auto& thread : m_impl->threads)
        if (thread->joinable())
            thread->join();
    m_impl->blocking.stop();
    m_impl->blocking.join();
}

void server::setAcceptHook(std::function<void(AcceptPoint)> hook)
{
    serverAcceptHook() = std::move(hook);
}

void server::start_accept()
{
    serverAtAcceptPoint(AcceptPoint::beforeAccept);
    auto& impl = *m_impl;
    // The member owns the connection while the accept is under way, because async_accept keeps a
    // reference to its socket. The completion moves it out before start_accept fills the member
    // again.
    impl.pending = std::make_shared<connection>(impl.io, *impl.handler, impl.tls, impl.blocking.get_executor());
    impl.acceptor.async_accept(impl.pending->socket(), [this](const boost::system::error_code& error) {
        auto accepted = std::move(m_impl->pending);
        if (!error) {
            m_impl->admit(accepted);
            start_accept();
            return;
        }
        if (error == boost::asio::error::operation_aborted)
            return;
        // Out of descriptors the connection stays queued and the next accept would fail at once:
        // wait a little for some to come free instead of spinning.
        m_impl->acceptPause.expires_after(acceptPauseAfterError);
        m_impl->acceptPause.async_wait([this](const boost::system::error_code& e) {
            if (!e)
                start_accept();
        });
    });
}

} // namespace qv::http::server3
