/*
 * Ties backup jobs to one process-wide slot holding the installed services. A job reads its
 * retention limits from the rule set once, at construction, but loads the slot anew on every
 * pause, encryption, throttle or upload call. While the slot is empty, the pause question answers
 * false and the others throw, so services must be installed before a job uploads.
 */
#include "daemon/BackupSetImpl.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "utils/Error.h"

namespace qv {

namespace {

std::atomic<std::shared_ptr<BackupJobServices>>& backupJobServices()
{
    static std::atomic<std::shared_ptr<BackupJobServices>> services;
    return services;
}

std::shared_ptr<BackupJobServices> requireBackupJobServices()
{
    // The returned shared pointer keeps the services alive for the caller's whole call, even if
    // another thread replaces them meanwhile.
    auto services = backupJobServices().load();
    if (!services)
        QV_THROW(std::runtime_error("The backup service is not running"));
    return services;
}

} // namespace

void setBackupJobServices(std::shared_ptr<BackupJobServices> services)
{
    backupJobServices() = std::move(services);
}

// A retention rule without "length" sets nothing: a length of 0 would purge every version.
BackupSetImpl::BackupSetImpl(JobConfiguration* configuration, json& ruleSet)
    : JobSetImpl<BackupSetImpl>(configuration, ruleSet, true)
{
    std::lock_guard guard(configurationLock());
    for (const auto& rule : ruleSet.at("brs")) {
        const auto verb = rule.at("verb").get<int>();
        const auto length = rule.contains("length") ? rule.at("length").get<std::int64_t>() : -1;
        // Rules apply in order and the last of a verb wins: a length of 10 followed by a rule
        // without one leaves -1.
        if (verb == Verbs::MaxVersionsNumber)
            m_versionCutoffNumber = length;
        else if (verb == Verbs::VersionMaxAge)
            m_versionCutoff = length;
        else if (verb == Verbs::ArchivedMaxAge)
            m_mirroringCutoff = length;
    }
}

std::string BackupSetImpl::getType() const
{
    return isSync() ? "syncBackup" : "backup";
}

bool backupJobsPaused()
{
    // One load serves both the null check and the call, so a concurrent replacement cannot come
    // between them.
    const auto services = backupJobServices().load();
    return services && services->isPause();
}

bool BackupSetImpl::isPauseTime() const
{
    return backupJobsPaused();
}

EncryptionKeyTypes::EncryptionKeyType BackupSetImpl::getEncryptionKeyType() const
{
    return requireBackupJobServices()->getEncryptionKeyType();
}

std::string BackupSetImpl::getEncryptionMode() const
{
    return requireBackupJobServices()->getEncryptionMode();
}

void BackupSetImpl::doThrottleByNetworkSpeed(std::uint64_t speed)
{
    requireBackupJobServices()->doThrottleByNetworkSpeed(speed);
}

void BackupSetImpl::postUpload(UploadStep step, std::optional<std::chrono::microseconds> delay)
{
    requireBackupJobServices()->postUpload(std::move(step), delay);
}

BackupSet* newBackupSet(JobConfiguration* configuration, json& ruleSet)
{
    // Frees the job if timeToRun() throws; after release() only the caller holds it.
    auto job = std::make_unique<BackupSetImpl>(configuration, ruleSet);
    job->timeToRun();
    return job.release();
}

} // namespace qv
