// A backup job: a job set (daemon/JobSet.h) that knows its retention limits and hands its upload
// steps and pause questions to the backup service's throttle. Thread use as for JobSet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/QFSObjectSourceJob.h"
#include "daemon/JobSet.h"

namespace qv {

class BackupSet : public virtual JobSet {
public:
    using Ptr = boost::intrusive_ptr<BackupSet>;
    using UploadStep = std::function<void()>;

    // Retention values of the rules, -1 when a rule does not set one.
    virtual std::int64_t getMirroringCutoff() const = 0;
    virtual std::int64_t getVersionCutoff() const = 0;
    virtual std::int64_t getVersionCutoffNumber() const = 0;
    virtual bool isPauseTime() const = 0;
    virtual EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const = 0;
    virtual std::string getEncryptionMode() const = 0;
    virtual void doThrottleByNetworkSpeed(std::uint64_t speed) = 0;
    virtual void postUpload(UploadStep step, std::optional<std::chrono::microseconds> delay) = 0;
};

// What a backup job asks of the backup service and its upload throttle. The backup service
// implements it and installs it when it starts (setBackupJobServices); the calls come from the
// jobs' task and worker threads. Until one is installed a backup job never pauses, and the
// questions only the service can answer (encryption, uploads) fail with a runtime error.
class BackupJobServices {
public:
    virtual ~BackupJobServices() = default;

    virtual bool isPause() const = 0;
    virtual EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const = 0;
    virtual std::string getEncryptionMode() const = 0;
    virtual void doThrottleByNetworkSpeed(std::uint64_t speed) = 0;
    // Runs the upload step when the throttle allows, not before the delay.
    virtual void postUpload(BackupSet::UploadStep step, std::optional<std::chrono::microseconds> delay) = 0;
};

void setBackupJobServices(std::shared_ptr<BackupJobServices> services);
// Whether the installed services pause every backup upload now; false until they are installed.
bool backupJobsPaused();

} // namespace qv
