/*
 * Turns the settings and a stored user name into the hosts, API key and bare user name to use. The
 * configured backend and alias come first, prefixes in the user name may replace them, the host
 * table then supplies the URLs, and raw override settings have the last word. Aliases are looked
 * up without regard to case, through a map whose hash and equality are defined here. Between calls
 * only the fixed key map and a flag that limits the endpoint trace stay in memory.
 */
#include "core/EndpointsManager.h"

#include <array>
#include <atomic>
#include <cctype>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include "core/CoreSettings.h"
#include "core/Log.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"

namespace qv {

namespace {

// Keys without a setting object (like "UserID"): test deployments such as the local emulator are
// reached through them; empty means the build's own hosts and the edition's key.
constexpr const char* KEY_SERVICE_REST_URL = "ServiceRestUrl";
constexpr const char* KEY_SERVICE_API_KEY = "ServiceApiKey";
constexpr const char* KEY_SERVICE_WEB_URL = "ServiceWebUrl";

constexpr std::string_view DEFAULT_ALIAS = "Quovane";
constexpr std::string_view PARTNER_ALIAS = "Tavrelle";

struct BackendHosts {
    std::string_view name;
    std::string_view restUrl;
    std::string_view webUrl;
    std::string_view partnerWebUrl;
};

// Deployment constants of the build: one REST host, one web host and one partner web host per
// backend.
constexpr std::array<BackendHosts, 4> BACKENDS{{
    {"LIVE", "https://rest.quovane.com", "https://app.quovane.com", "https://backup.tavrelle.com"},
    {"DEV", "https://rest-dev.quovane.com", "https://app-dev.quovane.com", "https://backup-dev.tavrelle.com"},
    {"QA", "https://rest-qa.quovane.com", "https://app-qa.quovane.com", "https://backup-qa.tavrelle.com"},
    {"STG", "https://rest-stg.quovane.com", "https://app-stg.quovane.com", "https://backup-stg.tavrelle.com"},
}};

// Shared by all threads; the atomic exchange lets just one call win the right to log.
std::atomic<bool> endpointLogged{false};

// The match is exact, so names must come in the table's upper-case spelling. An unmatched name
// gets the first entry, which therefore has to stay the production one.
const BackendHosts& backendHosts(std::string_view name)
{
    for (const auto& hosts : BACKENDS) {
        if (hosts.name == name)
            return hosts;
    }
    return BACKENDS.front();
}

// "LIVE" unless the text names one of the test backends.
std::string testBackendName(const std::string& text)
{
    // Returns the table's spelling, not the caller's: "qa" gives "QA". Other text, "LIVE"
    // included, gives an empty string, and the caller decides what that means.
    for (const char* name : {"QA", "DEV", "STG"}) {
        if (boost::iequals(text, name))
            return name;
    }
    return {};
}

std::vector<std::string> splitUserName(const std::string& userName)
{
    std::vector<std::string> parts;
    // Compression merges adjacent slashes, so "QA//ann" splits into "QA" and "ann" with no empty
    // part between them.
    boost::split(
        parts, userName, [](char c) { return c == '/'; }, boost::token_compress_on);
    return parts;
}

void applyPrefixes(EndpointsInfo& info, const std::string& storedUserName)
{
    const auto parts = splitUserName(storedUserName);
    const std::string defaultKey = apiKeyForAlias(std::string(DEFAULT_ALIAS));
    // The last part is the user name and is never read as a prefix: "QA/ann" sets the backend to
    // QA and leaves "ann", while a plain "QA" is just a user.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string backend = testBackendName(parts[i]);
        if (!backend.empty()) {
            info.backend = backend;
            continue;
        }
        const std::string key = apiKeyForAlias(parts[i]);
        // An unknown alias resolves to the default key, so that result is ignored and the key
        // chosen from the settings stays.
        if (!boost::iequals(key, defaultKey))
            info.apiKey = key;
    }
    info.userName = parts.empty() ? storedUserName : parts.back();
}

EndpointsInfo buildEndpointsInfo(const std::string& storedUserName)
{
    EndpointsInfo info;
    info.backend = testBackendName(confServiceBackend.get());
    if (info.backend.empty())
        info.backend = "LIVE";
    info.apiKey = apiKeyForAlias(confApiKeyAlias.get());
    if (!storedUserName.empty())
        applyPrefixes(info, storedUserName);

    const BackendHosts& hosts = backendHosts(info.backend);
    info.restUrl = std::string(hosts.restUrl);
    // Test backends verify their peer too; only the production switch can turn it off, and the
    // HTTP client warns whenever it is off.
    info.verifyServer = info.backend != "LIVE" || confSslServerAuthentication.getBool();
    // Compares keys rather than alias text, so the partner host follows whether the alias came
    // from the settings or from a prefix. The key override below is read later and does not affect
    // this choice.
    info.webUrl = info.apiKey == apiKeyForAlias(std::string(PARTNER_ALIAS)) ? std::string(hosts.partnerWebUrl)
                                                                            : std::string(hosts.webUrl);

    const std::string restOverride = svc<SettingsManager>()->get(KEY_SERVICE_REST_URL);
    if (!restOverride.empty())
        info.restUrl = restOverride;
    const std::string webOverride = svc<SettingsManager>()->get(KEY_SERVICE_WEB_URL);
    if (!webOverride.empty())
        info.webUrl = webOverride;
    const std::string keyOverride = svc<SettingsManager>()->get(KEY_SERVICE_API_KEY);
    if (!keyOverride.empty())
        info.apiKey = keyOverride;

    // The name is tested first, so a call without a user does not use up the single trace.
    if (!storedUserName.empty() && !endpointLogged.exchange(true))
        QV_TRACE("REST service endpoint: {}", info.restUrl);
    return info;
}

} // namespace

std::size_t CaseInsensitiveKeyHash::operator()(const std::string& text) const
{
    std::size_t hash = 5381;
    // Must agree with the equality below: keys equal but for case need the same hash, or lookups
    // miss. "a" and "A" both give 5381 * 33 + 65 = 177638. The unsigned char keeps bytes above 127
    // valid for toupper.
    for (unsigned char c : text)
        hash = hash * 33 + std::size_t(std::toupper(c));
    return hash;
}

bool CaseInsensitiveKeyEqual::operator()(const std::string& left, const std::string& right) const
{
    return boost::iequals(left, right);
}

const ApiKeyMap& getApiKeys()
{
    static const ApiKeyMap keys{
        {"Quovane", "6E2B8C41-9D07-4A3F-B5C8-1F4D0A7E9236"},
        {"Tavrelle", "B83D0F56-2A9C-4E71-8D3B-C6A0952F4E18"},
        {"Ostmarrow", "D459A1E3-7B26-4C0F-9E85-30F6B2A8C71D"},
        {"RUVO", "0C7A5E92-F14B-4D68-A2E7-5B90C3D1F874"},
    };
    return keys;
}

std::string apiKeyForAlias(const std::string& alias)
{
    const auto& keys = getApiKeys();
    const auto found = keys.find(alias);
    if (found != keys.end())
        return found->second;
    // Throws if the default alias is ever removed from the map.
    return keys.at(std::string(DEFAULT_ALIAS));
}

EndpointsInfo getEndpointsInfo(const std::string& storedUserName)
{
    return buildEndpointsInfo(storedUserName);
}

} // namespace qv
