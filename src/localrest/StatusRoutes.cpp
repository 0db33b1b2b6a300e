/*
 * Answers status requests with formatted JSON and switches a timed pause on and off. The two pause
 * handlers each change the transfer pause, a generation counter and the application's pause
 * status. The counter lets the delayed task that clears the status see that a later request has
 * replaced the pause it belongs to.
 */
#include "localrest/StatusRoutes.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/EndpointsManager.h"
#include "core/Processes.h"
#include "core/Scheduler.h"
#include "core/SettingsManager.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/TransferPause.h"
#include "localrest/AppStatus.h"
#include "utils/Constants.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"
#include "utils/Version.h"

#ifndef QV_GIT_COMMIT
// Lets the code build when no commit is passed in; the info answer then carries this text as
// gitCommit.
#define QV_GIT_COMMIT "unknown"
#endif

namespace qv::http {

namespace {

// Ten years: a longer pause is a mistake, and larger numbers would overflow the time arithmetic.
constexpr std::int64_t PAUSE_MAX_MINUTES = 10LL * 366 * 24 * 60;

// Bumped by every pause change, so that the end of an older pause leaves a newer one alone.
std::atomic<std::uint64_t> pauseGeneration{0};

// Takes the local time at which the pause ends; nullopt is what DeletePause passes to lift it.
void pauseTransfers(std::optional<std::time_t> localEnd)
{
    withService<TransferPause>([&](TransferPause& pause) { pause.setPause(localEnd); });
}

} // namespace

MetaHandler GetJobs::createMetaHandler()
{
    return plainRoute<GetJobs>("Return jobs list");
}

void GetJobs::onHandle()
{
    getReply().content = to_formatted_string(report::getLocalReport());
}

MetaHandler InfoGet::createMetaHandler()
{
    return plainRoute<InfoGet>("Return application status");
}

void InfoGet::onHandle()
{
    // Copied once, so the status fields of one answer come from a single call.
    const AppStatus status = getAppStatus();
    const std::string user = svc<SettingsManager>()->get(KEY_USER_NAME);
    const auto endpoints = getEndpointsInfo(user);
    auto& account = *svc<AccountInfo>();
    nlohmann::json info{
        {"user", user},
        {"serviceBackend", endpoints.backend},
        {"kessomUrl", endpoints.webUrl},
        {"version", svc<ClientInfo>()->getVersionExt()},
        {"buildTag", QV_BUILD_TAG},
        {"envTag", confEnvTag.get()},
        {"devicename", account.getHostName()},
        {"deviceId", account.getDeviceId()},
        {"authStatus", status.authStatus},
        {"authMessage", status.authMessage},
        {"isAuthenticated", status.isAuthenticated},
        {"pid", std::uint32_t(platform::getpid())},
        {"gitCommit", QV_GIT_COMMIT},
        {"gitCommitPackage", confGitPackage.get()},
        {"appStatus", status.appStatus},
        {"errorMessage", status.errorMessage},
    };
    // These keys are missing while nobody is signed in, so a client must treat them as optional.
    if (status.isAuthenticated) {
        const auto& stats = account.getStats();
        // Each counter is loaded on its own, so the sizes in one answer need not belong to the
        // same moment.
        info["capacity"] = stats.capacity.load();
        info["maxFileLength"] = stats.maxFileLength.load();
        info["accountUsedSize"] = stats.accountUsedSize.load();
        info["activeSize"] = stats.activeSize.load();
        info["archivedSize"] = stats.archivedSize.load();
        info["versionSize"] = stats.versionSize.load();
        info["trashSize"] = stats.trashSize.load();
    }
    getReply().content = to_formatted_string(info);
}

std::shared_ptr<PutPause> PutPause::newInstance()
{
    return std::make_shared<PutPause>();
}

MetaHandler PutPause::createMetaHandler()
{
    return sharedRoute<PutPause>("Pause activity for specified time in minutes", "{\n\t\"forTime\": 60\n}\n");
}

void PutPause::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    const auto minutes = body.at("forTime").get<std::int64_t>();
    // Must come before the multiplication below. The limit is 5270400 minutes, or 316224000
    // seconds either way, which added to the current time stays far from overflow.
    if (minutes < -PAUSE_MAX_MINUTES || minutes > PAUSE_MAX_MINUTES)
        throw JSONFailure("forTime out of range", reply::bad_request);
    const std::time_t now = util::nowLocalTime();
    // The end is an absolute time: a forTime of 60 gives now plus 3600 seconds, while zero or a
    // negative number gives an end that is already reached.
    pauseTransfers(now + minutes * 60);
    // If one pause gets number 1 and a second gets 2 before the first ends, the first task wakes,
    // compares 2 with its own 1 and leaves the status on.
    const auto generation = ++pauseGeneration;
    setAppStatusIsPause(true);
    // The pause status ends with the pause.
    const auto delay = std::chrono::seconds(std::max<std::int64_t>(0, minutes * 60));
    // The delay is held at zero or more, so for a negative forTime the task is due at once. The
    // task captures only the number and needs nothing of the handler, which may be gone by then.
    svc<Scheduler>()->schedule(ShTask([generation] {
                                   if (pauseGeneration == generation)
                                       setAppStatusIsPause(false);
                               }).timeout(std::chrono::duration_cast<std::chrono::microseconds>(delay)));
    getReply().status = reply::no_content;
}

std::shared_ptr<DeletePause> DeletePause::newInstance()
{
    return std::make_shared<DeletePause>();
}

MetaHandler DeletePause::createMetaHandler()
{
    return sharedRoute<DeletePause>("Disable pause activity");
}

void DeletePause::onHandle()
{
    checkLoggedIn();
    pauseTransfers(std::nullopt);
    // Retires the clearing task of the pause just ended: it finds another number when it wakes and
    // does nothing.
    ++pauseGeneration;
    setAppStatusIsPause(false);
    getReply().status = reply::no_content;
}

} // namespace qv::http
