// The sync restorer: brings the cloud's changes of the account's sync folder down to the local
// sync folder. It holds the sync job; its first run restores the whole folder, its event run
// applies the stored sync events (core/SyncDAO.h) one at a time, oldest first: download, rename,
// delete, and the share events. Every name from the service is a single safe component and every
// local path it writes, renames or removes stays strictly inside the sync folder.
// Its writes, renames and removals in the sync folder, and the downloads', take the jobs' file
// identity (daemon/JobFileIdentity.h); the mirror, the event store and the cloud keep the daemon's.
//
// initialRun and run block (downloads included) and are called on the sync service's restorer
// thread, one at a time; isRun, isBackupAllowed, reset and resetFirstRun may come from any thread.
#pragma once

#include <functional>
#include <optional>

#include "core/CoreModule.h"
#include "core/QFSObject.h"
#include "core/SyncEvent.h"
#include "daemon/DeviceSet.h"

namespace qv::sync {

class Restorer {
public:
    // The cloud sync folder with the local sync folder as its local path (empty when none).
    using SyncRootSource = std::function<std::optional<QFSObject>()>;

    explicit Restorer(SyncRootSource syncRoot);
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    virtual ~Restorer();

    void setDeviceSet(DeviceSet::Ptr job);
    DeviceSet::Ptr getDeviceSet() const;
    // A first run or an event run is under way.
    bool isRun() const;
    // Nothing is written into the sync folder that the sync backup job could take for a change.
    bool isBackupAllowed() const;
    // Restores the whole sync folder; when it was not stopped, `event` becomes the feed position.
    void initialRun(const SyncEvent& event);
    // Applies the pending events until none is left or the job is asked to stop.
    void run();
    void reset();
    void resetFirstRun();
    // Whether the gate kept a local copy from a download since the last call: that copy is to go
    // up, and the reconciliation sends what the sync job has not.
    bool takeRefused();
    // The reconciliation left objects waiting: the next run tries every waiting object, whatever
    // delay earlier failures set. The restorer's thread.
    void retryWaitingSoon();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// True when `path` lies strictly inside `root` after links and dot components are resolved, and
// its last component is a single safe name.
bool isInsideSyncFolder(const QFSObject::Path& path, const QFSObject::Path& root);

} // namespace qv::sync
