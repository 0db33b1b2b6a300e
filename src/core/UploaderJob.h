// The object source's view of a backup job (core/QFSObjectSourceJob.h) over the job model's
// backup set, so that an upload hands its own job to the object source. Thread use as the set's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "core/QFSObjectSourceJob.h"

namespace qv {

class BackupSet;

class UploaderJob : public ObjectSourceJob {
public:
    // Null for a null set.
    static std::shared_ptr<ObjectSourceJob> of(const boost::intrusive_ptr<BackupSet>& set);
    // The backup set behind an object-source job; null when there is none or it is no backup set.
    static boost::intrusive_ptr<BackupSet> setOf(const std::shared_ptr<ObjectSourceJob>& job);

    explicit UploaderJob(boost::intrusive_ptr<BackupSet> set);

    bool isSync() const override;
    std::string getId() const override;
    std::string getName() const override;
    bool fileSatisfiesRule(const boost::filesystem::path& path, bool isFile) const override;
    void checkInterrupt() override;
    void growTransferred(const QFSObject& object, bool subtract) override;
    // Read from the set at each call; the object source only reads them.
    std::int64_t& getMirroringCutoff() override;
    std::int64_t& getVersionCutoffNumber() override;
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override;
    JobSetPtr getJobSet() override;

private:
    boost::intrusive_ptr<BackupSet> m_set;
    std::int64_t m_mirroringCutoff = -1;
    std::int64_t m_versionCutoffNumber = -1;
};

} // namespace qv
