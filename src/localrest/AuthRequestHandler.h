// The web-auth hook: a program of the platform the daemon runs on ("webauth" among the daemon's
// hooks) that decides whether a local REST request, a log download or a diagnostics download is
// allowed. Run with a CGI-style environment on the listener thread that handles the request,
// which it blocks until the program ends or its time limit passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "http/Message.h"

namespace qv::http::server3 {

class AuthRequestHandler {
public:
    static constexpr std::chrono::seconds timeLimit{10};

    explicit AuthRequestHandler(boost::filesystem::path hook);

    // Leaves the reply untouched when the hook exits 0; otherwise 401 "NAS auth".
    void handleRequest(const request& req, reply& rep) const;

    // The hook's environment for this request: the daemon's own, the request headers as HTTP_*
    // variables (never HTTP_PROXY) and the CGI variables.
    static std::vector<std::string> environmentFor(const request& req);

private:
    boost::filesystem::path m_hook;
};

} // namespace qv::http::server3
