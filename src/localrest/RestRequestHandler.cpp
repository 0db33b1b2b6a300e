/*
 * Turns a method and path into a route key, runs the handler found there and fills in what the
 * handler left open. handleRequest sends OPTIONS to options() and a bare /rest to doc(); both
 * build their whole reply themselves. Other requests share one tail, including those without a
 * route, so a 404 gets the same framing, cache and CORS headers as a handler's reply.
 */
#include "localrest/RestRequestHandler.h"

#include "localrest/BaseHandler.h"
#include "utils/Constants.h"

namespace qv::http {

namespace {

constexpr const char* DISPATCH_NOT_FOUND = R"({"errorMessage":"Resource not found or method not supported"})";
constexpr const char* DISPATCH_NO_ORIGIN =
    R"({"errorMessage":"Insufficient information. Origin request header needed."})";
constexpr const char* DISPATCH_ALLOWED_HEADERS = "Authorization,Content-Type";

std::string dispatchFirstHeader(const request& req, const char* name)
{
    const auto values = req.findHeader(name);
    return values.empty() ? std::string() : values.front();
}

// Call this once the content is final, since the length is taken now. The headers are appended, so
// a handler that set its own Content-Length would cause a second one.
void dispatchAddJsonFraming(reply& rep)
{
    rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
    rep.headers.emplace_back(headers::CONTENT_TYPE, header_values::CONTENT_TYPE_JSON_UTF8);
}

// Only the server's own origin gets this far (the request handler refuses the others), so the
// origin is named instead of a wildcard.
void dispatchAddCors(reply& rep, const std::string& origin, const std::string& methods)
{
    rep.headers.emplace_back(headers::ACCESS_CONTROL_ALLOW_METHODS, methods);
    rep.headers.emplace_back(headers::ACCESS_CONTROL_ALLOW_HEADERS, DISPATCH_ALLOWED_HEADERS);
    rep.headers.emplace_back(headers::ACCESS_CONTROL_ALLOW_ORIGIN, origin);
    // The allowed origin varies with the request, so a cache must not reuse the reply for another
    // origin.
    rep.headers.emplace_back("Vary", "Origin");
}

std::string dispatchRouteName(const request& req)
{
    // Needs at least two segments; callers deal with a bare /rest beforehand. "/rest/devices"
    // gives "devices", and "/rest/devices/42" gives "devices/{1}", so one route serves every
    // value.
    return req.pathSegments.size() == 3 ? req.pathSegments[1] + "/{1}" : req.pathSegments[1];
}

} // namespace

struct RestRequestHandler::Impl {
    RouteTable routes;
};

RestRequestHandler::RestRequestHandler() = default;
RestRequestHandler::~RestRequestHandler() = default;

RouteTable& RestRequestHandler::routes()
{
    return m_impl->routes;
}

void RestRequestHandler::handleRequest(request& req, reply& rep) const
{
    const auto& segments = req.pathSegments;
    if (segments.empty() || segments.size() > 3 || segments.front() != "rest")
        return;
    // Handled before the lookup, so a preflight needs no route of its own.
    if (req.method == Methods::OPTIONS) {
        options(req, rep);
        return;
    }
    // Any method other than OPTIONS gets the page here.
    if (segments.size() == 1) {
        doc(req, rep);
        return;
    }
    // Keys look like "GET:devices/{1}". The method is compared exactly, in contrast to the
    // preflight, which ignores case.
    const auto route = m_impl->routes.find(req.method + ":" + dispatchRouteName(req));
    if (route == m_impl->routes.end()) {
        rep.status = reply::not_found;
        rep.content = DISPATCH_NOT_FOUND;
    } else if (route->second.sharedFactory) {
        route->second.sharedFactory()->handleRequest(req, rep);
    } else {
        // Called without a test, so a route without a sharedFactory must have a plainFactory.
        route->second.plainFactory()->handleRequest(req, rep);
    }
    // A handler may leave the status unset: it becomes 204 without content and 200 with it. This
    // must precede the framing, which is skipped for 204 only.
    if (rep.status == reply::none)
        rep.status = rep.content.empty() ? reply::no_content : reply::ok;
    if (rep.status != reply::no_content)
        dispatchAddJsonFraming(rep);
    rep.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
    rep.headers.emplace_back("Pragma", "no-cache");
    rep.headers.emplace_back("Expires", "0");
    if (const auto origin = dispatchFirstHeader(req, headers::ORIGIN); !origin.empty())
        dispatchAddCors(rep, origin, req.method);
}

void RestRequestHandler::options(const request& req, reply& rep) const
{
    const auto origin = dispatchFirstHeader(req, headers::ORIGIN);
    if (origin.empty()) {
        rep.status = reply::bad_request;
        rep.content = DISPATCH_NO_ORIGIN;
        dispatchAddJsonFraming(rep);
        return;
    }
    const auto requested = dispatchFirstHeader(req, headers::ACCESS_CONTROL_REQUEST_METHOD);
    // A preflight that matches nothing also gets 204, but without the CORS headers, and their
    // absence makes the browser withhold the actual request.
    rep.status = reply::no_content;
    std::string allowed;
    bool matched = false;
    if (req.pathSegments.size() == 1) {
        allowed = Methods::GET;
        matched = iequals(requested, Methods::GET);
    } else {
        const auto name = dispatchRouteName(req);
        for (const auto& [key, meta] : m_impl->routes) {
            const auto colon = key.find(':');
            // Compares the part after the colon, so all methods of one name are collected: routes
            // "GET:devices" and "PUT:devices" yield a list of both, whichever was requested.
            if (key.compare(colon + 1, std::string::npos, name) != 0)
                continue;
            const auto method = key.substr(0, colon);
            allowed += (allowed.empty() ? "" : ", ") + method;
            matched = matched || iequals(requested, method);
        }
    }
    if (matched)
        dispatchAddCors(rep, origin, allowed);
}

void RestRequestHandler::doc(const request&, reply& rep) const
{
    std::string page = "<html>\n"
                       "<head><title>REST API documentation</title><style>pre {background-color: #eee}</style></head>\n"
                       "<body>\n";
    for (const auto& [key, meta] : m_impl->routes) {
        const auto colon = key.find(':');
        const auto method = key.substr(0, colon);
        const auto name = key.substr(colon + 1);
        // Only GET can be followed from a browser page; other methods get a fragment link that
        // stays on it.
        const auto link = method == Methods::GET ? "/rest/" + name : "#" + key;
        page += "<h3>" + method + "&nbsp;<a href='" + link + "'>/rest/" + name + "</a></h3>\n";
        // Descriptions and examples are inserted as they are, so a literal "<" in them has to be
        // written as an entity.
        page += "<br><div>" + meta.description + "</div>\n";
        if (!meta.requestBodyExample.empty())
            page += "<br>Request body example:\n<pre>" + meta.requestBodyExample + "</pre>\n";
        page += "<br><hr>\n";
    }
    page += "</body></html>\n";
    rep.status = reply::ok;
    rep.content = std::move(page);
    rep.headers.emplace_back(headers::CONTENT_TYPE, "text/html; charset=utf-8");
    rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
}

} // namespace qv::http
