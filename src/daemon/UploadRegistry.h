// The uploads of the jobs' files under way, whoever hands them on (a scan, the change monitor, the
// sync restorer): one upload of a file at a time, and the jobs' counters reset only while none of
// a job's uploads runs. The transfer engine installs the starter when the program starts
// (installUploader, daemon/BackupTask.h). Any thread; nothing here blocks beyond its own lock.
#pragma once

#include <functional>

#include <boost/filesystem/path.hpp>

#include "core/MultiThreadExecutor.h"
#include "core/QFSObject.h"
#include "core/QFSObjectSourceJob.h"
#include "daemon/BackupSet.h"

namespace qv {

// How a scan hands one file to the transfer engine: the upload of `file` into the cloud `folder`
// is scheduled on the job's worker queue and `done` runs once when it ended, with whether it
// failed (the file then did not reach the cloud). The transfer engine installs it when the
// program starts.
struct UploadRequest {
    BackupSet::Ptr job;
    BackupSetPtr sourceJob;
    QFSObject file;
    QFSObject folder;
    std::function<void(bool failed)> done;
};
using UploadStarter = std::function<MtSchedule(UploadRequest request)>;
void setUploadStarter(UploadStarter starter);
// The installed starter (empty when none), behind one rule: a file whose upload runs is not sent
// again meanwhile. A request for it waits (an empty handle is returned) and, once the running
// upload ended, goes only if that upload failed or the file changed since it was handed on; else
// it ends as done, and what it counted as remaining goes back. With `countsRemaining`, the starter
// counts the file as remaining for its job itself, for a caller outside the job's own run.
UploadStarter uploadStarter(bool countsRemaining = false);
// Whether an upload of the file runs or waits behind the starter.
bool uploadUnderWay(const boost::filesystem::path& file);
// Whether an upload of the job's runs or waits behind the starter.
bool jobUploadsUnderWay(const BackupSet::Ptr& job);
// Resets the job's session counters unless an upload of it runs or waits behind the starter (its
// end still gives back what it counted); says whether it did.
bool resetCountersWhenIdle(const BackupSet::Ptr& job);
// The job as the object source and the uploader take it.
BackupSetPtr makeObjectSourceJob(const BackupSet::Ptr& job);

} // namespace qv
