// The application status that GET /rest/info returns and appStatus UI events carry: sign-in
// texts, the pause and logged-in flags, and the count and stack of connection and storage errors.
// Written by the core listeners and the routes, read by any thread; texts and the stack are
// guarded by the UI events queue's mutex, flags and the count are atomic.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::http {

struct AppStatus {
    std::string authStatus;
    std::string authMessage;
    // "check", "pause", "error" or "sync".
    std::string appStatus;
    bool isAuthenticated = false;
    // The newest error, empty when none is pending.
    std::string errorMessage;
};

void to_json(nlohmann::json& j, const AppStatus& status);

AppStatus getAppStatus();
// "pause" while paused, else "error" while errors are pending, else "sync" when signed in and a
// job is active or when not signed in, else "check".
std::string computeAppStatus();

void setAppStatusIsPause(bool paused);
void setAppStatusIsLoggedIn(bool loggedIn);
bool appStatusIsLoggedIn();

// A successful sign-in ("authenticate" or "login") with its details.
void appStatusSignedIn(const std::string& details);
// A failed sign-in; an "already logged in" answer stays until the next success.
void appStatusSignInFailed(const std::string& message, const std::string& key);
// A connection or storage error and its recovery; the count never goes below zero.
void appStatusErrorRaised(const std::string& message);
void appStatusErrorCleared();
int appStatusErrorCount();

// Takes a new event id and queues {"type":"appStatus","value": computeAppStatus()}; failures are
// logged, never thrown.
void pushAppStatusEvent();

} // namespace qv::http
