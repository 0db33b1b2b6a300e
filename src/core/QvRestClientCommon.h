// The cloud service's REST API as the client uses it: one call function with a fixed retry and
// failure policy (restCall), sign-in and request signing with the process-wide session, the shared
// maintenance and clock check, and account registration. Any thread may call; every call blocks
// on the network, and retries and maintenance waits can block for a long time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/Uuid.h"

namespace qv::http {
struct request;
} // namespace qv::http

namespace qv::rest {

// The service's refusal of an object whose parent folder is no longer active.
inline constexpr char INVALID_PARENT_MESSAGE[] = "Invalid Parent";

class RestRequest {
public:
    const std::string& method() const { return m_method; }
    const std::string& resource() const { return m_resource; }
    std::string& resource() { return m_resource; }
    const nlohmann::json& headers() const { return m_headers; }
    nlohmann::json& headers() { return m_headers; }
    const nlohmann::json& body() const { return m_body; }
    std::uint64_t attempts() const { return m_attempts; }

    RestRequest& method(std::string value);
    RestRequest& resource(std::string value);
    RestRequest& body(nlohmann::json value);
    RestRequest& attempts(std::uint64_t value);

private:
    std::string m_method = "GET";
    std::string m_resource;
    nlohmann::json m_headers;
    nlohmann::json m_body;
    std::uint64_t m_attempts = std::numeric_limits<std::uint64_t>::max();
};

struct RestReply {
    std::int32_t status = 0;
    nlohmann::json headers;
    nlohmann::json json;

    // Values of every header with this name (any letter case) in reply order; null when none.
    nlohmann::json findHeader(const std::string& name) const;
};

const std::error_category& rest_error_category();

// The REST base URL of the current user; read again on every attempt.
std::string getEndpoint();

RestReply restCall(const RestRequest& request);

// A call that spent its attempts. Its text stays "Request error", which callers compare; the
// service's last answer, when one came, is kept for the person who reads the failure.
class RequestError : public std::runtime_error {
public:
    explicit RequestError(std::string lastAnswer);
    // "HTTP 503: <the service's message>", or the last transport failure; empty when unknown.
    const std::string& lastAnswer() const { return m_lastAnswer; }

private:
    std::string m_lastAnswer;
};

// An error as a person reads it: a spent call with the service's last answer.
std::string describeError(const std::exception& error);

// A text from the network as it may be shown: control characters, quotes and backslashes escaped,
// at most `limit` bytes (cut at a character's start), secrets masked.
std::string shownText(std::string_view text, std::size_t limit = 200);

// While it lives, every call made on this thread gets at most this many attempts (the request's
// own number when that is smaller): a loop that polls the service must go on to its other work
// while the service keeps failing, and ask again in its next round.
class AttemptLimit {
public:
    explicit AttemptLimit(std::uint64_t attempts);
    AttemptLimit(const AttemptLimit&) = delete;
    AttemptLimit& operator=(const AttemptLimit&) = delete;
    ~AttemptLimit();

private:
    std::uint64_t m_previous;
};

// While it lives, every call made on this thread runs `check` before each attempt and between the
// slices of each wait; what the check throws ends the call. A job's worker installs its stop
// check, so that a stop never waits out a service that keeps failing.
class StopCheck {
public:
    explicit StopCheck(std::function<void()> check);
    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;
    ~StopCheck();

private:
    std::function<void()> m_previous;
};

nlohmann::json restGet(const std::string& resource);
nlohmann::json restPost(const std::string& resource, const nlohmann::json& body);
nlohmann::json restPut(const std::string& resource, const nlohmann::json& body);

// ---- Sign-in and request signing

struct AuthResult {
    std::int32_t code = 1; // 0 signed in, 1 may be tried again, 2 refused
    std::string errorMessage;
    UUID sessionId;
    std::string user;
    std::string refreshToken;
};

struct AuthorizationToken {
    std::string value;
    std::string dateIso;
};

AuthResult auth(bool singleAttempt, const std::string& userName, const std::string& passwordHash,
                const std::string& hostName);
AuthResult authYQ(const std::string& channel, const std::string& code, const std::string& state,
                  const std::string& refreshToken);

UUID getSession(bool force);
void setSession(const UUID& sessionId);
bool isSessionIdBasedAuth();
void signRequest(http::request& outgoing, const RestRequest& request);
void reAuth(const http::request& rejected);

AuthorizationToken getAuthorizationToken(const std::string& method, const std::string& resource,
                                         const std::string& userName, const std::string& passwordHash,
                                         const UUID& apiKey);
AuthorizationToken getAuthorizationToken(const std::string& userName, const std::string& passwordHash,
                                         const UUID& apiKey);

std::string getDateIso();
std::string getHttpDate();

// ---- Maintenance and clock check

struct ServiceStatusResult {
    nlohmann::json json;
    std::int64_t serverTime = 0;
    std::int64_t clientTime = 0;

    // The clock offset in seconds when it is at least five minutes, else 0.
    std::int64_t getWrongTimezoneShift() const;
};

ServiceStatusResult serviceStatus();
ServiceStatusResult checkMaintenance();

// Runs checkMaintenance once per process, before the first sign-in or registration.
void checkMaintenanceBeforeFirstSignIn();

// How a batch run ends when the maintenance check finds the service unavailable: the handler gets
// the message and ends the process. Without one the message is printed as a line and the process
// ends with code 1; a command with an output form of its own (cli cloudfs) installs its handler.
using BatchUnavailableHandler = std::function<void(const std::string& message)>;
void setBatchUnavailableHandler(BatchUnavailableHandler handler);

// ---- Registration

struct RegisterResult {
    std::int32_t code = 1; // 0 registered, 1 failed, 2 the account exists already
    std::string errorMessage;
};

RegisterResult registerUser(bool singleAttempt, const std::string& userName, const std::string& password,
                            std::int32_t campaignId);

// ---- Waits between attempts. The defaults are the back-off of the HTTP client and real sleeps;
// tests install shorter ones.

class RetryDelay {
public:
    virtual ~RetryDelay() = default;
    // Returns at once on the first call, sleeps a growing random delay on each later one.
    virtual void wait() = 0;
    // The same, with `check` run before the sleep and, where the sleep is long, within it.
    virtual void waitChecked(const std::function<void()>& check)
    {
        check();
        wait();
    }
    // A random number of seconds within the current bound.
    virtual int getJitter() = 0;
};

struct RetryTiming {
    std::function<std::unique_ptr<RetryDelay>()> makeDelay;
    std::function<void(std::chrono::seconds)> sleep;
};

// Replaces the waits; an empty member keeps the default. Returns the previous timing.
RetryTiming setRetryTiming(RetryTiming timing);

} // namespace qv::rest
