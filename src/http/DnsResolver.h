// The built-in DNS client: asks the configured recursive resolvers over UDP for a host's IPv4
// addresses when the system resolver is broken or not to be used. Callable from any thread;
// blocks its caller for at most about one second per configured server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qv {

// The addresses of `host`, each with the port `service` names (0 when it is not a number). Failures
// set `error` and give an empty list; nothing is thrown. The I/O context is not used: every call
// runs its own loop.
boost::asio::ip::tcp::resolver::results_type resolve(boost::asio::io_context& unused, const std::string& host,
                                                     const std::string& service,
                                                     boost::system::error_code& error);

namespace dns {
// The query datagram for `host` with the given identifier; nothing for a name that DNS cannot
// carry (an empty label, a label over 63 bytes, more than 255 bytes in all).
std::optional<std::string> buildQuery(const std::string& host, std::uint16_t id);
} // namespace dns

} // namespace qv
