/*
 * Puts a sync job over a folder and gives it what it needs to send files within the test process.
 * The constructor sets the job services before it makes the job and installs the uploader last;
 * the destructor waits for the uploads, then takes the starter and the services away. Both are set
 * through free functions rather than held by the object, so two of these objects must not overlap:
 * the first one destroyed would clear them for the other.
 */
#include "integration_sync/SyncUploads.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "daemon/BackupTask.h"
#include "daemon/Throttle.h"
#include "daemon/UploadRegistry.h"
#include "utils/Constants.h"

namespace qv::test {

namespace {

// What the backup service gives its jobs: a real throttle that never pauses, the service's key.
class SyncJobServices : public BackupJobServices {
public:
    bool isPause() const override { return false; }
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override
    {
        return EncryptionKeyTypes::SERVICE_KEY;
    }
    std::string getEncryptionMode() const override { return "AES256"; }
    void doThrottleByNetworkSpeed(std::uint64_t speed) override { m_throttle.doThrottleByNetworkSpeed(speed); }
    void postUpload(BackupSet::UploadStep step, std::optional<std::chrono::microseconds> delay) override
    {
        m_throttle.postUpload(std::move(step), delay);
    }

private:
    Throttle m_throttle{std::chrono::seconds(1), std::chrono::milliseconds(200)};
};

} // namespace

SyncUploads::SyncUploads(const boost::filesystem::path& folder)
{
    setBackupJobServices(std::make_shared<SyncJobServices>());
    m_configuration = newBackupConfiguration(
        {{"generation", 1}, {"backupRuleSets", nlohmann::json::array()}, {"detachedRuleSets", nlohmann::json::array()}});
    m_job = m_configuration->addNewJob({{"name", sync::syncJobName},
                                        {"includePath", folder.string()},
                                        {"archivedMaxAge", 30},
                                        {"maxVersionsNumber", 20},
                                        {"versionMaxAge", 30},
                                        {"detached", true}});
    m_job->setSync(true);
    installUploader();
}

SyncUploads::~SyncUploads()
{
    // The result is dropped: uploads still under way after the default 120 seconds do not stop the
    // teardown.
    finished();
    setUploadStarter(nullptr);
    setBackupJobServices(nullptr);
}

bool SyncUploads::finished(std::chrono::seconds limit) const
{
    return eventually([this] { return !jobUploadsUnderWay(m_job); }, limit);
}

} // namespace qv::test
