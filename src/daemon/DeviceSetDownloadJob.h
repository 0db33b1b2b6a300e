// A device job (a restore job or the sync job) as the owner of downloads: the transfer engine
// sees it only through core/DownloadJob.h. Thread use as for DeviceSet.
#pragma once

#include "core/DownloadJob.h"
#include "daemon/DeviceSet.h"

namespace qv {

class DeviceSetDownloadJob : public DownloadJob {
public:
    DeviceSetDownloadJob(DeviceSet::Ptr job, Path syncFolder)
        : m_job(std::move(job)), m_syncFolder(std::move(syncFolder))
    {
    }

    // Null for a null job: the download then has no job. The sync job's downloads stay inside
    // the sync folder, when it is given.
    static DownloadJob::Ptr of(const DeviceSet::Ptr& job, const Path& syncFolder = {});

    JobSetPtr getJobSet() const override;
    std::string getId() const override;
    std::string getName() const override;
    bool isSync() const override;
    bool keepsOriginal() const override;
    // A restore job's target; the sync job's folder as given.
    Path getTargetFolder() const override;
    void checkInterrupt() override;
    bool isPauseTime() const override;
    void setActiveObject(const Path& localPath, const Path& cloudPath, const std::string& status, std::uint64_t done,
                         std::uint64_t size) override;
    void resetActiveObject(const Path& localPath, const Path& cloudPath) override;
    void growTransferred(const QFSObject& object, bool decrease) override;
    void growRemaining(const QFSObject& object, bool decrease) override;

private:
    DeviceSet::Ptr m_job;
    Path m_syncFolder;
};

} // namespace qv
