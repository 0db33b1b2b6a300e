// The daemon's embedded HTTP/1.x server (optionally HTTPS) that serves the local REST API: accepts
// connections from permitted local users on the configured address and port and runs its I/O loop
// on WebUIListenThreads listener threads. The constructor binds and starts everything and throws
// on failure; handle_stop is called from the daemon's shut-down path, never from a listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/CoreModule.h"

namespace qv::http::server3 {

class server {
public:
    static constexpr int listenBacklog = 128;
    // Cloud calls through the proxy, hook programs and one-time transfers at once; a request that
    // finds none of these threads free within a short time is answered 503 (Connection.h).
    static constexpr std::size_t blockingThreads = 4;

    // Where a test build of the program may hold the accept loop, so that a test can order a
    // client's moves against the server's for certain: before the next accept, and between an
    // accept and the look-up of the client's owner. Set before any server starts; the program
    // itself never sets it.
    enum class AcceptPoint { beforeAccept, beforePeerLookup };
    static void setAcceptHook(std::function<void(AcceptPoint)> hook);

    server(const std::string& address, const std::string& port, std::size_t threadCount);
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    ~server();

    std::uint16_t getListeningPort() const;
    bool isTls() const;
    // Stops the I/O loop and joins the listener threads and the blocking-work threads (a request
    // still waiting there is waited for); a second call does nothing more.
    void handle_stop();

private:
    void start_accept();

    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::http::server3

namespace qv {
// The holder's factory starts the server from the settings (or leaves the holder empty without
// WebUIPort) and ends the process with exit code 11 when it cannot.
template <> struct ServiceFactory<http::server3::server> {
    static InjectPtr<http::server3::server> make();
};
} // namespace qv
