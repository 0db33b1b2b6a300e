/*
 * Holds one process-wide record of sign-in, pause and error state and derives from it a single
 * status word for the UI. Setters change the record; getAppStatus copies it out under the queue's
 * mutex, while computeAppStatus reads just the atomics and takes no lock of its own. Of the
 * setters here, the pause one alone queues an event, so after the others the caller must call
 * pushAppStatusEvent for the UI to hear of the change.
 */
#include "localrest/AppStatus.h"

#include <atomic>
#include <mutex>
#include <stack>

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "localrest/JobFacts.h"
#include "localrest/UiEventsQueue.h"

namespace qv::http {

namespace {

constexpr const char* AUTH_CODE_ALREADY_LOGGEDIN = "AUTH_CODE_ALREADY_LOGGEDIN";
constexpr const char* AUTH_SUCCESS = "AUTH_SUCCESS";

struct AppStatusState {
    std::string authStatus;
    std::string authMessage;
    std::stack<std::string> errors;
    std::atomic<bool> paused{false};
    std::atomic<bool> loggedIn{false};
    std::atomic<int> errorCount{0};
};

AppStatusState& appState()
{
    // Allocated once and never deleted, so threads still running during static destruction can go
    // on using it.
    static AppStatusState& state = *new AppStatusState;
    return state;
}

// Recursive, so a thread that already holds the queue's mutex can call the functions here without
// deadlocking.
std::recursive_mutex& appStatusMutex()
{
    return UiEventsQueue::instance().mutex();
}

} // namespace

void to_json(nlohmann::json& j, const AppStatus& status)
{
    j = nlohmann::json{{"authStatus", status.authStatus},
                       {"authMessage", status.authMessage},
                       {"appStatus", status.appStatus},
                       {"isAuthenticated", status.isAuthenticated},
                       {"errorMessage", status.errorMessage}};
}

std::string computeAppStatus()
{
    auto& state = appState();
    // The order of the tests sets the precedence: paused with two errors pending gives "pause",
    // and resuming then gives "error" until both are cleared.
    if (state.paused)
        return "pause";
    if (state.errorCount != 0)
        return "error";
    if (state.loggedIn)
        return anyJobActive() ? "sync" : "check";
    return "sync";
}

AppStatus getAppStatus()
{
    std::lock_guard lock(appStatusMutex());
    auto& state = appState();
    AppStatus status;
    status.authStatus = state.authStatus;
    status.authMessage = state.authMessage;
    status.appStatus = computeAppStatus();
    status.isAuthenticated = state.loggedIn;
    if (!state.errors.empty())
        status.errorMessage = state.errors.top();
    return status;
}

void setAppStatusIsPause(bool paused)
{
    appState().paused = paused;
    pushAppStatusEvent();
}

void setAppStatusIsLoggedIn(bool loggedIn)
{
    appState().loggedIn = loggedIn;
}

bool appStatusIsLoggedIn()
{
    return appState().loggedIn;
}

void appStatusSignedIn(const std::string& details)
{
    std::lock_guard lock(appStatusMutex());
    auto& state = appState();
    state.authStatus = details;
    state.authMessage = AUTH_SUCCESS;
    state.loggedIn = true;
}

void appStatusSignInFailed(const std::string& message, const std::string& key)
{
    std::lock_guard lock(appStatusMutex());
    auto& state = appState();
    // authMessage keeps the key of the last failure, so it doubles as the marker for this case;
    // appStatusSignedIn ends it by writing AUTH_SUCCESS. A failure leaves loggedIn as it was.
    if (state.authMessage == AUTH_CODE_ALREADY_LOGGEDIN)
        return;
    state.authStatus = message;
    state.authMessage = key;
}

void appStatusErrorRaised(const std::string& message)
{
    std::lock_guard lock(appStatusMutex());
    auto& state = appState();
    ++state.errorCount;
    state.errors.push(message);
}

void appStatusErrorCleared()
{
    std::lock_guard lock(appStatusMutex());
    auto& state = appState();
    // A recovery reported without a preceding error must not leave the status at "error".
    if (state.errorCount > 0)
        --state.errorCount;
    // Drops the newest text: after raising A then B, one clear leaves a count of 1 and A as the
    // errorMessage.
    if (!state.errors.empty())
        state.errors.pop();
}

int appStatusErrorCount()
{
    return appState().errorCount;
}

void pushAppStatusEvent()
{
    try {
        auto& queue = UiEventsQueue::instance();
        const auto id = queue.nextId();
        queue.push(id, nlohmann::json{{"type", "appStatus"}, {"value", computeAppStatus()}});
    } catch (const std::exception& e) {
        QV_ERROR("{}", e.what());
    }
}

} // namespace qv::http
