/*
 * Finds out whether the service is available and holds callers back until it is. checkMaintenance
 * lets one thread poll with backoff while threads arriving meanwhile sleep in waitForVerdict and
 * watch the shared MaintenanceState. Each poll goes through pollOnce, which sets the maintenance
 * flag, stores a good status and corrects the clock shift; announceChange then reports a change of
 * state once, or ends the process in batch mode. In SDK mode a deadline bounds both the polling
 * and the waiting.
 */
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/ClientInfo.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/RestShared.h"
#include "core/Signals.h"
#include "http/Client.h"
#include "utils/Time.h"

namespace qv::rest {

namespace {

// lastStatus is guarded by statusMutex, and checkMutex is held by the polling thread for the whole
// poll. The other fields are atomic because waiting threads read them without a lock.
struct MaintenanceState {
    std::mutex statusMutex;
    ServiceStatusResult lastStatus;
    std::timed_mutex checkMutex;
    std::atomic<bool> maintenance{false};
    // False while a poll has not read its first answer yet, so that waiting threads do not take
    // the flag cleared at the start of a poll for a verdict.
    std::atomic<bool> verdictKnown{true};
    std::atomic<bool> reported{false};
    std::atomic<std::int32_t> waitSeconds{1};
    std::atomic<std::int64_t> sdkDeadline{0};
    std::atomic<bool> firstCheckDone{false};
};

MaintenanceState& state()
{
    static MaintenanceState instance;
    return instance;
}

ServiceStatusResult lastStatus()
{
    std::lock_guard lock(state().statusMutex);
    return state().lastStatus;
}

void storeStatus(ServiceStatusResult status)
{
    std::lock_guard lock(state().statusMutex);
    state().lastStatus = std::move(status);
}

bool sdkDeadlinePassed()
{
    return sdkMode() && util::nowUTC() >= state().sdkDeadline.load();
}

// clientTime comes from std::time without any correction, so the shift is the whole difference and
// replaces the stored one instead of adding to it. A shift equal to the stored one is not logged
// again.
void correctClock(const ServiceStatusResult& status)
{
    const std::int64_t shift = status.getWrongTimezoneShift();
    if (shift == 0 || shift == util::wrongTimezoneShift.load())
        return;
    QV_WARNING("Client time differs from server time more than {} minutes. Client time {}. Server time {}", 5,
               util::toIsoString(status.clientTime), util::toIsoString(status.serverTime));
    util::wrongTimezoneShift = shift;
}

// One look at the service; returns the message to log, empty when all is well.
std::string pollOnce()
{
    std::string message;
    try {
        ServiceStatusResult status = serviceStatus();
        const auto& json = status.json;
        const bool inMaintenance = json.value("maintenance", false);
        state().maintenance = inMaintenance;
        if (inMaintenance) {
            message = fmt::format("Service on maintenance from {} to {}",
                                  json.value("maintenanceStart", nlohmann::json()).dump(),
                                  json.value("maintenanceEnd", nlohmann::json()).dump());
        }
        storeStatus(status);
        correctClock(status);
    } catch (const http::HttpError& e) {
        message = fmt::format("HTTP error GET /service/status: {} {}", int(e.reply().status),
                              http::reply::status_to_string(e.reply().status));
        // A failed request counts as maintenance, so poll keeps trying. storeStatus was not
        // reached, so lastStatus still holds the last good answer, or a default one if there was
        // none.
        state().maintenance = true;
    } catch (const std::exception& e) {
        message = fmt::format("Connection error GET /service/status : {}", e.what());
        state().maintenance = true;
    }
    return message;
}

std::mutex& handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

BatchUnavailableHandler& batchUnavailableHandler()
{
    static BatchUnavailableHandler handler;
    return handler;
}

[[noreturn]] void endBatchRun(const std::string& message)
{
    // The handler is copied under the lock and called outside it, so it may itself call
    // setBatchUnavailableHandler without a deadlock. If it returns, the message is printed,
    // flushed and the process ends with code 1.
    BatchUnavailableHandler handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = batchUnavailableHandler();
    }
    if (handler)
        handler(message);
    fmt::print("{}\n", message);
    std::fflush(stdout);
    exitProcess(1);
}

// Compares the flag with what was last reported, so repeated failures raise one error event and
// the recovery raises one success event. In batch mode the first failure does not return from
// here.
void announceChange(const std::string& message)
{
    const bool unavailable = state().maintenance.load();
    if (unavailable == state().reported.load())
        return;
    if (unavailable && batchMode())
        endBatchRun(message);
    if (unavailable)
        lifecycleEventError("connection", message, "SERVICE_MAINTENANCE_ERROR");
    else
        lifecycleEventSuccess("connection", "SERVICE_MAINTENANCE_FINISHED");
    state().reported = unavailable;
}

void poll()
{
    if (sdkMode())
        state().sdkDeadline = util::nowUTC() + 30;
    // verdictKnown has to be cleared before maintenance; the other way round, a waiting thread
    // could see no maintenance together with a known verdict and leave too early.
    state().verdictKnown = false;
    state().maintenance = false;
    const auto backoff = makeRetryDelay();
    state().waitSeconds = backoff->getJitter();
    for (;;) {
        backoff->wait();
        state().waitSeconds = backoff->getJitter();
        const std::string message = pollOnce();
        state().verdictKnown = true;
        if (!message.empty())
            QV_ERROR("{}", message);
        announceChange(message);
        if (!state().maintenance.load() || sdkDeadlinePassed())
            return;
    }
}

// Sleeps at least once, for the time the polling thread published in waitSeconds. The watchdog is
// suspended meanwhile, since the wait may be long, and gets a new report afterwards.
void waitForVerdict()
{
    suspendWatchDog();
    do {
        sleepFor(std::chrono::seconds(state().waitSeconds.load()));
    } while ((state().maintenance.load() || !state().verdictKnown.load()) && !sdkDeadlinePassed());
    reportToWatchDog("rest::ServiceStatusResult qv::rest::checkMaintenance()");
}

} // namespace

// Differences under 300 seconds count as normal drift: server 1000 and client 700 give 300, client
// 701 gives 0. A serverTime of 0 means the reply had no Date header, so nothing can be compared.
std::int64_t ServiceStatusResult::getWrongTimezoneShift() const
{
    if (serverTime == 0)
        return 0;
    const auto offset = std::int32_t(serverTime - clientTime);
    return offset >= 300 || offset <= -300 ? offset : 0;
}

// Sends the product code as Authorization and needs no session, so it also works before sign-in
// and during a renewal. Any status but 200, or a body that is not JSON, throws HttpError.
ServiceStatusResult serviceStatus()
{
    http::Client client;
    client.setMaxBodyInMemory(MAX_JSON_REPLY_BYTES);
    client.request.method = "GET";
    client.request.uri = getEndpoint() + "/service/status";
    client.request.insertOrUpdateHeader(http::header("Authorization", svc<ClientInfo>()->getProductCode()));
    addDateHeaders(client, getDateIso());
    client.execute();

    ServiceStatusResult result;
    const auto date = client.reply.findHeader("Date");
    if (!date.empty()) {
        result.serverTime = util::fromHttpString(date.front());
        result.clientTime = std::int64_t(std::time(nullptr));
    }
    if (int(client.reply.status) != 200 || !client.reply.isContentType("application/json"))
        throw http::HttpError(client.reply, "serviceStatus");
    result.json = nlohmann::json::parse(client.reply.content);
    return result;
}

void setBatchUnavailableHandler(BatchUnavailableHandler handler)
{
    std::lock_guard lock(handlerMutex());
    batchUnavailableHandler() = std::move(handler);
}

ServiceStatusResult checkMaintenance()
{
    std::unique_lock lock(state().checkMutex, std::try_to_lock);
    if (lock.owns_lock())
        poll();
    else
        waitForVerdict();
    return lastStatus();
}

// The flag is set only after the check returns, so threads that arrive together all enter
// checkMaintenance, where one polls and the rest wait.
void checkMaintenanceBeforeFirstSignIn()
{
    if (state().firstCheckDone.load())
        return;
    checkMaintenance();
    state().firstCheckDone = true;
}

} // namespace qv::rest
