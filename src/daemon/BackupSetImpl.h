// The backup job's implementation: the common job set plus the retention values of its rules;
// pause, encryption and upload questions go to the installed BackupJobServices.
#pragma once

#include "daemon/BackupSet.h"
#include "daemon/JobSetImpl.h"

namespace qv {

class BackupSetImpl : public JobSetImpl<BackupSetImpl>, public BackupSet {
public:
    BackupSetImpl(JobConfiguration* configuration, json& ruleSet);

    std::string getType() const override;
    std::int64_t getMirroringCutoff() const override { return m_mirroringCutoff; }
    std::int64_t getVersionCutoff() const override { return m_versionCutoff; }
    std::int64_t getVersionCutoffNumber() const override { return m_versionCutoffNumber; }
    bool isPauseTime() const override;
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override;
    std::string getEncryptionMode() const override;
    void doThrottleByNetworkSpeed(std::uint64_t speed) override;
    void postUpload(UploadStep step, std::optional<std::chrono::microseconds> delay) override;

private:
    std::int64_t m_mirroringCutoff = -1;
    std::int64_t m_versionCutoff = -1;
    std::int64_t m_versionCutoffNumber = -1;
};

// Builds a backup job on a rule set of the configuration's document and gives it its first status.
// No reference is taken: the caller wraps the job in a pointer.
BackupSet* newBackupSet(JobConfiguration* configuration, json& ruleSet);

} // namespace qv
