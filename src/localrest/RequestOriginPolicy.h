// Which Host and Origin a request to the local API may carry: a web page in the user's browser
// (a foreign Origin) or a DNS-rebound name (a foreign Host) must not reach /rest/ or /backend/.
// Allowed are the loopback names and addresses, the listen address and the address the client
// connected to, each with the server's port. Immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/Message.h"

namespace qv::http::server3 {

class RequestOriginPolicy {
public:
    RequestOriginPolicy(std::uint16_t port, bool tls, std::string listenAddress);

    // True when the request's Host (when present) and Origin (when present) name this server, and
    // the browser does not say (Sec-Fetch-Site) that another site's page sent it: images, scripts
    // and navigations carry no Origin.
    bool allows(const request& req) const;

    bool isOwnHost(std::string_view host, const request& req) const;
    bool isOwnOrigin(std::string_view origin, const request& req) const;

private:
    bool isOwnName(std::string_view name, const request& req) const;

    std::uint16_t m_port;
    bool m_tls;
    std::string m_listenAddress;
};

} // namespace qv::http::server3
