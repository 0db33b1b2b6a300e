#include "http/HttpConfig.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/algorithm/string.hpp>
#include <sys/utsname.h>
#include <unistd.h>

namespace qv::http::config {

namespace {

std::mutex& valuesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::string, std::less<>>& values()
{
    static std::map<std::string, std::string, std::less<>> map;
    return map;
}

std::string value(const std::string& key, const std::string& fallback)
{
    std::lock_guard lock(valuesMutex());
    const auto it = values().find(key);
    return it == values().end() || it->second.empty() ? fallback : it->second;
}

bool boolValue(const std::string& key, bool fallback)
{
    const auto text = boost::algorithm::to_lower_copy(value(key, fallback ? "yes" : "no"));
    return text == "yes" || text == "true" || text == "1" || text == "on";
}

std::string environment(const char* name)
{
    const char* text = std::getenv(name);
    return text ? text : "";
}

} // namespace

void set(const std::string& key, const std::string& text)
{
    std::lock_guard lock(valuesMutex());
    values()[key] = text;
}

void clear(const std::string& key)
{
    std::lock_guard lock(valuesMutex());
    values().erase(key);
}

int socketTimeoutSeconds()
{
    try {
        return std::clamp(std::stoi(value("SocketTimeout", "30")), 1, 300);
    } catch (const std::exception&) {
        return 30;
    }
}

std::string httpProxy()
{
    static const std::string fromEnvironment = environment("http_proxy");
    return value("HttpProxy", fromEnvironment);
}

bool internalDns()
{
    return boolValue("InternalDns", false);
}

bool netLog()
{
    const auto text = boost::algorithm::to_lower_copy(value("NetLog", "no"));
    return !(text == "no" || text == "false" || text == "0" || text == "off");
}

std::string envTag()
{
    return value("EnvTag", "");
}

std::string caFile()
{
    return value(SSL_CA_FILE, "");
}

bool keyLogAllowed()
{
    return boolValue(SSL_KEY_LOG, false);
}

bool fallbackDnsEnabled()
{
    return boolValue(FALLBACK_DNS, true);
}

std::vector<std::string> fallbackDnsServers()
{
    std::vector<std::string> servers;
    const auto text = value(FALLBACK_DNS_SERVERS, "1.1.1.1;1.0.0.1;8.8.8.8;8.8.4.4");
    boost::split(servers, text, boost::is_any_of(";"), boost::token_compress_on);
    std::erase_if(servers, [](std::string& s) {
        boost::trim(s);
        return s.empty();
    });
    return servers;
}

bool verifyServer()
{
    return boolValue("SslServerAuthentication", true);
}

bool useOsCaCerts()
{
    return boolValue("SslUseOsCaCerts", false);
}

bool useBuiltinCaCerts()
{
    return boolValue("SslUseBuiltinCaCerts", true);
}

std::string versionExt()
{
    return value("versionExt", "0.1.0");
}

std::optional<OsFacts> osInfo()
{
    static const std::optional<OsFacts> facts = []() -> std::optional<OsFacts> {
        utsname names{};
        if (uname(&names) != 0)
            return std::nullopt;
        return OsFacts{names.sysname, names.release, names.machine};
    }();
    return facts;
}

std::optional<std::string> hook(const std::string& name)
{
    const auto dir = value("HookDir", "");
    if (dir.empty())
        return std::nullopt;
    const auto path = dir + "/" + name;
    return access(path.c_str(), X_OK) == 0 ? std::optional(path) : std::nullopt;
}

void scheduleAfter(std::chrono::microseconds delay, std::function<void()> task)
{
    std::thread([delay, task = std::move(task)] {
        std::this_thread::sleep_for(delay);
        task();
    }).detach();
}

void watchdogSuspend() {}

void watchdogUpdate(const std::string&) {}

void lifecycleSuccess(const std::string&, const std::string&) {}

void lifecycleError(const std::string&, const std::string&, const std::string&) {}

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string threadIdHex()
{
    std::ostringstream os;
    os << std::hex << std::this_thread::get_id();
    return os.str();
}

void exitProcess(int code)
{
    std::exit(code);
}

} // namespace qv::http::config
