// The backup service: owns the device's backup configuration and keeps it in step with the cloud
// service's copy (fetch, merge by generation, submission), creates the default jobs of a new
// device, starts the due backup jobs (one BackupTask each), runs the purge of old versions by the
// jobs' retention rules, and answers the jobs' and scans' questions (rules, encryption, pause). Created once and provided to the daemon core as its
// BackupJobService. The heartbeat (main) thread calls everything except fileSatisfiesRule,
// getEncryptionKeyType, getEncryptionMode, hasActiveJobs and setConfigurationChanged, which any
// thread may call. Fetches and submissions block on the network; none throws out of the service
// except the first creation of a configuration, whose service errors reach initConfiguration's log.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/JobServices.h"

namespace qv {

class Throttle;

class BackupService : public BackupJobService {
public:
    BackupService();
    ~BackupService() override;

    void initConfiguration() override;
    bool retrieveConfiguration() override;
    bool checkConfigChanges() override;
    void setConfigurationChanged() override;
    void startNeededTasks() override;
    BackupConfiguration::Ptr getDefaultBackupSets() override;
    void breakClientCache(const std::string& message) override;
    void changeHostName() override;
    bool hasActiveJobs() override;
    void shutdown() override;

    BackupSet::Ptr newBackupSet(const nlohmann::json& ruleSet);
    void removeSyncBackupSet();
    std::string getEncryptionMode() const;
    // The upload throttle of every backup job; any thread.
    Throttle& getThrottle();
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const;

    // What the scans apply to every object: the job's own rules, and outside the sync job, never
    // a path in the sync folder.
    static bool fileSatisfiesRule(const BackupSet::Ptr& job, const Path& path, bool isFile);
    // Whether the path lies in the sync folder: the include path of the device configuration's sync
    // job, or of the sync job's backup side.
    static bool isSyncTaskPath(const Path& path);
    // "Service provided", "Personal", "No key" or "Unknown key".
    static std::string encryptionKeyTypeToString(EncryptionKeyTypes::EncryptionKeyType type);

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// Provides the backup service to the daemon core (svc<BackupJobService>()).
void provideBackupService();

} // namespace qv
