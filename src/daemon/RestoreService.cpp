/*
 * Keeps the local device configuration in step with the service through two flags:
 * serviceConfigurationChanged asks the next checkConfigChanges to fetch, and configurationKnown
 * permits submissions. initConfiguration makes the first fetch and, when that fails, leaves the
 * change flag set so that the periodic check repeats it. A first document is loaded whole, while a
 * later one of another generation is merged into what is there. Local changes go out through
 * updateDeviceConfig, which takes over the generation the service answers with.
 */
#include "daemon/RestoreService.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/CoreSettings.h"
#include "core/Log.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "daemon/ConfigurationFetch.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/RestoreTask.h"
#include "utils/Error.h"

namespace qv {

namespace {

using RestoreFetch = ConfigurationFetch;

} // namespace

struct RestoreService::Impl {
    // A request to fetch, raised by a notice, a failed first fetch or load, or a submission
    // answered with something other than an object. It is cleared only after a later fetch got an
    // answer.
    std::atomic<bool> serviceConfigurationChanged{false};
    DeviceConfiguration::Ptr configuration = newDeviceConfiguration(nullptr);
    // Set once the configuration came from the service or the service said it has none; before
    // that nothing is submitted, so an outage never writes an empty document over the service's.
    bool configurationKnown = false;
    mutable std::mutex pauseLock;
    std::optional<TimePoint> pauseUntil;

    RestoreFetch fetch(nlohmann::json& document);
    void load(const nlohmann::json& document);
    void updateDeviceConfig(bool force);
};

RestoreFetch RestoreService::Impl::fetch(nlohmann::json& document)
{
    return fetchJobConfiguration("deviceconfiguration", svc<AccountInfo>()->getDeviceId(),
                                 "Get device configuration failed: {}", document);
}

// The configuration counts as known only after the document was parsed: if parsing throws, the
// flag keeps its value and an unknown configuration still cannot be submitted.
void RestoreService::Impl::load(const nlohmann::json& document)
{
    configuration->loadJsonConfiguration(document);
    configurationKnown = true;
    const auto jobs = configuration->jobs();
    restoreLastRuns({jobs.begin(), jobs.end()});
}

// force skips only the test for local changes; an unknown configuration or the read-only setting
// still stops the submission.
void RestoreService::Impl::updateDeviceConfig(bool force)
{
    if (!configurationKnown || confCloudReadOnly.getBool())
        return;
    if (!configuration->isConfigChanged() && !force)
        return;
    try {
        if (configuration->getGeneration() == 0)
            configuration->updateHostName();
        const auto answer = rest::putDeviceConfig(svc<AccountInfo>()->getDeviceId(),
                                                  configuration->getDeviceConfiguration());
        // Taking over the answered generation keeps the next fetch from treating this submission
        // as foreign: after an answer of 8, a fetched 8 is left alone and a 9 is merged. On any
        // other answer the changed mark is not reset here, and a fetch is requested.
        if (answer.is_object()) {
            configuration->updateGeneration(answer);
            configuration->resetConfigChanged();
        } else {
            serviceConfigurationChanged = true;
        }
    } catch (...) {
        handleSubmissionFailure("device", serviceConfigurationChanged);
    }
}

RestoreService::RestoreService() = default;
RestoreService::~RestoreService() = default;

std::atomic<std::uint64_t>& RestoreService::liveTasks()
{
    static std::atomic<std::uint64_t> count{0};
    return count;
}

void RestoreService::initConfiguration()
{
    nlohmann::json document;
    const auto fetched = m_impl->fetch(document);
    if (fetched == RestoreFetch::Document) {
        try {
            m_impl->load(document);
        } catch (...) {
            QV_ERROR("Get device configuration failed: {}", currentExceptionWhat());
            m_impl->serviceConfigurationChanged = true;
        }
    } else if (fetched == RestoreFetch::None) {
        // A new device: its (empty) configuration becomes the service's.
        m_impl->configurationKnown = true;
        m_impl->updateDeviceConfig(true);
    } else {
        m_impl->serviceConfigurationChanged = true;
    }
    lifecycleEventSuccess("generationDeviceconfiguration", std::to_string(m_impl->configuration->getGeneration()));
}

// Loads over the current configuration without comparing generations or merging. A service without
// a document and a failed fetch both give false, and the change flag is left as it was.
bool RestoreService::retrieveConfiguration()
{
    nlohmann::json document;
    if (m_impl->fetch(document) != RestoreFetch::Document)
        return false;
    try {
        m_impl->load(document);
    } catch (...) {
        QV_ERROR("Get device configuration failed: {}", currentExceptionWhat());
        return false;
    }
    return true;
}

// True only when a fetched document was loaded or merged; submitting local changes alone gives
// false.
bool RestoreService::checkConfigChanges()
{
    if (!m_impl->serviceConfigurationChanged) {
        m_impl->updateDeviceConfig(false);
        return false;
    }
    nlohmann::json document;
    const auto fetched = m_impl->fetch(document);
    // The change flag stays set, so the next call fetches again; local changes need not wait for
    // that.
    if (fetched == RestoreFetch::Failed) {
        m_impl->updateDeviceConfig(false);
        return false;
    }
    // Cleared before the submissions below, because updateDeviceConfig may raise it again and that
    // request must survive this call.
    m_impl->serviceConfigurationChanged = false;
    if (fetched == RestoreFetch::None) {
        // Read before the flag is set: only the first "none" answer forces the local configuration
        // out, later ones submit just local changes.
        const bool force = !m_impl->configurationKnown;
        m_impl->configurationKnown = true;
        m_impl->updateDeviceConfig(force);
        return false;
    }
    try {
        if (!m_impl->configurationKnown) {
            m_impl->load(document);
            m_impl->updateDeviceConfig(false);
            return true;
        }
        const auto newer = newDeviceConfiguration(document);
        if (newer->getGeneration() == m_impl->configuration->getGeneration()) {
            m_impl->updateDeviceConfig(false);
            return false;
        }
        QV_INFO("Restore or sync configuration changes detected");
        m_impl->configuration->mergeConfiguration(newer);
        QV_INFO("Restore configuration reloaded");
        m_impl->updateDeviceConfig(false);
        return true;
    } catch (...) {
        QV_ERROR("Validate device configuration failed: {}", currentExceptionWhat());
        // The document could not be taken, so a known local configuration is submitted even
        // without local changes. While it is still unknown, updateDeviceConfig returns at once.
        m_impl->updateDeviceConfig(true);
        return false;
    }
}

void RestoreService::setConfigurationChanged()
{
    m_impl->serviceConfigurationChanged = true;
}

// The temporary RestoreTask may die right after run: its queued work holds the shared state, which
// also keeps liveTasks raised until the last holder is gone.
void RestoreService::startStopNeededTasks()
{
    for (const auto& job : m_impl->configuration->jobs())
        if (!job->isSync() && job->timeToRun())
            RestoreTask(job).run({}, {});
}

DeviceConfiguration::Ptr RestoreService::getDeviceConfiguration()
{
    return m_impl->configuration;
}

// Without force, the name goes out only if updateHostName left the configuration marked as
// changed.
void RestoreService::changeHostName()
{
    m_impl->configuration->updateHostName();
    m_impl->updateDeviceConfig(false);
}

bool RestoreService::hasActiveJobs()
{
    return liveTasks() != 0;
}

void RestoreService::shutdown() {}

void RestoreService::updateConfiguration()
{
    m_impl->updateDeviceConfig(false);
}

// No timer ends a pause; an expired one is dropped by the first call made after its end time.
bool RestoreService::isPause()
{
    std::lock_guard lock(m_impl->pauseLock);
    if (m_impl->pauseUntil && *m_impl->pauseUntil < util::now())
        m_impl->pauseUntil.reset();
    return m_impl->pauseUntil.has_value();
}

void RestoreService::setPause(std::optional<TimePoint> until)
{
    std::lock_guard lock(m_impl->pauseLock);
    m_impl->pauseUntil = until;
}

void provideRestoreService()
{
    // Made on first use, once the settings are loaded.
    provideService<RestoreJobService>([] {
        auto service = std::make_shared<RestoreService>();
        std::weak_ptr<RestoreService> weak = service;
        // The installed functions hold the service weakly, so they don't prolong its life. Once it
        // is gone they report no pause and an empty job list.
        setRestorePause([weak] {
            const auto restore = weak.lock();
            return restore && restore->isPause();
        });
        report::setDeviceJobSource({[weak] {
                                        std::vector<JobSet::Ptr> jobs;
                                        if (const auto restore = weak.lock())
                                            for (const auto& job : restore->getDeviceConfiguration()->jobs())
                                                jobs.push_back(job);
                                        return jobs;
                                    },
                                    [weak] {
                                        const auto restore = weak.lock();
                                        return restore && restore->isPause();
                                    }});
        return service;
    });
}

} // namespace qv
