/*
 * Decides on a request by running an external program and turning its exit code into either no
 * change or a 401 reply. handleRequest passes environmentFor's result to the hook and waits for
 * it. That environment is built in layers, in which a later write replaces an earlier one:
 * inherited variables, then request headers, then the CGI values taken from the request itself.
 */
#include "localrest/AuthRequestHandler.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/Processes.h"
#include "utils/Constants.h"

extern char** environ;

namespace qv::http::server3 {

namespace {

// A Proxy request header would become HTTP_PROXY, which programs read as their proxy setting.
constexpr const char* HOOK_PROXY_VARIABLE = "HTTP_PROXY";

// Maps "X-Real-Ip" to "HTTP_X_REAL_IP". The lambda takes unsigned char because std::toupper is
// undefined for negative values, which bytes above 127 could give.
std::string hookVariableName(const std::string& header)
{
    std::string name = "HTTP_" + header;
    std::replace(name.begin(), name.end(), '-', '_');
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

// Returns the first Host header's value as sent, including a port if there is one, or an empty
// string without such a header.
std::string hookHost(const request& req)
{
    for (const auto& h : req.headers)
        if (iequals(h.name, "Host"))
            return h.value;
    return {};
}

} // namespace

AuthRequestHandler::AuthRequestHandler(boost::filesystem::path hook) : m_hook(std::move(hook)) {}

std::vector<std::string> AuthRequestHandler::environmentFor(const request& req)
{
    // Ordered by name so that a later header of the same name replaces the earlier one.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        // Splits at the first '=', so a value may itself contain '='; entries without one are
        // dropped.
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables.insert_or_assign(text.substr(0, equals), text.substr(equals + 1));
    }
    for (const auto& h : req.headers)
        variables.insert_or_assign(hookVariableName(h.name), h.value);
    // Must follow the header loop: it removes the variable whether it came from a header or from
    // the daemon's own environment.
    variables.erase(HOOK_PROXY_VARIABLE);
    const std::string host = hookHost(req);
    // Written last so that inherited variables of the same names cannot stand in for the request's
    // real values.
    variables.insert_or_assign("REQUEST_METHOD", req.method);
    variables.insert_or_assign("REQUEST_PATH", req.path);
    variables.insert_or_assign("REQUEST_ANCHOR", req.anchor);
    variables.insert_or_assign("QUERY_STRING", req.params.toString());
    variables.insert_or_assign("REMOTE_ADDR", req.remoteAddress);
    variables.insert_or_assign("REMOTE_HOST", req.remoteAddress);
    variables.insert_or_assign("REMOTE_PORT", std::to_string(req.remotePort));
    variables.insert_or_assign("SERVER_ADDR", req.localAddress);
    variables.insert_or_assign("SERVER_NAME", host.empty() ? req.localAddress : host);
    variables.insert_or_assign("SERVER_PORT", std::to_string(req.localPort));
    variables.insert_or_assign("SERVER_PROTOCOL", "HTTP/1.1");
    std::vector<std::string> environment;
    environment.reserve(variables.size());
    for (const auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    return environment;
}

void AuthRequestHandler::handleRequest(const request& req, reply& rep) const
{
    const auto status = platform::runHookWithEnvironment(
        m_hook, environmentFor(req), std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit));
    // An empty status is refused just like a nonzero exit code, so access needs a hook that ran
    // and returned 0.
    if (status && *status == 0)
        return;
    rep.status = reply::unauthorized;
    rep.headers.emplace_back(headers::WWW_AUTHENTICATE, "NAS auth");
    rep.headers.emplace_back(headers::CONTENT_LENGTH, "0");
}

} // namespace qv::http::server3
