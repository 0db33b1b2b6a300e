// The local side of the sync folder's reconciliation: what stands in the sync folder changed here
// and was never sent (its event missed, a copy the gate kept from a download, a row the pass
// dropped because its object left the cloud) goes up through the sync job, as the change monitor
// sends a change: a file the mirror does not know as it stands is handed to the job's uploads
// (one upload of a file at a time, whoever hands it on) into its folder's cloud folder, which is
// made when missing; a folder the mirror does not know is made; an item deleted here is archived
// by the job's own judgement of a row whose local copy is gone. Nothing here writes into the sync
// folder. A change the watcher may still report is left to it: one the change monitor holds, one
// younger than the sync job's settling, and all that follows once the job took in a change of
// its own meanwhile (the next pass looks again).
//
// Called on the sync service's restorer thread; blocks on the network (folders, archives).
#pragma once

#include <functional>

#include <boost/filesystem/path.hpp>

#include "core/QFSObject.h"
#include "daemon/BackupSet.h"

namespace qv::sync {

// Walks the local tree below `root` as the jobs see it (bounded, links not followed) and sends up
// what the mirror does not know there. Stops early when `stopped` says so, or at the first request
// that fails (the next pass finds the rest).
void sendLocalChanges(const BackupSet::Ptr& job, const boost::filesystem::path& root,
                      const std::function<bool()>& stopped);
// The row's object is active in the cloud and its local copy is gone here: deleted here, it is
// archived (unless a move away from its place still settles).
void sendDeletedHere(const BackupSet::Ptr& job, const QFSObject& row);

} // namespace qv::sync
