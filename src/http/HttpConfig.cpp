/*
 * Gives the HTTP code its settings and a narrow way to the scheduler, the watchdog, lifecycle
 * events and process exit. A setting is looked up first in an override map, which set and clear
 * change, then in the settings service, and last in a fallback that the getter supplies. Results
 * are not cached here, so a changed override shows at the next call. Setting lookups swallow
 * exceptions from the service, while calls such as scheduleAfter let them through to the caller.
 */
#include "http/HttpConfig.h"

#include "core/CoreSettings.h"
#include "core/DeviceFacts.h"
#include "core/Lifecycle.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "utils/Time.h"

#include <map>
#include <mutex>

#include <boost/algorithm/string.hpp>
#include <fmt/format.h>

namespace qv::http::config {

namespace {

// Function-local statics are built at first use, so set works even while static objects of other
// files are still being constructed.
std::mutex& overridesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::string, std::less<>>& overrides()
{
    static std::map<std::string, std::string, std::less<>> map;
    return map;
}

// Returns a copy made under the lock, so a concurrent set or clear can't invalidate it, and the
// lock is free again before the settings service is asked.
std::optional<std::string> overridden(const std::string& key)
{
    std::lock_guard lock(overridesMutex());
    const auto it = overrides().find(key);
    return it == overrides().end() ? std::nullopt : std::optional(it->second);
}

std::optional<bool> asBool(std::string text)
{
    boost::algorithm::to_lower(text);
    boost::algorithm::trim(text);
    if (text == "yes" || text == "true" || text == "1" || text == "on")
        return true;
    if (text == "no" || text == "false" || text == "0" || text == "off")
        return false;
    return std::nullopt;
}

// A catalogue setting; before the settings service has its run arguments (early start-up,
// library tests) the fallback answers.
std::string text(const Setting& setting, const std::string& fallback)
{
    // An override wins here even when it is empty, unlike in keyText, where an empty value means
    // the fallback.
    if (auto value = overridden(setting.key))
        return *value;
    try {
        return setting.get();
    } catch (const std::exception&) {
        return fallback;
    }
}

bool flag(const Setting& setting, bool fallback)
{
    // Text that asBool doesn't know, such as maybe, gives the fallback as well.
    return asBool(text(setting, fallback ? "yes" : "no")).value_or(fallback);
}

// A key that the catalogue does not define yet: read through the settings service by name.
std::string keyText(const std::string& key, const std::string& fallback)
{
    if (auto value = overridden(key))
        return value->empty() ? fallback : *value;
    try {
        const auto value = svc<SettingsManager>()->get(key);
        return value.empty() ? fallback : value;
    } catch (const std::exception&) {
        return fallback;
    }
}

bool keyFlag(const std::string& key, bool fallback)
{
    return asBool(keyText(key, fallback ? "yes" : "no")).value_or(fallback);
}

} // namespace

void set(const std::string& key, const std::string& value)
{
    std::lock_guard lock(overridesMutex());
    overrides()[key] = value;
}

void clear(const std::string& key)
{
    std::lock_guard lock(overridesMutex());
    overrides().erase(key);
}

int socketTimeoutSeconds()
{
    try {
        // Numbers out of range are clamped, 0 to 1 and 1000 to 300, while text that stoi can't
        // read gives 30.
        return std::clamp(std::stoi(text(confSocketTimeout, "30")), 1, 300);
    } catch (const std::exception&) {
        return 30;
    }
}

std::string httpProxy()
{
    return text(confHttpProxy, "");
}

bool internalDns()
{
    return flag(confInternalDns, false);
}

bool netLog()
{
    // Anything but a clear no counts as on: unknown text gives nullopt, which differs from
    // optional(false). Going through flag would turn such text into the fallback instead.
    const bool configured = asBool(text(confNetLog, "no")) != std::optional(false);
    return configured || logs::isClientTemporaryNetlog || logs::isServiceTemporaryNetlog;
}

std::string envTag()
{
    return text(confEnvTag, "");
}

std::string caFile()
{
    return keyText(SSL_CA_FILE, "");
}

bool keyLogAllowed()
{
    return keyFlag(SSL_KEY_LOG, false);
}

bool fallbackDnsEnabled()
{
    return keyFlag(FALLBACK_DNS, true);
}

std::vector<std::string> fallbackDnsServers()
{
    std::vector<std::string> servers;
    const auto list = keyText(FALLBACK_DNS_SERVERS, "1.1.1.1;1.0.0.1;8.8.8.8;8.8.4.4");
    boost::split(servers, list, boost::is_any_of(";"), boost::token_compress_on);
    std::erase_if(servers, [](std::string& s) {
        boost::trim(s);
        return s.empty();
    });
    return servers;
}

bool verifyServer()
{
    return flag(confSslServerAuthentication, true);
}

bool useOsCaCerts()
{
    return flag(confSslUseOsCaCerts, false);
}

bool useBuiltinCaCerts()
{
    return flag(confSslUseBuiltinCaCerts, true);
}

std::string versionExt()
{
    return keyText("versionExt", "0.1.0");
}

std::optional<OsFacts> osInfo()
{
    const auto facts = platform::getOsInfo();
    if (!facts)
        return std::nullopt;
    return OsFacts{facts->name, facts->vendorVersion, facts->architecture};
}

std::optional<std::string> hook(const std::string& name)
{
    // A hook that isn't set and a lookup that throws look the same to the caller: both give
    // nullopt.
    try {
        if (const auto path = svc<SettingsManager>()->getHook(name))
            return path->string();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void scheduleAfter(std::chrono::microseconds delay, std::function<void()> task)
{
    svc<Scheduler>()->schedule(ShTask(std::move(task)).timeout(delay));
}

void watchdogSuspend()
{
    svc<WatchDog>()->suspendThread();
}

void watchdogUpdate(const std::string& text)
{
    svc<WatchDog>()->updateThread(text);
}

void lifecycleSuccess(const std::string& event, const std::string& message)
{
    lifecycleEventSuccess(event, message);
}

void lifecycleError(const std::string& event, const std::string& message, const std::string& code)
{
    lifecycleEventError(event, message, code);
}

std::int64_t nowSeconds()
{
    return util::nowUTC();
}

std::string threadIdHex()
{
    return fmt::format("{:x}", std::uint64_t(platform::getThreadIdHex()));
}

void exitProcess(int code)
{
    util::exit(util::exitCode(code));
}

} // namespace qv::http::config
