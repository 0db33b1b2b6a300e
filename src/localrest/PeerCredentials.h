// Who is at the other end of a connection of the local server: the owner of the client's socket as
// the kernel reports it for that one socket (the sock_diag netlink interface, the socket tables
// of /proc/net when that interface is missing), and whether that peer may use the server. Called
// on a listener thread for each accepted connection; answers in microseconds.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace qv::http::server3 {

// What the kernel tells of the client's socket. A socket its program has closed (an orphan in
// FIN-WAIT or TIME-WAIT) still exists but belongs to nobody: the kernel then answers uid 0 and
// inode 0, which must never be read as root.
struct PeerOwner {
    enum class Kind { owned, ownerless, absent };
    Kind kind = Kind::absent;
    uid_t uid = 0; // only for an owned socket

    static PeerOwner of(uid_t uid) { return {Kind::owned, uid}; }
    bool operator==(const PeerOwner&) const = default;
};

// The owner of the socket on this machine whose local end is `peer` and whose remote end is
// `self`; absent when there is no such socket (the client is gone, or it is on another machine).
PeerOwner localPeerOwner(const boost::asio::ip::tcp::endpoint& self, const boost::asio::ip::tcp::endpoint& peer);

// The same from the socket tables of /proc/net, read whole: only where sock_diag is missing.
PeerOwner loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& self, const boost::asio::ip::tcp::endpoint& peer,
                            const std::string& procNetFolder = "/proc/net");

// Whether a connection may be served. A client whose socket is found on this machine is local,
// whatever address it bound: its owner must be known and a permitted user. A client not found is
// served only when neither end is a loopback address (it is on another machine) and every API
// request must carry the session GUID or pass the web-auth hook.
bool admitsPeer(const PeerOwner& owner, const boost::asio::ip::tcp::endpoint& self,
                const boost::asio::ip::tcp::endpoint& peer, bool requestsAuthorised);

// True for an address of this machine's loopback interface, IPv4-mapped ones included.
bool isLoopback(const boost::asio::ip::address& address);

// The daemon's own user, root, and the user named by the WebUIAllowedUser setting.
bool isAllowedLocalUser(uid_t uid);

} // namespace qv::http::server3
