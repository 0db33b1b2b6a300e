// What the daemon core calls of the job services: the backup service (scheduled and continuous
// backup jobs), the restore service (restore jobs and the device configuration) and the sync
// service. Each service implements its interface and is provided to the program at start
// (ProvidedService.h); while one is not provided, the daemon runs without those jobs and says so
// in its log. Every operation here is called on the daemon's main thread (the heartbeat loop)
// unless its comment says otherwise, and may block on the network.
#pragma once

#include <optional>
#include <string>

#include "core/QFSObject.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/ProvidedService.h"

namespace qv {

class BackupJobService {
public:
    virtual ~BackupJobService() = default;

    // Loads the configuration (fetching the service's copy) and adds the service's own heartbeat
    // listeners; once, before the first heartbeat pass.
    virtual void initConfiguration() = 0;
    // Fetches and applies the service's copy; true when the service answered with a document.
    virtual bool retrieveConfiguration() = 0;
    // Reloads a configuration that the service changed; true when it found a new generation.
    virtual bool checkConfigChanges() = 0;
    // Any thread: the service's copy may have changed and must be fetched.
    virtual void setConfigurationChanged() = 0;
    // Heartbeat listener "BackupStartNeededTasks".
    virtual void startNeededTasks() = 0;
    // The backup jobs; null before the configuration is loaded.
    virtual BackupConfiguration::Ptr getDefaultBackupSets() = 0;
    // Device action "BreakClientCache" with its message.
    virtual void breakClientCache(const std::string& message) = 0;
    virtual void changeHostName() = 0;
    // Any thread.
    virtual bool hasActiveJobs() = 0;
    virtual void shutdown() = 0;
};

class RestoreJobService {
public:
    virtual ~RestoreJobService() = default;

    virtual void initConfiguration() = 0;
    virtual bool retrieveConfiguration() = 0;
    virtual bool checkConfigChanges() = 0;
    // Any thread.
    virtual void setConfigurationChanged() = 0;
    // Heartbeat listener "RestoreStartStopNeededTasks".
    virtual void startStopNeededTasks() = 0;
    // The restore and sync jobs; null before the configuration is loaded.
    virtual DeviceConfiguration::Ptr getDeviceConfiguration() = 0;
    virtual void changeHostName() = 0;
    // Any thread.
    virtual bool hasActiveJobs() = 0;
    virtual void shutdown() = 0;
};

class SyncJobService {
public:
    virtual ~SyncJobService() = default;

    virtual void initConfiguration() = 0;
    // Heartbeat listener "SyncStartNeededTasks".
    virtual void startNeededTasks() = 0;
    // Any thread.
    virtual bool hasActiveJobs() = 0;
    // Worker thread: the cloud sync folder, created when missing; empty when there is none.
    virtual std::optional<QFSObject> prepareAndGetSyncRoot() = 0;
};

QV_PROVIDED_SERVICE(BackupJobService);
QV_PROVIDED_SERVICE(RestoreJobService);
QV_PROVIDED_SERVICE(SyncJobService);

} // namespace qv
