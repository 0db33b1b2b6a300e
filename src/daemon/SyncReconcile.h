// The reconciliation pass of the sync folder: once the sync events have settled, it compares the
// three states of the folder (the local files, the mirror rows, the cloud's active tree) and repairs
// any difference an event missed or misapplied, in both directions, without a restart. It acts by
// id and writes only where the local copy is the one the mirror knows: a cloud change comes down
// to the object's current parent and name (through the restorer: it marks the objects waiting, and
// re-places an object that waits where the cloud holds it now), a change made here goes up through
// the sync job (daemon/SyncLocalChanges.h). It resolves two active objects of one name in one cloud
// folder by a rule every device computes alike.
//
// run is called on the sync service's restorer thread, never beside a restorer run; the other
// calls may come from any thread.
#pragma once

#include "core/CoreModule.h"
#include "core/QFSObject.h"
#include "daemon/BackupSet.h"
#include "daemon/DeviceSet.h"

namespace qv::sync {

class Reconciler {
public:
    Reconciler();
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;
    ~Reconciler();

    // Sync events came in: a pass is due once they are applied.
    void eventsSeen();
    // Events came in since the last pass, or the last pass is long ago.
    bool isDue() const;
    // One pass below `root`, the cloud sync folder with the local sync folder as its local path:
    // what changed in the cloud comes down (marked waiting for the restorer), what changed here goes
    // up through `syncJob`, the sync backup job (none: nothing goes up). Blocks on the network. True
    // when it left objects waiting to come down.
    bool run(const QFSObject& root, const DeviceSet::Ptr& job, const BackupSet::Ptr& syncJob);
    // The pass writes into the sync folder: the sync backup job must not scan it now.
    bool isWriting() const;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv::sync
