// The local server's bounds on the connections it holds, in all and per peer (a local user, or the
// address of a client on another machine), so that idle or slow clients can neither take every
// descriptor of the daemon nor shut other clients out. At a bound, a new connection takes the place
// of the connection that has waited longest for a request: the peer's own one when the peer is at
// its bound, else one of the peer that holds the most. With nothing waiting, the new connection is
// refused. Called by the accept loop and by the connections' strands; one short lock, never held
// while a connection is ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/CoreModule.h"

namespace qv::http::server3 {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    struct Caps {
        std::size_t total = 0;
        std::size_t perPeer = 0;
    };

    // Bounds for a process that may hold `descriptors` open files: at most a quarter of them, so
    // that the daemon keeps the rest for its databases, files and cloud connections, and at most
    // 512; a peer gets half of the total.
    static Caps capsFor(std::uint64_t descriptors);

    // Without caps, the bounds follow the process's current descriptor limit.
    static std::shared_ptr<ConnectionLimits> create(std::optional<Caps> caps = std::nullopt);
    ~ConnectionLimits();

    // Held by a connection for its life; gives its place back when released.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // A connection that waits for (the rest of) a request may lose its place to a new one.
        void setWaiting(bool waiting);

    private:
        friend class ConnectionLimits;
        Slot(std::shared_ptr<ConnectionLimits> owner, std::uint64_t id);
        std::shared_ptr<ConnectionLimits> m_owner;
        std::uint64_t m_id;
    };

    // A place for a new connection of `peer`, or nothing when none can be made. `end` ends that
    // connection should a newer one take its place later.
    std::unique_ptr<Slot> take(const std::string& peer, std::function<void()> end);
    std::size_t size() const;

    struct Impl;

private:
    explicit ConnectionLimits(std::optional<Caps> caps);
    PImpl<Impl> m_impl;
};

} // namespace qv::http::server3
