// The sync service: keeps the account's one sync folder identical on every device. It owns the
// sync restorer (cloud to device) and its thread, makes sure the cloud sync root and the sync backup
// job (device to cloud) exist, polls the service's sync event feed into the event store, and keeps
// the sync backup job from uploading while the restorer writes. Provided to the daemon core as its
// SyncJobService. The heartbeat thread calls everything; prepareAndGetSyncRoot, hasActiveJobs and
// isSyncTaskPath may come from any thread. Polls and the sync root's checks block on the network.
#pragma once

#include <optional>

#include "core/CoreModule.h"
#include "core/QFSObject.h"
#include "daemon/BackupSet.h"
#include "daemon/DeviceSet.h"
#include "daemon/JobServices.h"
#include "daemon/SyncRestorer.h"
#include "utils/Constants.h"

namespace qv::sync {

class Service : public SyncJobService {
public:
    Service();
    ~Service() override;

    void initConfiguration() override;
    void startNeededTasks() override;
    bool hasActiveJobs() override;
    std::optional<QFSObject> prepareAndGetSyncRoot() override;

    // One poll of the event feed (at most every 5 s; 35 s after a poll that brought nothing new).
    void invokeActions();
    // The next heartbeat pass polls the feed whatever the last poll brought: the cloud refused an
    // upload whose folder another device has just deleted. Safe from any thread.
    void pollSoon();
    // The sync backup job, made when missing; null while no backup service is provided.
    BackupSet::Ptr prepareAndGetSyncBackupSet();
    // A sync backup job left from an earlier run does not scan a folder the restorer cannot keep:
    // what has not come down would count as deleted here.
    void holdSyncBackupSet();
    bool isSyncTaskPath(const QFSObject::Path& path);
    // Stops the restorer (waiting for its thread) and drops the sync backup job.
    void reset();
    Restorer& restorer();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// Provides the sync service to the daemon core (svc<SyncJobService>()).
void provideSyncService();

} // namespace qv::sync
