#include "daemon/DeviceActions.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/DaemonSettings.h"
#include "core/DeviceFacts.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/Logger.h"
#include "core/MultiThreadExecutor.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/Redact.h"
#include "core/SettingsManager.h"
#include "daemon/ClientUpkeep.h"
#include "daemon/DaemonLogging.h"
#include "daemon/HarmlessSettings.h"
#include "daemon/HostNameCheck.h"
#include "daemon/JobServices.h"
#include "daemon/ProcessSettings.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/TemporaryNetlog.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "utils/Time.h"

namespace qv {

namespace {

using rest::DeviceActionTypes::DeviceActionType;

constexpr std::int64_t ACCOUNT_REFRESH_INTERVAL = 300;
constexpr std::uint64_t POLL_ATTEMPTS = 3;

std::atomic<bool> upgradeStarted{false};

[[noreturn]] void unsupported()
{
    throw std::runtime_error("Unsupported message");
}

// Runs one upgrade on a thread of its own; a second one waits for the first to end.
void startUpgrade(const nlohmann::json& document)
{
    if (upgradeStarted.exchange(true)) {
        QV_ERROR("Upgrade already in progress");
        return;
    }
    std::thread([document] {
        try {
            const auto upkeep = svc<ClientUpkeep>().shared();
            if (!upkeep)
                throw std::runtime_error("the upgrader is not part of this build");
            if (document.size() == 1)
                upkeep->upgradeClientIfNeeded(true);
            else
                upkeep->upgradeClient(document.at(1).get<std::string>());
        } catch (const std::exception& e) {
            QV_ERROR("Upgrade error {}", e.what());
        }
        upgradeStarted = false;
    }).detach();
}

// The cloud service changes only the harmless settings; the rest is refused with a log line.
nlohmann::json harmlessOnly(const nlohmann::json& settings)
{
    if (!settings.is_array())
        unsupported();
    auto allowed = nlohmann::json::array();
    for (const auto& item : settings) {
        const auto key = item.at("key").get<std::string>();
        if (isHarmlessSetting(key))
            allowed.push_back(item);
        else
            QV_WARNING("Skipped updating {} setting key", key);
    }
    return allowed;
}

// The job service picks the flags up in its next heartbeat listener. A continuous job is switched
// on by a start and off by a stop. False when no job has that id.
template <typename Configuration>
bool setManualStartStop(const Configuration& configuration, const std::string& jobId, bool start)
{
    if (!configuration)
        return false;
    bool found = false;
    for (const auto& job : configuration->jobs()) {
        if (job->getId().str() != jobId)
            continue;
        found = true;
        if (start)
            job->setRunImmediately(true);
        else
            job->setStopImmediately(true);
        QV_INFO("Manual {} job {}", start ? "start" : "stop", job->getName().str());
        if (job->isScheduleContinuous())
            job->setEnabled(start);
    }
    return found;
}

bool manualBackupStartStop(const std::string& jobId, bool start)
{
    bool found = false;
    withService<BackupJobService>(
        [&](BackupJobService& backup) { found = setManualStartStop(backup.getDefaultBackupSets(), jobId, start); });
    return found;
}

bool manualDeviceJobStartStop(const std::string& jobId, bool start)
{
    bool found = false;
    withService<RestoreJobService>([&](RestoreJobService& restore) {
        found = setManualStartStop(restore.getDeviceConfiguration(), jobId, start);
    });
    return found;
}

// A start or stop of a job this device does not know yet: the service may send it in the same poll
// as the configuration change that brings the job, which is applied after the actions.
struct WaitingStartStop {
    std::int32_t type = 0;
    std::string jobId;
    int pollsLeft = 0;
};

// How many action polls a start or stop waits for its job, and how many may wait at once.
constexpr int START_STOP_WAIT_POLLS = 3;
constexpr std::size_t START_STOP_WAITING_MAX = 64;

// True when a job with that id took the action.
bool manualStartStop(std::int32_t type, const std::string& jobId)
{
    using namespace rest::DeviceActionTypes;
    if (type == StopBackup || type == StartBackup)
        return manualBackupStartStop(jobId, type == StartBackup);
    return manualDeviceJobStartStop(jobId, type == StartSync);
}

// The job starters of a heartbeat pass, in the pass's order. Run again after actions that start,
// stop or reconfigure jobs, so that they take effect in this pass instead of after the next pause.
void startNeededJobs()
{
    withService<RestoreJobService>([](RestoreJobService& restore) { restore.startStopNeededTasks(); });
    withService<SyncJobService>([](SyncJobService& sync) { sync.startNeededTasks(); });
    withService<BackupJobService>([](BackupJobService& backup) { backup.startNeededTasks(); });
}

} // namespace

struct DeviceActions::Impl {
    explicit Impl(bool interrupted) : interrupted(interrupted) {}

    // What happens once after all the events of one fetch.
    struct Deferred {
        bool resetDatabase = false;
        bool disableHost = false;
        bool submitLogs = false;
        bool restart = false;
        bool jobsTouched = false;
    };

    void carryOut(std::int32_t type, const std::string& message, Deferred& deferred, DeviceActions& owner)
    {
        using namespace rest::DeviceActionTypes;
        switch (type) {
        case StopBackup:
        case StartBackup:
        case StopSync:
        case StartSync:
            if (manualStartStop(type, message))
                deferred.jobsTouched = true;
            else
                keepWaiting(type, message);
            break;
        case BreakClientCache:
            withService<BackupJobService>(
                [&](BackupJobService& backup) { backup.breakClientCache(message); });
            break;
        case BreakClientDatabase:
            deferred.resetDatabase = deferred.restart = true;
            break;
        case BackupConfigModified:
            withService<BackupJobService>([](BackupJobService& backup) { backup.setConfigurationChanged(); });
            break;
        case DeviceRemoved:
            deferred.resetDatabase = deferred.disableHost = true;
            break;
        case DeviceConfigModified:
            withService<RestoreJobService>(
                [](RestoreJobService& restore) { restore.setConfigurationChanged(); });
            break;
        case RestartClient:
            deferred.restart = true;
            break;
        case EnableNetlog:
            configureServiceTemporaryNetlog(true);
            break;
        case SubmitLog:
            deferred.submitLogs = true;
            break;
        case Invoke:
            try {
                owner.invoke(nlohmann::json::parse(message));
            } catch (const std::exception& e) {
                QV_WARNING("Invoke '{}' failed: {}", redact::text(message), e.what());
            }
            break;
        default:
            QV_WARNING("Unknown device action event type: {}", type);
        }
    }

    void keepWaiting(std::int32_t type, const std::string& jobId)
    {
        if (waiting.size() >= START_STOP_WAITING_MAX) {
            QV_WARNING("Device action {} dropped: too many actions wait for their jobs (job id {})",
                       rest::DeviceActionTypes::toString(type), redact::text(jobId));
            return;
        }
        waiting.push_back({type, jobId, START_STOP_WAIT_POLLS});
    }

    // After the configuration changes of a poll: the waiting starts and stops whose jobs came, in
    // the order they arrived. True when one reached its job.
    bool applyWaiting()
    {
        bool applied = false;
        std::vector<WaitingStartStop> still;
        for (auto& action : waiting) {
            if (manualStartStop(action.type, action.jobId)) {
                applied = true;
                continue;
            }
            if (--action.pollsLeft > 0) {
                still.push_back(std::move(action));
                continue;
            }
            QV_WARNING("Device action {} dropped: no job of this device has the id {}",
                       rest::DeviceActionTypes::toString(action.type), redact::text(action.jobId));
        }
        waiting = std::move(still);
        return applied;
    }

    static void finish(const Deferred& deferred)
    {
        if (deferred.resetDatabase)
            svc<db::DAOService>()->reset();
        if (deferred.disableHost)
            platform::disableHost();
        if (deferred.submitLogs) {
            svc<MultiThreadExecutor>()->schedule(
                [] { withService<ClientUpkeep>([](ClientUpkeep& upkeep) { upkeep.submitLogs(); }); });
        }
        if (deferred.restart) {
            QV_INFO("Restarting...");
            util::exit(util::normalExit);
        }
    }

    const bool interrupted;
    std::vector<WaitingStartStop> waiting;
    std::optional<std::int64_t> nextAccountRefresh;
    std::optional<std::int64_t> nextActionCheck;
};

DeviceActions::DeviceActions(bool interrupted) : m_impl(interrupted) {}

DeviceActions::~DeviceActions() = default;

void DeviceActions::messageCheck()
{
    // The account refresh, the configuration checks and the reports give up after a few attempts
    // (with the growing waits between them) and leave a log line: the heartbeat loop goes on with
    // its other listeners, and the next round asks again.
    const rest::AttemptLimit bounded(POLL_ATTEMPTS);
    const auto now = util::nowUTC();
    auto& impl = *m_impl;
    if (!impl.nextAccountRefresh) {
        impl.nextAccountRefresh = now + ACCOUNT_REFRESH_INTERVAL;
        impl.nextActionCheck = now + confDeviceActionsCheckInterval.getInt();
    }
    if (*impl.nextAccountRefresh < now) {
        svc<AccountInfo>()->updateInfo(false);
        impl.nextAccountRefresh = now + ACCOUNT_REFRESH_INTERVAL;
    }
    if (*impl.nextActionCheck < now) {
        const bool jobsTouched = invokeActions();
        bool changed = false;
        withService<BackupJobService>(
            [&](BackupJobService& backup) { changed = backup.checkConfigChanges(); });
        if (!changed)
            withService<RestoreJobService>(
                [&](RestoreJobService& restore) { changed = restore.checkConfigChanges(); });
        if (changed)
            report::invalidateJobCurrentActivity();
        const bool waitedFor = impl.applyWaiting();
        checkHostname();
        if (confRichUi.getBool())
            svc<db::FileAccessHistoryDAO>()->clearOld();
        impl.nextActionCheck = now + confDeviceActionsCheckInterval.getInt();
        if (jobsTouched || changed || waitedFor)
            startNeededJobs();
    }
    report::prepareAndSendJobsCurrentActivity();
    withService<ClientUpkeep>([](ClientUpkeep& upkeep) { upkeep.submitLogEntries(); });
}

bool DeviceActions::invokeActions()
{
    if (confCloudReadOnly.getBool())
        return false;
    const auto events = rest::getDeviceActionEvents(svc<AccountInfo>()->getDeviceId());
    // A failed fetch was logged where it failed; the next check asks again.
    if (events.is_null())
        return false;
    if (!events.is_array()) {
        QV_WARNING("Device action events skipped: the reply is not a list");
        return false;
    }
    Impl::Deferred deferred;
    for (const auto& event : events) {
        const auto typeField = event.is_object() ? event.find("actionType") : event.end();
        if (typeField == event.end() || !typeField->is_number_integer()) {
            QV_WARNING("Device action event skipped: it has no action type");
            continue;
        }
        const auto type = typeField->get<std::int32_t>();
        const auto messageField = event.find("message");
        const auto message =
            messageField != event.end() && messageField->is_string() ? messageField->get<std::string>() : "";
        QV_INFO("Device action {}({}) received", rest::DeviceActionTypes::toString(type),
                redact::text(message));
        m_impl->carryOut(type, message, deferred, *this);
    }
    Impl::finish(deferred);
    return deferred.jobsTouched;
}

void DeviceActions::invoke(const nlohmann::json& document)
{
    if (!document.is_array() || document.empty())
        unsupported();
    const auto command = document[0].is_string() ? document[0].get<std::string>() : std::string();
    if (command == "Upgrade") {
        startUpgrade(document);
    } else if (command == "RemoveLogs") {
        if (const auto logger = logs::defaultLogger)
            logger->removeOldLogs();
    } else if (command == "SetSettings") {
        if (document.size() != 2)
            unsupported();
        svc<SettingsManager>()->overrideSettings(harmlessOnly(document[1]));
        if (const auto logger = logs::defaultLogger)
            logger->setLoggerConfig(createLoggerConfig(m_impl->interrupted));
        svc<AccountInfo>()->populateDeviceInfo();
    } else {
        unsupported();
    }
}

} // namespace qv
