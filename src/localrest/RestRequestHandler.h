// The /rest/ dispatcher of the local server: looks a route up by method and name, runs a fresh
// handler for the request, completes the reply (status, JSON, cache and CORS headers), answers CORS
// preflights and serves the documentation page at /rest. The route table is filled while the
// server is built and only read afterwards, so parallel requests need no lock here.
#pragma once

#include "core/CoreModule.h"
#include "http/Message.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class RestRequestHandler {
public:
    RestRequestHandler();
    RestRequestHandler(const RestRequestHandler&) = delete;
    RestRequestHandler& operator=(const RestRequestHandler&) = delete;
    ~RestRequestHandler();

    RouteTable& routes();

    // Declines (status left at 0) unless the target is /rest with at most two more segments.
    void handleRequest(request& req, reply& rep) const;
    void options(const request& req, reply& rep) const;
    void doc(const request& req, reply& rep) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

void contributeEventRestRequestHandlers(RouteTable& routes);
void contributeCommonRestRequestHandlers(RouteTable& routes);
// The command routes, in their own files: called by the two above.
void contributeEventCommandRoutes(RouteTable& routes);
void contributeCommonCommandRoutes(RouteTable& routes);

} // namespace qv::http
