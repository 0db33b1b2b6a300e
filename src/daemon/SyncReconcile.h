// The reconciliation pass of the sync folder: once the sync events have settled, it compares the
// three states of the folder (the local files, the mirror rows, the cloud's active tree) and brings
// back to the cloud's state what an event missed or misapplied, without a restart. It acts by id,
// only where the local copy is the one the mirror knows: a file changed here since stays for the
// sync job to send up. It resolves two active objects of one name in one cloud folder by a rule
// every device computes alike, and downloads through the restorer (it marks the objects waiting).
//
// run is called on the sync service's restorer thread, never beside a restorer run; the other
// calls may come from any thread.
#pragma once

#include "core/CoreModule.h"
#include "core/QFSObject.h"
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
    // One pass below `root`, the cloud sync folder with the local sync folder as its local path.
    // Blocks on the network. True when it left objects waiting to come down.
    bool run(const QFSObject& root, const DeviceSet::Ptr& job);
    // The pass writes into the sync folder: the sync backup job must not scan it now.
    bool isWriting() const;

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

} // namespace qv::sync
