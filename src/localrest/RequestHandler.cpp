/*
 * Passes each request along a fixed chain of handlers, where rep.status is the baton: it starts as
 * none, and a step runs only while no earlier one has set it. The constructor finds the optional
 * web-auth hook and fills the route table; later calls go through const methods. mayBlock predicts
 * from the path and method alone whether the chain could wait, so it has to be kept in step with
 * handle_request.
 */
#include "localrest/RequestHandler.h"

#include <optional>

#include "core/Log.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "localrest/AuthRequestHandler.h"
#include "localrest/FileRequestHandler.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/RefusalLog.h"
#include "localrest/RestProxyHandler.h"
#include "localrest/RequestOriginPolicy.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UserRoutes.h"
#include "utils/PathUtil.h"

namespace qv::http::server3 {

namespace {

constexpr const char* CHAIN_FORBIDDEN = R"({"errorMessage":"Request origin not allowed"})";

bool chainIsApiRequest(const request& req)
{
    return !req.pathSegments.empty() && (req.pathSegments.front() == "rest" || req.pathSegments.front() == "backend");
}

// The downloads of the daemon's log and diagnostics are guarded like the API, before anything is
// read or built.
bool chainIsGuardedDownload(const request& req)
{
    return req.pathSegments.size() == 1 && (req.pathSegments.front() == "log" || req.pathSegments.front() == "diagnostics.zip");
}

// With WebUIUseAuthorization on, the proxy and the downloads want the session GUID as the /rest/
// routes do.
bool chainSessionAuthorized(const request& req)
{
    if (!confWebUIUseAuthorization.getBool())
        return true;
    // Only the first Authorization header counts, and letter case is ignored. A request without
    // the header is not authorised.
    const auto values = req.findHeader(headers::AUTHORIZATION);
    return !values.empty() && iequals(values.front(), webUISessionGuid);
}

// A web page can send requests without end.
RefusalLog& chainForeignRefusals()
{
    // One instance for the whole process, so all foreign refusals share a single interval and
    // count, whichever handler met them.
    static RefusalLog log;
    return log;
}

} // namespace

struct request_handler::Impl {
    explicit Impl(const ServerIdentity& identity) : origins(identity.port, identity.tls, identity.listenAddress) {}

    RequestOriginPolicy origins;
    // Empty when no hook was found; hasAuthHook, mayBlock and the chain all go by this.
    std::optional<AuthRequestHandler> authHook;
    RestRequestHandler rest;
    FileRequestHandler files{confWebUIWWWRoot.get()};
};

request_handler::request_handler(ServerIdentity identity) : m_impl(identity)
{
    if (const auto hook = svc<SettingsManager>()->getHook("webauth")) {
        QV_INFO("Local REST requests are authorised by {}", *hook);
        m_impl->authHook.emplace(*hook);
    }
    // Routes are added only here, before requests arrive, because the dispatcher is then used by
    // several threads at once.
    contributeEventRestRequestHandlers(m_impl->rest.routes());
    contributeCommonRestRequestHandlers(m_impl->rest.routes());
    contributeUserRequestHandlers(m_impl->rest.routes());
}

request_handler::~request_handler() = default;

bool request_handler::hasAuthHook() const
{
    return m_impl->authHook.has_value();
}

bool request_handler::mayBlock(const request& req) const
{
    const auto& segments = req.pathSegments;
    // The bare "/" is a web file, so it can wait only when the files come through the proxy.
    if (segments.empty())
        return m_impl->files.mode() == FileRequestHandler::PROXY;
    const auto& first = segments.front();
    // The count includes "rest" itself: /rest/a/b/c has four segments and is reported as blocking,
    // /rest/a/b is not.
    if (first == "backend" || (first == "rest" && segments.size() >= 4))
        return true;
    const bool guarded = chainIsApiRequest(req) || chainIsGuardedDownload(req);
    // The hook runs for each guarded request that passes the origin check, so with a hook even a
    // quick route may wait.
    if (guarded && m_impl->authHook)
        return true;
    // Of the shorter /rest/ paths, only POST to /rest/backup and /rest/restore are long jobs.
    // Returning here keeps the others from reaching the file mode test below.
    if (first == "rest")
        return segments.size() == 2 && req.method == Methods::POST &&
               (segments[1] == "backup" || segments[1] == "restore");
    return first == "diagnostics.zip" || m_impl->files.mode() == FileRequestHandler::PROXY;
}

void request_handler::handle_request(request& req, reply& rep, StreamedBody* streamed) const
{
    rep.status = reply::none;
    const bool guarded = chainIsApiRequest(req) || chainIsGuardedDownload(req);
    // Comes first, so that a foreign page's request neither starts the hook nor reaches a route
    // that acts.
    if (guarded && !m_impl->origins.allows(req)) {
        chainForeignRefusals().warn([&](std::uint64_t unlogged) {
            return fmt::format("Refused {} {} from {}: foreign Host, Origin or site{}", req.method,
                               platform::urlWithoutQuery(req.uri), req.remoteAddress, refusalsLeftOut(unlogged));
        });
        rep.status = reply::forbidden;
        rep.content = CHAIN_FORBIDDEN;
        rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
        rep.headers.emplace_back(headers::CONTENT_TYPE, header_values::CONTENT_TYPE_JSON_UTF8);
        return;
    }
    // A hook that leaves the status at none lets the request continue; any other status is the
    // final answer.
    if (m_impl->authHook && guarded)
        m_impl->authHook->handleRequest(req, rep);
    if (rep.status == reply::none)
        m_impl->rest.handleRequest(req, rep);
    // Placed after the dispatcher, so it covers guarded requests that no route answered, and
    // before the proxy and file steps, so those do not run without the session GUID when
    // authorization is on.
    if (rep.status == reply::none && guarded && !chainSessionAuthorized(req)) {
        rep = reply::stock_reply(reply::unauthorized);
        rep.headers.emplace_back(headers::WWW_AUTHENTICATE, "session GUID");
        return;
    }
    if (rep.status == reply::none)
        handleRestProxyRequest(req, rep);
    if (rep.status == reply::none)
        m_impl->files.handleRequest(req, rep, streamed);
    if (rep.status == reply::none)
        rep = reply::stock_reply(reply::bad_request);
}

} // namespace qv::http::server3
