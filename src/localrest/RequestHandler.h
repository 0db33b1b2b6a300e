// The request chain of the local server: the origin check and the web-auth hook for API requests
// and the log downloads, then the /rest/ dispatcher, the /backend/ proxy and the web-interface
// files; a request that no handler answers gets 400. One per server, built
// before the listener threads start and only read afterwards; handle_request runs on listener
// threads in parallel and blocks while a hook program runs.
#pragma once

#include <cstdint>
#include <string>

#include "core/CoreModule.h"
#include "http/Message.h"

namespace qv::http::server3 {

struct ServerIdentity {
    std::uint16_t port = 0;
    bool tls = false;
    std::string listenAddress;
};

class request_handler {
public:
    explicit request_handler(ServerIdentity identity);
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;
    ~request_handler();

    // True when a web-auth hook program was found at construction.
    bool hasAuthHook() const;

    void handle_request(request& req, reply& rep) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::http::server3
