// What the object source reads from a backup job: its kind, rules, limits and counters. The job
// model's backup job provides it; a null pointer means "no job". Called on the job's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/JobSetPtr.h"

namespace qv {

class QFSObject;

namespace EncryptionKeyTypes {
enum EncryptionKeyType : std::int32_t { SERVICE_KEY = 0, PERSONAL_KEY = 1, NO_KEY = 2 };
} // namespace EncryptionKeyTypes

class ObjectSourceJob {
public:
    using Ptr = std::shared_ptr<ObjectSourceJob>;

    virtual ~ObjectSourceJob() = default;

    virtual bool isSync() const = 0;
    // The job's UUID as text.
    virtual std::string getId() const = 0;
    virtual std::string getName() const = 0;
    virtual bool fileSatisfiesRule(const boost::filesystem::path& path, bool isFile) const = 0;
    // Throws qv::thread_interrupted when the job must stop at once.
    virtual void checkInterrupt() = 0;
    virtual void growTransferred(const QFSObject& object, bool subtract) = 0;
    // -1 when the job's rules set none.
    virtual std::int64_t& getMirroringCutoff() = 0;
    virtual std::int64_t& getVersionCutoffNumber() = 0;
    virtual EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const = 0;
    // The job as the process-wide signals carry it.
    virtual JobSetPtr getJobSet() = 0;
};

using BackupSetPtr = ObjectSourceJob::Ptr;

} // namespace qv
