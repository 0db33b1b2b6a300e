// What the HTTP client reads from the rest of the daemon: its settings, the user-agent facts, the
// scheduler, the watchdog, the lifecycle signals, hook programs and process exit. Every function
// may be called from any thread; none blocks except `scheduleAfter`'s caller-provided work later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::http::config {

// Setting keys read by the client that are not in the core catalogue.
inline constexpr const char* SSL_CA_FILE = "SslCaFile";
inline constexpr const char* SSL_KEY_LOG = "SslKeyLog";
inline constexpr const char* FALLBACK_DNS = "FallbackDns";
inline constexpr const char* FALLBACK_DNS_SERVERS = "FallbackDnsServers";

int socketTimeoutSeconds();
std::string httpProxy();
bool internalDns();
bool netLog();
std::string envTag();
std::string caFile();
bool keyLogAllowed();
bool fallbackDnsEnabled();
// "address" or "address:port" texts, tried in order.
std::vector<std::string> fallbackDnsServers();
bool verifyServer();
bool useOsCaCerts();
bool useBuiltinCaCerts();

struct OsFacts {
    std::string name;
    std::string version;
    std::string arch;
};
std::string versionExt();
std::optional<OsFacts> osInfo();

std::optional<std::string> hook(const std::string& name);
void scheduleAfter(std::chrono::microseconds delay, std::function<void()> task);
void watchdogSuspend();
void watchdogUpdate(const std::string& text);
void lifecycleSuccess(const std::string& event, const std::string& message);
void lifecycleError(const std::string& event, const std::string& message, const std::string& code);
std::int64_t nowSeconds();
std::string threadIdHex();
[[noreturn]] void exitProcess(int code);

// Run-time values that win over the defaults; the tests set them.
void set(const std::string& key, const std::string& value);
void clear(const std::string& key);

} // namespace qv::http::config
