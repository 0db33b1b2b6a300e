// What the object source does for the sync folder alone, beside QFSObjectSource.h.
#pragma once

#include <system_error>
#include <vector>

#include "core/QFSObject.h"
#include "core/QFSObjectSourceJob.h"

namespace qv {

// The children the cloud holds current in the folder, listed whole before any of them changes
// state, so that the pages do not shift under the caller.
std::vector<QFSObject> activeCloudChildren(const QFSObject& folder);

// A sync folder deleted in the cloud is made actual again for what this device kept of it at
// `local`. The delete covered everything else the folder held, though the cloud left those objects
// as they were: whatever is not here any more stays deleted, also below the folders that are still
// here. The folder takes the cloud's new state; a failed request is returned. `job` may be empty.
std::error_code reviveSyncFolder(const BackupSetPtr& job, QFSObject& folder, const QFSObject::Path& local);

} // namespace qv
