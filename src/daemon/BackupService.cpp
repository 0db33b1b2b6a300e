/*
 * Holds the current backup configuration, keeps it matched with the service's copy and starts the
 * jobs that are due. A fetched document is either adopted, which replaces the configuration
 * object, or merged into the existing one; the throttle, the encryption key type and the cached
 * include paths are then derived from it. Local edits go the other way through updateBackupConfig.
 * The set-up in initConfiguration also registers the heartbeat listeners, and after it
 * checkConfigChanges repeats failed fetches and sends pending edits. Two flags steer this: one
 * says that the service's copy must be read, the other that the local configuration is fit to be
 * submitted.
 */
#include "daemon/BackupService.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/DAOService.h"
#include "core/DaemonSettings.h"
#include "core/CoreSettings.h"
#include "core/Heartbeat.h"
#include "core/Log.h"
#include "core/MiscDAO.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"
#include "daemon/BackupTask.h"
#include "daemon/ConfigurationFetch.h"
#include "daemon/FSMonitor.h"
#include "daemon/OldObjectsByAgeHandler.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/Throttle.h"
#include "utils/FileUtil.h"
#include "utils/PathUtil.h"
#include "utils/Error.h"
#include "utils/Time.h"

namespace qv {

namespace {

constexpr const char* BACKUP_INCLUDE_PATHS_KEY = "BackupIncludePaths";

using BackupFetch = ConfigurationFetch;

// The start time of a new default job from DefaultJobScheduleTime: one time, or a range "t1/t2"
// (t2 before t1 wraps to the next day) from which a whole second is drawn.
std::time_t backupDefaultStartTime(std::minstd_rand& engine)
{
    std::vector<std::string> tokens;
    const std::string text = confDefaultJobScheduleTime.get();
    boost::algorithm::split(tokens, text, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
    // Compression joins neighbouring separators, but one at the start or end still leaves an empty
    // token. Without this step "/t1" would be read as a range beginning with an empty time.
    std::erase_if(tokens, [](const std::string& token) { return token.empty(); });
    // An empty setting gives 0, midnight.
    if (tokens.empty())
        return 0;
    const std::time_t first = util::fromIsoString(tokens[0]);
    if (tokens.size() == 1)
        return first;
    std::time_t last = util::fromIsoString(tokens[1]);
    // For times read as 79200 (22:00) and 7200 (02:00), the end becomes 93600, so the draw covers
    // the four hours across midnight. The distribution includes both ends and requires the first
    // not to exceed the last.
    if (last < first)
        last += 24 * 3600;
    return std::uniform_int_distribution<std::time_t>(first, last)(engine);
}

std::minstd_rand backupSeededEngine()
{
    // If the device cannot be read, the seed stays 0, which the engine turns into 1. It still
    // works, but then draws the same sequence at every start.
    std::uint32_t seed = 0;
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(&seed), sizeof seed);
    return std::minstd_rand(seed);
}

// The job questions of the backup jobs: pause, encryption and upload steps.
class BackupServiceJobHooks : public BackupJobServices {
public:
    // Holds the service weakly, because the hooks are registered process-wide and a shared pointer
    // would keep the service alive. Each call locks the pointer for its own length and has an
    // answer for a service that is gone.
    explicit BackupServiceJobHooks(std::weak_ptr<BackupService> service) : m_service(std::move(service)) {}

    bool isPause() const override
    {
        const auto service = m_service.lock();
        // Without a service nothing counts as paused.
        return service && service->getThrottle().isPause();
    }
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override
    {
        const auto service = m_service.lock();
        return service ? service->getEncryptionKeyType() : EncryptionKeyTypes::SERVICE_KEY;
    }
    std::string getEncryptionMode() const override { return confCryptoAlgo.get(); }
    void doThrottleByNetworkSpeed(std::uint64_t speed) override
    {
        if (const auto service = m_service.lock())
            service->getThrottle().doThrottleByNetworkSpeed(speed);
    }
    void postUpload(BackupSet::UploadStep step, std::optional<std::chrono::microseconds> delay) override
    {
        // Once the service is gone, the step is dropped without being run.
        if (const auto service = m_service.lock())
            service->getThrottle().postUpload(std::move(step), delay);
    }

private:
    std::weak_ptr<BackupService> m_service;
};

} // namespace

struct BackupService::Impl {
    BackupService* owner = nullptr;
    // Atomic because setConfigurationChanged may be called from other threads. It is cleared only
    // after a fetch has been dealt with, so a failure leads to another try.
    std::atomic<bool> serviceConfigurationChanged{false};
    // Replaced only on the heartbeat thread; other threads copy it under the lock.
    mutable std::mutex configurationLock;
    // Starts as the empty local document and is not null, so users of current() need no check.
    BackupConfiguration::Ptr configuration = newBackupConfiguration(nullptr);
    // Written when the configuration is applied and read by running jobs through the hooks, hence
    // atomic.
    std::atomic<EncryptionKeyTypes::EncryptionKeyType> encryptionKeyType{EncryptionKeyTypes::SERVICE_KEY};
    // Declared after the configuration it reads, so that it stops its pass before that goes.
    OldObjectsByAgeHandler oldObjectsHandler{[this] { return current()->jobs(); }};
    // Affects logging only: while set, the algorithm and the key type are logged even if the type
    // equals its initial value.
    bool firstConfiguration = true;
    // Set once the local configuration came from the service or was created for a new device;
    // before that nothing is submitted, so an outage never writes an empty document over the
    // service's copy.
    bool configurationKnown = false;
    // Once set, it stays set for the life of the service, and no further configuration is
    // submitted.
    bool preventPutBackupConfiguration = false;
    Throttle throttle;

    // Returns a counted pointer, so the caller's configuration stays alive even if replace() swaps
    // in another one meanwhile.
    BackupConfiguration::Ptr current() const
    {
        std::lock_guard lock(configurationLock);
        return configuration;
    }
    void replace(BackupConfiguration::Ptr fresh)
    {
        std::lock_guard lock(configurationLock);
        configuration = std::move(fresh);
    }

    BackupFetch fetch(nlohmann::json& document);
    void adopt(const nlohmann::json& document);
    void initConfiguration(bool retrieved);
    void addNewDefaultFolders();
    void createDefaultJobs();
    void updateBackupConfig();
    void applyConfiguration();
    void configureEncryptionKeyType();
    void cacheBackupIncludePaths();
    void checkBackupDirsChanges();
    void checkUploadSpeedChanges();
};

// The result separates a service that holds no document from a fetch that failed. Callers create
// default jobs only in the first case.
BackupFetch BackupService::Impl::fetch(nlohmann::json& document)
{
    return fetchJobConfiguration("backupconfiguration", svc<AccountInfo>()->getDeviceId(),
                                 "Get backup configuration failed: {}", document);
}

void BackupService::Impl::adopt(const nlohmann::json& document)
{
    // Building comes first: if it throws, the old configuration and configurationKnown stay as
    // they were. The last runs are restored before the swap, so other threads do not meet jobs
    // that lack them. applyConfiguration comes last because it reads the configuration through
    // current().
    auto fresh = newBackupConfiguration(document);
    restoreLastRuns({fresh->begin(), fresh->end()});
    replace(fresh);
    configurationKnown = true;
    applyConfiguration();
}

// With a service document, only folders still unknown get a job; without one, the whole default
// set is created. Either way the result is submitted if it differs from the baseline.
void BackupService::Impl::initConfiguration(bool retrieved)
{
    if (retrieved)
        addNewDefaultFolders();
    else
        createDefaultJobs();
    updateBackupConfig();
}

void BackupService::Impl::addNewDefaultFolders()
{
    const auto configuration = current();
    auto& account = *svc<AccountInfo>();
    nlohmann::json shares;
    const auto device = rest::getDeviceById(account.getDeviceId());
    // If the record is no object or has no usable shares, the value stays null and folders are
    // compared with job names alone.
    if (device.is_object() && device.contains("shares") && device.at("shares").is_object())
        shares = device.at("shares");
    const int schedule = stringToScheduleType(confDefaultJobSchedule.get());
    for (const auto& folder : svc<ClientInfo>()->getBackupDirs()->dirs) {
        if (!util::existsPath(account.toRealPath(folder.path)))
            continue;
        // A folder counts as known if the device record lists its alias or a job bears it. A
        // folder whose job was removed is therefore not added again while the record still lists
        // it.
        bool known = shares.is_object() && shares.contains(folder.alias);
        for (const auto& job : configuration->jobs())
            known = known || job->getName().str() == folder.alias;
        if (known)
            continue;
        // No "startTime" is given, so a job that is not continuous gets the fixed default of
        // addNewJob, unlike the drawn times of createDefaultJobs. No "archivedMaxAge" is given
        // either, so no such rule is written.
        configuration->addNewJob({{"name", folder.alias},
                                  {"includePath", folder.path.string()},
                                  {"enabled", folder.enabled},
                                  {"schedule", schedule}});
        QV_INFO("Added {}job '{}' with path {}", folder.enabled ? "default " : "", folder.alias, folder.path.string());
    }
    cacheBackupIncludePaths();
}

void BackupService::Impl::createDefaultJobs()
{
    const auto configuration = current();
    auto& account = *svc<AccountInfo>();
    // These three entries are the ones isConfigChanged compares within the settings map.
    configuration->addSetting("Host", account.getHostName());
    configuration->addSetting("HostType", std::to_string(svc<ClientInfo>()->getHostType()));
    configuration->addSetting("gHostID", UUID(account.getDeviceId()).str());
    const auto folders = svc<ClientInfo>()->getBackupDirs()->dirs;
    QV_INFO("Added new host {}", account.getHostName());
    QV_INFO("Found {} directories for backup", folders.size());
    // One engine serves the whole loop, so each folder draws its own start time from the range. An
    // engine seeded alike for each folder would give them all the same one.
    auto engine = backupSeededEngine();
    const int schedule = stringToScheduleType(confDefaultJobSchedule.get());
    for (const auto& folder : folders) {
        configuration->addNewJob({{"name", folder.alias},
                                  {"includePath", folder.path.string()},
                                  {"enabled", folder.enabled},
                                  {"schedule", schedule},
                                  {"startTime", util::toIsoString(backupDefaultStartTime(engine))},
                                  {"archivedMaxAge", confDefaultArchivedMaxAge.getInt()}});
        QV_INFO("Added {} backup job '{}' with path {}", folder.enabled ? "default" : "", folder.alias,
                folder.path.string());
    }
    QV_INFO("Created backup configuration");
    // Reached only when every job has been added. An exception above leaves the flag as it was, so
    // on a new device a partly built set is not submitted.
    configurationKnown = true;
    cacheBackupIncludePaths();
}

void BackupService::Impl::updateBackupConfig()
{
    const auto configuration = current();
    // The cheap tests come first; the comparison with the baseline runs only if a submission is
    // allowed at all.
    if (!configurationKnown || preventPutBackupConfiguration || confCloudReadOnly.getBool() ||
        !configuration->isConfigChanged())
        return;
    try {
        configuration->addSetting("LastUpdated", util::toIsoString(util::nowUTC()));
        const auto answer =
            rest::putBackupConfig(svc<AccountInfo>()->getDeviceId(), configuration->getBackupConfiguration());
        if (answer.is_object()) {
            // The new generation is stored so that the next fetch of this same copy is not taken
            // for a change, and the baseline is renewed so that the edits just sent no longer
            // count.
            configuration->updateGeneration(answer);
            configuration->resetConfigChanged();
            // Right after a reset nothing should differ. If something does, each later check would
            // submit again without end, so submitting is switched off.
            if (configuration->isConfigChanged()) {
                QV_ERROR("Backup configuration changes detection error. Disabling configuration submitter");
                preventPutBackupConfiguration = true;
            }
        } else {
            // An answer that is no object carries no generation, so the service's copy is read
            // again at the next check.
            serviceConfigurationChanged = true;
        }
        QV_INFO("Submitted backup configuration with generation {}", configuration->getGeneration());
    } catch (...) {
        // Called inside the handler, where the exception is still the current one; that is why it
        // is not passed along.
        handleSubmissionFailure("backup", serviceConfigurationChanged);
    }
}

void BackupService::Impl::applyConfiguration()
{
    const auto throttling = current()->getThrottleConfiguration();
    throttle.configureThrottling(&throttling);
    configureEncryptionKeyType();
    cacheBackupIncludePaths();
}

void BackupService::Impl::configureEncryptionKeyType()
{
    const auto previous = encryptionKeyType.load();
    auto type = EncryptionKeyTypes::SERVICE_KEY;
    const std::string enforced = confEncryptionKeyType.get();
    // The order sets the priority: switched-off encryption beats an enforced key type, and an
    // enforced type beats the document.
    if (boost::iequals(confCryptoAlgo.get(), "NO"))
        type = EncryptionKeyTypes::NO_KEY;
    else if (boost::iequals(enforced, "SERVICE"))
        type = EncryptionKeyTypes::SERVICE_KEY;
    else if (boost::iequals(enforced, "PERSONAL"))
        type = EncryptionKeyTypes::PERSONAL_KEY;
    else if (boost::iequals(enforced, "NO"))
        type = EncryptionKeyTypes::NO_KEY;
    else {
        // An unknown value is logged and then handled like "Auto": the document decides.
        if (!boost::iequals(enforced, "Auto"))
            QV_WARNING("Unknown enforced key type '{}'. Skipped", enforced);
        const std::string method = current()->getEncryptionMethod();
        // The method is compared exactly, unlike the settings above. "System" and unknown methods
        // end as the service key.
        type = method == "Personal" ? EncryptionKeyTypes::PERSONAL_KEY
               : method == "None"   ? EncryptionKeyTypes::NO_KEY
                                    : EncryptionKeyTypes::SERVICE_KEY;
    }
    encryptionKeyType = type;
    if (firstConfiguration)
        QV_INFO("Using '{}' encryption algorithm for backups", confCryptoAlgo.get());
    if (type != previous || firstConfiguration)
        QV_INFO("Using encryption key type: {}", encryptionKeyTypeToString(type));
}

// Writes the complete list each time, so paths of removed jobs drop out. A storage error is only
// logged, because the configuration is usable without the cache.
void BackupService::Impl::cacheBackupIncludePaths()
{
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& job : current()->jobs())
        for (const auto& path : job->getIncludePaths())
            paths.push_back(path.string());
    try {
        svc<db::DAOService>()->getMiscDAO()->setValue(BACKUP_INCLUDE_PATHS_KEY, paths);
    } catch (const std::exception& e) {
        QV_WARNING("Backup include paths not cached: {}", e.what());
    }
}

// The device record carries the best upload speed measured, sent once each time it improves.
void BackupService::Impl::checkUploadSpeedChanges()
{
    const auto measured = throttle.getMaxUploadSpeed();
    auto& client = *svc<ClientInfo>();
    // Zero means nothing has been measured yet. A lower speed than the stored one is not sent, and
    // storing the new value before the record is sent keeps it from being sent again.
    if (measured == 0 || client.getAverageUploadSpeed() >= measured)
        return;
    client.setAverageUploadSpeed(measured);
    svc<AccountInfo>()->populateDeviceInfo();
}

void BackupService::Impl::checkBackupDirsChanges()
{
    // Until the configuration is known, folders must not be added to the empty document; the short
    // circuit leaves the folder question unasked until then.
    if (!configurationKnown || !svc<ClientInfo>()->isBackupDirsChanged())
        return;
    try {
        // Takes the path for a retrieved document, which adds jobs for new folders and submits
        // them. The device record follows only if that did not throw.
        initConfiguration(true);
        svc<AccountInfo>()->populateDeviceInfo();
    } catch (...) {
        QV_ERROR("Backup folders update failed: {}", currentExceptionWhat());
    }
}

// ---- BackupService

BackupService::BackupService()
{
    m_impl->owner = this;
    // Runs on the empty document, so that jobs asking before the first fetch get a key type that
    // follows the settings.
    m_impl->configureEncryptionKeyType();
}

BackupService::~BackupService() = default;

void BackupService::initConfiguration()
{
    nlohmann::json document;
    const auto fetched = m_impl->fetch(document);
    if (fetched == BackupFetch::Document) {
        m_impl->adopt(document);
        // Cleared after the adoption, which still has to log the first key type.
        m_impl->firstConfiguration = false;
    }
    if (fetched == BackupFetch::Failed) {
        // Nothing is created or submitted on a guess; the message check fetches again.
        m_impl->serviceConfigurationChanged = true;
    } else {
        try {
            m_impl->initConfiguration(fetched == BackupFetch::Document);
        } catch (...) {
            QV_ERROR("Backup configuration set-up failed: {}", currentExceptionWhat());
        }
    }
    lifecycleEventSuccess("generationBackupconfiguration", std::to_string(m_impl->current()->getGeneration()));
    auto& loop = *svc<Heartbeat>();
    // The listeners hold a bare pointer to the implementation, so the heartbeat must not call them
    // once this service is destroyed.
    loop.addHeartbeatListener("CheckBackupDirsChanges", [impl = &*m_impl] { impl->checkBackupDirsChanges(); });
    loop.addHeartbeatListener("CheckUploadSpeedChanges", [impl = &*m_impl] { impl->checkUploadSpeedChanges(); });
    loop.addHeartbeatListener(
        "OldObjectsByAgeHandlerRunOnce", [impl = &*m_impl] { impl->oldObjectsHandler.run(); },
        "BackupStartNeededTasks");
}

// Replaces the configuration instead of merging: edits not yet submitted and detached jobs go with
// the old object. Returns false both for a failed fetch and for a service without a document, and
// then leaves the current configuration in place.
bool BackupService::retrieveConfiguration()
{
    nlohmann::json document;
    if (m_impl->fetch(document) != BackupFetch::Document)
        return false;
    try {
        m_impl->adopt(document);
    } catch (...) {
        QV_ERROR("Get backup configuration failed: {}", currentExceptionWhat());
        return false;
    }
    m_impl->firstConfiguration = false;
    return true;
}

// Returns true if a service document was adopted or merged. Local edits are submitted afterwards
// in either case, so calling this regularly is enough to send them.
bool BackupService::checkConfigChanges()
{
    bool reloaded = false;
    if (m_impl->serviceConfigurationChanged) {
        nlohmann::json document;
        const auto fetched = m_impl->fetch(document);
        if (fetched == BackupFetch::None) {
            m_impl->serviceConfigurationChanged = false;
            // A service without a document does not overrule a local configuration that is already
            // known; default jobs are made only if there was none.
            if (!m_impl->configurationKnown) {
                try {
                    m_impl->initConfiguration(false);
                } catch (...) {
                    QV_ERROR("Backup configuration set-up failed: {}", currentExceptionWhat());
                }
            }
        } else if (fetched == BackupFetch::Document) {
            try {
                const auto local = m_impl->current();
                const auto newer = newBackupConfiguration(document);
                // The first successful fetch after an outage: there is no local state worth
                // merging, so the document is adopted and the set-up is completed.
                if (!m_impl->configurationKnown) {
                    m_impl->adopt(document);
                    m_impl->firstConfiguration = false;
                    m_impl->initConfiguration(true);
                    reloaded = true;
                } else if (newer->getGeneration() != local->getGeneration()) {
                    QV_INFO("Backup configuration changes detected");
                    // The handler works on the current jobs, so it is reset before the merge
                    // replaces or removes some of them.
                    m_impl->oldObjectsHandler.reset();
                    if (local->mergeConfiguration(newer))
                        m_impl->applyConfiguration();
                    // Done even if the merge returned false, because that result does not cover
                    // changed jobs, whose include paths may be different now.
                    m_impl->cacheBackupIncludePaths();
                    // Asking created() first keeps a reload from bringing the monitor into being.
                    // An existing one is refreshed to match the merged jobs.
                    if (FSMonitor::created())
                        svc<FSMonitor>()->refresh();
                    QV_INFO("Backup configuration reloaded");
                    reloaded = true;
                }
                // Cleared last: an exception above leaves the flag set, and the next call fetches
                // again.
                m_impl->serviceConfigurationChanged = false;
            } catch (...) {
                QV_ERROR("Get backup configuration failed: {}", currentExceptionWhat());
            }
        }
    }
    m_impl->updateBackupConfig();
    return reloaded;
}

// Only raises the flag; the fetch happens at the next checkConfigChanges.
void BackupService::setConfigurationChanged()
{
    m_impl->serviceConfigurationChanged = true;
}

void BackupService::startNeededTasks()
{
    // Comes before the loop because jobs ask the throttle, through the hooks, whether backups are
    // paused.
    m_impl->throttle.checkThrottling();
    for (const auto& job : m_impl->current()->jobs())
        if (job->timeToRun())
            startBackup(job);
}

// The pointer is a snapshot only with respect to adoption, which swaps the object. A merge changes
// the same object, so a holder sees its effects.
BackupConfiguration::Ptr BackupService::getDefaultBackupSets()
{
    return m_impl->current();
}

void BackupService::breakClientCache(const std::string& message)
{
    // The id is the text between the last colon and the last bar. In "purge:ABC|1" they stand at 5
    // and 9, so three characters from position 6 are taken: "ABC". A message without that shape is
    // ignored.
    const auto colon = message.rfind(':');
    const auto bar = message.rfind('|');
    if (colon == std::string::npos || bar == std::string::npos || bar <= colon)
        return;
    UUID id;
    try {
        id = UUID(message.substr(colon + 1, bar - colon - 1));
    } catch (const std::exception&) {
        return;
    }
    if (id == UUID())
        return;
    auto object = svc<db::QFSDAO>()->getQFSDataByObjID(id.getLong());
    if (!object)
        return;
    // The state is stored before the local path is looked at, so it is recorded even if the file
    // no longer exists here.
    object->setState(QFSObject::LOCAL_DELETED_PURGED);
    svc<db::QFSDAO>()->store(*object);
    if (!util::existsPath(object->getLocalPath()))
        return;
    for (const auto& job : m_impl->current()->jobs()) {
        if (!job->isScheduleContinuous())
            continue;
        for (const auto& path : job->getIncludePaths())
            if (util::hasParentOrEquals(path, object->getLocalPath()))
                job->setRunning(false);
    }
}

void BackupService::changeHostName()
{
    // "Host" is among the compared settings, so a new name is submitted at once, while an
    // unchanged name sends nothing. If submitting is not possible now, the edit waits for the next
    // check.
    m_impl->current()->addSetting("Host", svc<AccountInfo>()->getHostName());
    m_impl->updateBackupConfig();
}

bool BackupService::hasActiveJobs()
{
    return BackupTask::liveTasks() != 0;
}

// The monitor is reset only if it already exists, so that stopping does not create it.
void BackupService::shutdown()
{
    if (FSMonitor::created())
        svc<FSMonitor>()->reset();
    m_impl->oldObjectsHandler.reset();
    m_impl->throttle.shutdown();
}

Throttle& BackupService::getThrottle()
{
    return m_impl->throttle;
}

BackupSet::Ptr BackupService::newBackupSet(const nlohmann::json& ruleSet)
{
    // The handler is reset before the job list grows, as it is before a merge. The new job is not
    // submitted here: the next check finds one rule set more than in the baseline, unless the job
    // is detached.
    m_impl->oldObjectsHandler.reset();
    auto job = m_impl->current()->addNewJob(ruleSet);
    m_impl->cacheBackupIncludePaths();
    return job;
}

void BackupService::removeSyncBackupSet()
{
    const auto configuration = m_impl->current();
    for (const auto& job : configuration->jobs()) {
        if (job->isSync()) {
            // The watch goes first, while the configuration still holds the job. The return right
            // after the removal ends the walk over a list that has just changed; at most one sync
            // job is removed.
            if (FSMonitor::created())
                svc<FSMonitor>()->delWatch(job);
            configuration->remove(job);
            return;
        }
    }
}

std::string BackupService::getEncryptionMode() const
{
    return confCryptoAlgo.get();
}

EncryptionKeyTypes::EncryptionKeyType BackupService::getEncryptionKeyType() const
{
    return m_impl->encryptionKeyType;
}

bool BackupService::fileSatisfiesRule(const BackupSet::Ptr& job, const Path& path, bool isFile)
{
    if (!job->fileSatisfiesRule(path, isFile))
        return false;
    // A sync job may take files of the sync folder; other jobs must leave them alone even if their
    // own rules match.
    return job->isSync() || !isSyncTaskPath(path);
}

bool BackupService::isSyncTaskPath(const Path& path)
{
    // The device configuration's sync job names the sync folder whether or not sync runs now
    // (stopped by a setting or the service, or without its cloud root): a backup job that holds
    // the folder must still leave it alone.
    DeviceSet::Ptr syncJob;
    withService<RestoreJobService>([&](RestoreJobService& restore) {
        if (const auto configuration = restore.getDeviceConfiguration())
            syncJob = configuration->findSyncSet();
    });
    if (syncJob && syncJob->fileSatisfiesIncludePathRule(path))
        return true;
    // This method is static and finds the service through the registry. If another implementation
    // is registered there, only the device configuration's answer above counts.
    const auto service = std::dynamic_pointer_cast<BackupService>(svc<BackupJobService>().shared());
    if (!service)
        return false;
    // Second source: sync jobs held in the backup configuration itself. A path matches if it is
    // the sync folder or lies below it.
    for (const auto& job : service->m_impl->current()->jobs()) {
        if (!job->isSync())
            continue;
        for (const auto& syncPath : job->getIncludePaths())
            if (util::hasParentOrEquals(path, syncPath))
                return true;
    }
    return false;
}

std::string BackupService::encryptionKeyTypeToString(EncryptionKeyTypes::EncryptionKeyType type)
{
    // There is no default label, so compilers that check enum switches can point out a new
    // enumerator. A value outside the enum gets the text below.
    switch (type) {
    case EncryptionKeyTypes::SERVICE_KEY: return "Service provided";
    case EncryptionKeyTypes::PERSONAL_KEY: return "Personal";
    case EncryptionKeyTypes::NO_KEY: return "No key";
    }
    return "Unknown key";
}

// Registers a factory rather than a service. The factory also connects the hooks and the report
// source, so both exist as soon as the service does.
void provideBackupService()
{
    // Made on first use, once the settings are loaded.
    provideService<BackupJobService>([] {
        auto service = std::make_shared<BackupService>();
        setBackupJobServices(std::make_shared<BackupServiceJobHooks>(service));
        // The report callbacks capture a weak pointer for the same reason as the hooks. Once the
        // service is gone, they give an empty job list and no pause.
        std::weak_ptr<BackupService> weak = service;
        report::setBackupJobSource({[weak] {
                                        std::vector<JobSet::Ptr> jobs;
                                        if (const auto backup = weak.lock())
                                            for (const auto& job : backup->getDefaultBackupSets()->jobs())
                                                jobs.push_back(job);
                                        return jobs;
                                    },
                                    [weak] {
                                        const auto backup = weak.lock();
                                        return backup && backup->getThrottle().isPause();
                                    }});
        return service;
    });
}

} // namespace qv
