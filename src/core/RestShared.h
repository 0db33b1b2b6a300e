// Helpers shared by the REST call, sign-in, maintenance check and registration sources; not for
// use outside the cloud service client. Any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/QvRestClientCommon.h"

namespace qv::http {
class Client;
} // namespace qv::http

namespace qv::rest {

// Settings the client reads (kept in their own source, apart from the HTTP headers).
// The UserName setting as stored, with its prefixes.
std::string storedUserName();
bool batchMode();
bool cloudReadOnly();
bool sdkMode();
std::string authChannel();
std::string userIdSetting();
// The local REST server's port; empty when the setting has no integer value.
std::optional<int> webUiPort();
[[noreturn]] void exitProcess(int code);
void resetLocalDatabase();
void reportToWatchDog(const char* where);
void suspendWatchDog();

std::unique_ptr<RetryDelay> makeRetryDelay();
void sleepFor(std::chrono::seconds duration);

// The most a reply of the service may bring into memory: far more than any JSON answer it gives,
// far less than what a hostile server could make the client hold.
inline constexpr std::uint64_t MAX_JSON_REPLY_BYTES = 16 * 1024 * 1024;

// Headers every direct exchange with the service carries: JSON content type, date-iso and Date.
void addDateHeaders(http::Client& client, const std::string& dateIso);

// The JSON body as sent: compact, or indented when pretty printing is on.
std::string jsonBodyText(const nlohmann::json& body);

// A URL fit for a log line: its query values (codes, states, tokens) are masked.
std::string urlForLog(const std::string& url);

} // namespace qv::rest
