// The request chain of the local server: the origin check and the web-auth hook for API requests
// and the log downloads, then the /rest/ dispatcher, the /backend/ proxy and the web-interface
// files; a request that no handler answers gets 400. One per server, built
// before the listener threads start and only read afterwards; handle_request runs in parallel on
// listener threads, or on the server's blocking-work threads for requests that mayBlock.
#pragma once

#include <cstdint>
#include <string>

#include "core/CoreModule.h"
#include "http/Message.h"
#include "localrest/FileRequestHandler.h"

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

    // With `streamed`, a large web file is left for the caller to write from the file.
    void handle_request(request& req, reply& rep, StreamedBody* streamed = nullptr) const;

    // True when answering the request may wait on the network, another program or a long disk
    // job (the backend proxy, the web-auth hook, web files fetched from the service, the
    // diagnostics archive, one-time transfers): such requests run off the listener threads.
    bool mayBlock(const request& req) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv::http::server3
