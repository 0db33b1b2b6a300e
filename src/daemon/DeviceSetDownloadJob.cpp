/*
 * Adapts a device job to the interface the transfer engine works with. Each object shares
 * ownership of its job and passes progress, interrupt and pause calls straight on to it; only the
 * target folder and the keep-original answer are decided here.
 */
#include "daemon/DeviceSetDownloadJob.h"

#include <memory>

namespace qv {

DownloadJob::Ptr DeviceSetDownloadJob::of(const DeviceSet::Ptr& job, const Path& syncFolder)
{
    if (!job)
        return nullptr;
    return std::make_shared<DeviceSetDownloadJob>(job, syncFolder);
}

JobSetPtr DeviceSetDownloadJob::getJobSet() const
{
    // The reference count lives in the job itself, so a second pointer made from the raw one
    // shares ownership.
    return JobSetPtr(m_job.get());
}

std::string DeviceSetDownloadJob::getId() const
{
    return m_job->getId().str();
}

std::string DeviceSetDownloadJob::getName() const
{
    return m_job->getName().str();
}

bool DeviceSetDownloadJob::isSync() const
{
    return m_job->isSync();
}

bool DeviceSetDownloadJob::keepsOriginal() const
{
    // A restore job with a RestoreArchived rule answers true even if its stored directive is
    // Overwrite; the sync job always reports Overwrite, so it answers false.
    return m_job->getOverWriteDirective() == OverwriteDirectives::RestoreArchived;
}

DownloadJob::Path DeviceSetDownloadJob::getTargetFolder() const
{
    // The sync job's own target path is not used: without a given sync folder the result is empty.
    return m_job->isSync() ? m_syncFolder : m_job->getTargetPath();
}

void DeviceSetDownloadJob::checkInterrupt()
{
    m_job->checkInterrupt();
}

bool DeviceSetDownloadJob::isPauseTime() const
{
    return m_job->isPauseTime();
}

void DeviceSetDownloadJob::setActiveObject(const Path& localPath, const Path& cloudPath, const std::string& status,
                                           std::uint64_t done, std::uint64_t size)
{
    m_job->setActiveObject(ActiveObject{localPath, cloudPath, status, done, size});
}

void DeviceSetDownloadJob::resetActiveObject(const Path& localPath, const Path& cloudPath)
{
    m_job->resetActiveObject(ActiveObject{localPath, cloudPath, {}, 0, 0});
}

void DeviceSetDownloadJob::growTransferred(const QFSObject& object, bool decrease)
{
    m_job->growTransferred(object, decrease);
}

void DeviceSetDownloadJob::growRemaining(const QFSObject& object, bool decrease)
{
    m_job->growRemaining(object, decrease);
}

} // namespace qv
