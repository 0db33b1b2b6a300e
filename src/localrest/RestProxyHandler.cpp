/*
 * Checks a call against a fixed table, rebuilds it as a client request with the daemon's own
 * credentials, runs it and hands the service's reply back with fresh framing.
 * handleRestProxyRequest strips the prefix, asks isForwardedBackendCall, and only then lets
 * proxyForward touch the network. Refusals and exceptions both end in proxyFailure, which answers
 * with a JSON error message. After a forwarded PUT, the job service whose configuration it
 * addressed is notified.
 */
#include "localrest/RestProxyHandler.h"

#include <string_view>

#include <boost/algorithm/string/join.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "daemon/JobServices.h"
#include "http/Client.h"
#include "localrest/RefusalLog.h"
#include "utils/TextUtil.h"

namespace qv::http::server3 {

namespace {

constexpr std::uint64_t PROXY_MAX_BODY = 64ULL * 1024 * 1024;

struct ProxyCall {
    const char* method;
    // Segments after "backend"; "*" stands for any one segment.
    std::vector<std::string_view> segments;
};

// An entry matches only with the same method and the same number of segments, so a call missing
// here is answered with 403. Order does not matter, as one match is enough.
const ProxyCall PROXY_ALLOWED[] = {
    {"GET", {"account", "usage"}},
    {"GET", {"account", "subscription"}},
    {"GET", {"account", "information"}},
    {"GET", {"client", "upgrades", "*", "*"}},
    {"GET", {"devices"}},
    {"GET", {"devices", "*"}},
    {"GET", {"devices", "events", "restore"}},
    {"GET", {"devices", "deviceconfiguration", "*"}},
    {"PUT", {"devices", "deviceconfiguration", "*"}},
    {"GET", {"devices", "backupconfiguration", "*"}},
    {"PUT", {"devices", "backupconfiguration", "*"}},
    {"GET", {"shares"}},
    {"GET", {"service", "status"}},
};

// Headers of the local exchange that never go to the service.
constexpr std::string_view PROXY_LOCAL_HEADERS[] = {"Host",   "Authorization", "Date",   "date-iso", "Content-Length",
                                                    "Origin", "Referer",       "Cookie", "Connection", "Keep-Alive",
                                                    "Transfer-Encoding"};

// A segment the client chooses names one thing on the service: never a step up or across.
bool proxyIsPlainSegment(const std::string& segment)
{
    // The parser has already decoded the segments, so "%2E%2E" arrives here as ".." and "%2F" as
    // "/".
    return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string::npos;
}

void proxyFailure(reply& rep, reply::status_type status, const std::string& message)
{
    // Starts from an empty reply, so nothing already stored in it mixes with the error.
    rep = reply();
    rep.status = status;
    rep.content = to_formatted_string(nlohmann::json{{"errorMessage", message}});
    rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
    rep.headers.emplace_back(headers::CONTENT_TYPE, header_values::CONTENT_TYPE_JSON_UTF8);
}

void proxyNoteConfigurationChange(const std::string& joined)
{
    const auto deviceId = svc<AccountInfo>()->getDeviceId();
    if (deviceId == 0)
        return;
    // The path was joined from encoded segments, but a decimal id is unchanged by that. For device
    // 42 only "devices/backupconfiguration/42" and "devices/deviceconfiguration/42" lead to a
    // notification; PUTs for other devices do not.
    if (joined == "devices/backupconfiguration/" + std::to_string(deviceId))
        withService<BackupJobService>([](BackupJobService& backup) { backup.setConfigurationChanged(); });
    else if (joined == "devices/deviceconfiguration/" + std::to_string(deviceId))
        withService<RestoreJobService>([](RestoreJobService& restore) { restore.setConfigurationChanged(); });
}

void proxyForward(const request& req, reply& rep, const std::vector<std::string>& segments)
{
    Client client;
    client.setMaxBodyInMemory(PROXY_MAX_BODY);
    client.request.method = req.method;
    client.request.body = req.body;
    for (const auto& h : req.headers) {
        const bool local = std::any_of(std::begin(PROXY_LOCAL_HEADERS), std::end(PROXY_LOCAL_HEADERS),
                                       [&](std::string_view name) { return iequals(h.name, name); });
        if (!local)
            client.request.headers.push_back(h);
    }
    // segments is never empty here, because the handler demands two path segments and removes one.
    // Paths under "service" carry the product code, the others the session.
    const std::string authorization =
        segments.front() == "service" ? svc<ClientInfo>()->getProductCode() : rest::getSession(false).str();
    // Set after the copy loop, which has dropped the caller's own Authorization and date headers.
    client.request.insertOrUpdateHeader({headers::AUTHORIZATION, authorization});
    client.request.insertOrUpdateHeader({headers::DATE_ISO, rest::getDateIso()});
    client.request.insertOrUpdateHeader({headers::DATE, rest::getHttpDate()});
    std::vector<std::string> encoded;
    // Each segment is encoded by itself, undoing the parser's decoding: the slashes added by the
    // join stay separators, and one inside a segment cannot become another.
    for (const auto& segment : segments)
        encoded.push_back(urlEncode(segment));
    const auto joined = boost::join(encoded, "/");
    // Rebuilt from the decoded parameters, so a name sent twice goes out once, with its last
    // value.
    const auto query = req.params.toString();
    client.request.uri = rest::getEndpoint() + "/" + joined + (query.empty() ? "" : "?" + query);
    client.attempts = 1;
    client.execute();
    rep = std::move(client.reply);
    // These describe the connection to the service. The old Content-Length has to go before the
    // new one is added, or the reply would carry two.
    for (const char* name : {"transfer-encoding", "Connection", "Keep-Alive", "Host", "Content-Length"})
        rep.removeHeader(name);
    rep.headers.emplace_back(headers::CONTENT_LENGTH, std::to_string(rep.content.size()));
    if (req.method == Methods::PUT)
        proxyNoteConfigurationChange(joined);
}

// A web page can send requests without end.
RefusalLog& proxyRefusals()
{
    // One instance serves all listener threads, so refusals are counted across connections.
    static RefusalLog log;
    return log;
}

} // namespace

bool isForwardedBackendCall(const std::string& method, const std::vector<std::string>& segments)
{
    for (const auto& call : PROXY_ALLOWED) {
        // Equal sizes are checked first, which keeps call.segments[i] in range below.
        if (method != call.method || segments.size() != call.segments.size())
            continue;
        bool matches = true;
        // "GET devices/42" matches through the wildcard, "GET devices/.." fails the plain segment
        // test, and "PUT devices/42" has no entry.
        for (std::size_t i = 0; i < segments.size() && matches; ++i)
            matches = call.segments[i] == "*" ? proxyIsPlainSegment(segments[i]) : segments[i] == call.segments[i];
        if (matches)
            return true;
    }
    return false;
}

void handleRestProxyRequest(request& req, reply& rep)
{
    const auto& all = req.pathSegments;
    // The size test comes first because front() needs a segment. Returning here leaves the reply
    // untouched.
    if (all.size() < 2 || (all.front() != "backend" && all.front() != "rest"))
        return;
    const std::vector<std::string> segments(all.begin() + 1, all.end());
    if (!isForwardedBackendCall(req.method, segments)) {
        proxyRefusals().warn([&](std::uint64_t unlogged) {
            return fmt::format("Refused {} through the backend proxy{}", req.method, refusalsLeftOut(unlogged));
        });
        proxyFailure(rep, reply::forbidden, "Not allowed through the backend proxy");
        return;
    }
    try {
        proxyForward(req, rep, segments);
    } catch (const std::exception& e) {
        // A std::exception from building or running the call becomes a 502 with its text.
        proxyFailure(rep, reply::bad_gateway, e.what());
    }
}

} // namespace qv::http::server3
