/*
 * Tells requests meant for this server from those a foreign web page sends, by their Host, Origin
 * and Sec-Fetch-Site headers. allows goes through the headers and refuses at the first one that
 * does not fit; a header that is missing refuses nothing. isOwnOrigin strips the scheme and leaves
 * the rest to isOwnHost, which splits name and port and checks both.
 */
#include "localrest/RequestOriginPolicy.h"

#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "localrest/PeerCredentials.h"
#include "utils/Constants.h"

namespace qv::http::server3 {

namespace {

struct originHostPort {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing for a malformed text.
std::optional<originHostPort> originSplitHost(std::string_view text)
{
    originHostPort result;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // "[::1]:8080" gives the name "::1" and the port text "8080".
        result.name = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::nullopt;
        portText = rest.empty() ? rest : rest.substr(1);
    } else {
        // An IPv6 address without brackets does not pass: "::1" has an empty name, and "fe80::1"
        // leaves ":1", which is not a number.
        const auto colon = text.find(':');
        result.name = text.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = text.substr(colon + 1);
    }
    if (result.name.empty())
        return std::nullopt;
    // "name:" counts as having no port. A port above 65535 does not fit the type and makes the
    // text malformed.
    if (!portText.empty()) {
        std::uint16_t port = 0;
        const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || ptr != portText.data() + portText.size())
            return std::nullopt;
        result.port = port;
    }
    return result;
}

} // namespace

RequestOriginPolicy::RequestOriginPolicy(std::uint16_t port, bool tls, std::string listenAddress)
    : m_port(port), m_tls(tls), m_listenAddress(std::move(listenAddress))
{
}

bool RequestOriginPolicy::allows(const request& req) const
{
    for (const auto& h : req.headers) {
        if (iequals(h.name, "Host") && !isOwnHost(h.value, req))
            return false;
        if (iequals(h.name, headers::ORIGIN) && !isOwnOrigin(h.value, req))
            return false;
        // The values "same-origin" and "none" pass; "same-site" does not, as it also covers pages
        // from another port of the same host.
        if (iequals(h.name, "Sec-Fetch-Site") && (iequals(h.value, "cross-site") || iequals(h.value, "same-site")))
            return false;
    }
    return true;
}

bool RequestOriginPolicy::isOwnName(std::string_view name, const request& req) const
{
    if (iequals(name, "localhost"))
        return true;
    if (name == m_listenAddress || name == req.localAddress)
        return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(name), error);
    return !error && isLoopback(address);
}

bool RequestOriginPolicy::isOwnHost(std::string_view host, const request& req) const
{
    const auto split = originSplitHost(host);
    if (!split || !isOwnName(split->name, req))
        return false;
    // A missing port stands for the scheme's default: plain "localhost" over TLS means 443 and
    // matches only a server on that port.
    return split->port.value_or(m_tls ? 443 : 80) == m_port;
}

bool RequestOriginPolicy::isOwnOrigin(std::string_view origin, const request& req) const
{
    const std::string_view scheme = m_tls ? "https://" : "http://";
    // Also refuses the origin "null", which browsers send for pages without an origin of their
    // own.
    if (!origin.starts_with(scheme))
        return false;
    return isOwnHost(origin.substr(scheme.size()), req);
}

} // namespace qv::http::server3
