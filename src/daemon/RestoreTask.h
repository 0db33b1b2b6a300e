// One run of a device job: brings the job's cloud folders and files into its local target. An
// index thread lists the cloud tree into the restore state store (core/RestoreDAO.h) while a scan
// thread follows it folder by folder and hands every file that must come down to the downloader;
// failed downloads are retried on the store's schedule at the end of the run. Dropping the
// RestoreTask does not end the run: its threads and handlers share its state. run returns at once;
// the end of the run happens on whichever thread released the last hold of the run.
// Every file call of the run in the target (looking, making folders, setting their times) and the
// downloads' writes take the jobs' file identity (daemon/JobFileIdentity.h); the restore state
// store, the cloud and the downloads' work files in TmpDir keep the daemon's own.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/MultiThreadExecutor.h"
#include "core/QFSObject.h"
#include "daemon/DeviceSet.h"

namespace qv {

// Called with the job's stop flag (or, for a single object, with "failed").
using OnFinishCallback = std::function<void(bool)>;
// A hold token: every piece of work of one stage keeps a copy; the release of the last runs the
// stage's end. The bool, when present, means "failed".
using OnFinishFinalizer = std::shared_ptr<bool>;

// How the restore hands one object to the transfer engine: the download of `object` (its local
// path set) is scheduled on the job's worker queue and `done` runs once with the outcome. The
// transfer engine installs it when the program starts.
struct DownloadOutcome {
    std::exception_ptr error;
    // The object as downloaded (its local path is where the file now is).
    std::optional<QFSObject> object;
    // The wait the service asked for a frozen object.
    std::optional<std::chrono::microseconds> delay;
};
struct DownloadRequest {
    DeviceSet::Ptr job;
    QFSObject object;
    std::function<void(const DownloadOutcome&)> done;
};
using DownloadStarter = std::function<MtSchedule(DownloadRequest request)>;
void setDownloadStarter(DownloadStarter starter);
// Installs the transfer engine's downloader as the starter.
void installDownloader();

class RestoreTask {
public:
    explicit RestoreTask(DeviceSet::Ptr job);
    virtual ~RestoreTask();

    void run(OnFinishCallback onFinish, OnFinishCallback onIndexed);

    // Whether the target is one the restore may write into: absolute, canonical, no system
    // folder. Tells why not.
    static bool isSafeTargetPath(const Path& target, std::string& reason);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace qv
