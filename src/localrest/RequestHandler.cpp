#include "localrest/RequestHandler.h"

#include <optional>

#include "core/Log.h"
#include "core/Processes.h"
#include "core/SettingsManager.h"
#include "localrest/AuthRequestHandler.h"
#include "localrest/RequestOriginPolicy.h"
#include "localrest/RestRequestHandler.h"
#include "utils/PathUtil.h"

namespace qv::http::server3 {

namespace {

constexpr const char* CHAIN_FORBIDDEN = R"({"errorMessage":"Request origin not allowed"})";

bool chainIsApiRequest(const request& req)
{
    return !req.pathSegments.empty() && (req.pathSegments.front() == "rest" || req.pathSegments.front() == "backend");
}

} // namespace

struct request_handler::Impl {
    explicit Impl(const ServerIdentity& identity) : origins(identity.port, identity.tls, identity.listenAddress) {}

    RequestOriginPolicy origins;
    std::optional<AuthRequestHandler> authHook;
    RestRequestHandler rest;
};

request_handler::request_handler(ServerIdentity identity) : m_impl(identity)
{
    if (const auto hook = svc<SettingsManager>()->getHook("webauth")) {
        QV_INFO("Local REST requests are authorised by {}", *hook);
        m_impl->authHook.emplace(*hook);
    }
    contributeEventRestRequestHandlers(m_impl->rest.routes());
    contributeCommonRestRequestHandlers(m_impl->rest.routes());
}

request_handler::~request_handler() = default;

bool request_handler::hasAuthHook() const
{
    return m_impl->authHook.has_value();
}

void request_handler::handle_request(request& req, reply& rep) const
{
    rep.status = reply::none;
    if (chainIsApiRequest(req) && !m_impl->origins.allows(req)) {
        QV_WARNING("Refused {} {} from {}: foreign Host or Origin", req.method, platform::urlWithoutQuery(req.uri),
                   req.remoteAddress);
        rep.status = reply::forbidden;
        rep.content = CHAIN_FORBIDDEN;
        rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
        rep.headers.emplace_back(headers::CONTENT_TYPE, header_values::CONTENT_TYPE_JSON_UTF8);
        return;
    }
    if (m_impl->authHook && !req.pathSegments.empty() && req.pathSegments.front() == "rest")
        m_impl->authHook->handleRequest(req, rep);
    if (rep.status == reply::none)
        m_impl->rest.handleRequest(req, rep);
    if (rep.status == reply::none)
        rep = reply::stock_reply(reply::bad_request);
}

} // namespace qv::http::server3
