// The backup configuration: the document the cloud service keeps for this device (its backup jobs,
// the pause, throttle and encryption settings), the backup jobs built on its rule sets, local
// edits, and the merge of a newer service copy. Owned by the backup service, which loads, merges
// and checks it on the heartbeat thread; job creation, settings and the copy sent to the service
// take the configuration lock and may come from any thread. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/BackupSet.h"
#include "daemon/EnumerableJobConfiguration.h"

namespace qv {

// The pause and throttle settings of the document, as the upload throttle takes them. Times of day
// are seconds since 1970-01-01 UTC; -1 means unset.
struct ThrottleConfiguration {
    bool pauseEnabled = false;
    std::int32_t pauseStart = -1;
    std::int32_t pauseEnd = -1;
    std::int32_t networkStart = -1;
    std::int32_t networkEnd = -1;
    std::int32_t networkBandwidth = -1; // Kbit/s
    std::int32_t networkPercentage = 100;
    std::int32_t cpuStart = -1;
    std::int32_t cpuEnd = -1;
    std::int32_t cpuPercentage = -1;
};

class BackupConfiguration : public EnumerableJobConfiguration<BackupSet::Ptr> {
public:
    using Ptr = boost::intrusive_ptr<BackupConfiguration>;
    // Removes a job's file-system watches before the job is replaced or removed; installed by the
    // file-system monitor when it starts.
    using WatchRemover = std::function<void(const BackupSet::Ptr& job)>;
    static void setWatchRemover(WatchRemover remover);

    // Throws AssertError for a document that is no object; a document without "generation", or a
    // rule set no job can be built from, leaves the empty local document and rethrows.
    void loadJsonConfiguration(const json& backupConfig);
    // The document as the service takes it: without "detachedRuleSets" and "defaultImplementation".
    json getBackupConfiguration() const;
    // A job from a short description ("name" and "includePath" required; "schedule", "startTime",
    // "enabled", "detached", "archivedMaxAge", "maxVersionsNumber", "versionMaxAge").
    BackupSet::Ptr addNewJob(const json& description);
    // Brings the newer service copy in; true when a pause, throttle, encryption or settings key
    // changed.
    bool mergeConfiguration(const Ptr& newer);
    bool isConfigChanged() override;
    std::string getEncryptionMethod() const;
    void addSetting(const std::string& key, const std::string& value);
    ThrottleConfiguration getThrottleConfiguration() const;
    void logNextStartTime(const BackupSet::Ptr& job) const;

private:
    const char* ruleSetsKey() const override { return "backupRuleSets"; }
    BackupSet::Ptr buildJob(json& ruleSet) override;
    // A job the service stored without an id gets one; the next start time goes to the log.
    void jobLoaded(const BackupSet::Ptr& job) override;
    // Detached jobs live only until the next load.
    void documentLoaded(json& document) override { document["detachedRuleSets"] = json::array(); }
    json freshDocument() const override;
    void removeWatches(const BackupSet::Ptr& job) const;
    bool mergeTopLevelKeys(const json& newer);
};

// A configuration from the service's document; anything but an object (a failed fetch) gives the
// empty local document.
BackupConfiguration::Ptr newBackupConfiguration(const json& document);

// The encryption method a new document gets from the DefaultEncryptionKeyType setting.
std::string defaultEncryptionMethod(bool allowAuto);

} // namespace qv
