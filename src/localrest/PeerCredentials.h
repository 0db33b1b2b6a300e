// Who is at the other end of a loopback connection of the local server: the owner of the client's
// socket as the kernel's socket tables (/proc/net/tcp and tcp6) list it, and whether that user may
// use the server. Called on a listener thread for each accepted connection; reads small files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace qv::http::server3 {

// The uid of the socket whose local end is `peer` and whose remote end is `self`; nothing when the
// tables hold no such socket (the client is gone, or it is on another machine).
std::optional<uid_t> loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& self,
                                       const boost::asio::ip::tcp::endpoint& peer,
                                       const std::string& procNetFolder = "/proc/net");

// True for an address of this machine's loopback interface, IPv4-mapped ones included.
bool isLoopback(const boost::asio::ip::address& address);

// The daemon's own user, root, and the user named by the WebUIAllowedUser setting.
bool isAllowedLocalUser(uid_t uid);

} // namespace qv::http::server3
