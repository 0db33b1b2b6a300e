/*
 * Forwards the object source's job queries to the wrapped backup set. of() and setOf() convert
 * between the two views. Every forwarding method dereferences the set without a check, so a null
 * set has to be turned away before construction, as of() does.
 */
#include "core/UploaderJob.h"

#include "core/QFSObject.h"
#include "daemon/BackupSet.h"

namespace qv {

std::shared_ptr<ObjectSourceJob> UploaderJob::of(const boost::intrusive_ptr<BackupSet>& set)
{
    if (!set)
        return nullptr;
    return std::make_shared<UploaderJob>(set);
}

boost::intrusive_ptr<BackupSet> UploaderJob::setOf(const std::shared_ptr<ObjectSourceJob>& job)
{
    if (!job)
        return nullptr;
    // A job made by of() hands back its own set. Any other implementation is asked for its job
    // set, and the cast below gives null when that is null or no BackupSet.
    if (const auto* own = dynamic_cast<const UploaderJob*>(job.get()))
        return own->m_set;
    const JobSetPtr set = job->getJobSet();
    return boost::intrusive_ptr<BackupSet>(dynamic_cast<BackupSet*>(set.get()));
}

UploaderJob::UploaderJob(boost::intrusive_ptr<BackupSet> set) : m_set(std::move(set)) {}

bool UploaderJob::isSync() const
{
    return m_set->isSync();
}

std::string UploaderJob::getId() const
{
    return m_set->getId().str();
}

std::string UploaderJob::getName() const
{
    return m_set->getName().str();
}

bool UploaderJob::fileSatisfiesRule(const boost::filesystem::path& path, bool isFile) const
{
    return m_set->fileSatisfiesRule(path, isFile);
}

void UploaderJob::checkInterrupt()
{
    m_set->checkInterrupt();
}

void UploaderJob::growTransferred(const QFSObject& object, bool subtract)
{
    m_set->growTransferred(object, subtract);
}

std::int64_t& UploaderJob::getMirroringCutoff()
{
    // The interface returns a reference, so the value is copied into a member that outlives the
    // call. A later call overwrites what an earlier reference shows.
    m_mirroringCutoff = m_set->getMirroringCutoff();
    return m_mirroringCutoff;
}

std::int64_t& UploaderJob::getVersionCutoffNumber()
{
    m_versionCutoffNumber = m_set->getVersionCutoffNumber();
    return m_versionCutoffNumber;
}

EncryptionKeyTypes::EncryptionKeyType UploaderJob::getEncryptionKeyType() const
{
    return m_set->getEncryptionKeyType();
}

JobSetPtr UploaderJob::getJobSet()
{
    return m_set;
}

} // namespace qv
