// The device configuration: the document the cloud service keeps for this device's restore jobs and
// its sync job, with the device's host name and id, the device jobs built on it, local job
// creation and removal, and the merge of a newer service copy. Owned by the restore service, which
// loads, merges and checks it on the heartbeat thread; job creation and removal, the host name and
// the copy sent to the service take the configuration lock. Nothing here touches the network.
#pragma once

#include <string>

#include "daemon/DeviceSet.h"
#include "daemon/EnumerableJobConfiguration.h"

namespace qv {

class DeviceConfiguration : public EnumerableJobConfiguration<DeviceSet::Ptr> {
public:
    using Ptr = boost::intrusive_ptr<DeviceConfiguration>;

    // Throws AssertError for a document that is no object; a document without "generation", or a
    // rule set no job can be built from, leaves the empty local document and rethrows.
    void loadJsonConfiguration(const json& deviceConfig);
    // The document as the service takes it: without "defaultImplementation".
    json getDeviceConfiguration() const;
    // A restore job that runs once, now. Throws "Device with same name already exist".
    DeviceSet::Ptr createRestoreJobSet(const std::string& name, const Path& target, const Path& cloudPath);
    DeviceSet::Ptr createSyncJobSet(const std::string& name, const Path& path, const Path& target);
    // False when no job has the id.
    bool deleteRestoreJobSet(const UUID& id);
    void updateHostName();
    DeviceSet::Ptr findSyncSet() const;
    // Throws the JSON library's error, after the jobs were merged, when the newer copy has no
    // "generation".
    void mergeConfiguration(const Ptr& newer);
    bool isConfigChanged() override;

private:
    const char* ruleSetsKey() const override { return "drss"; }
    DeviceSet::Ptr buildJob(json& ruleSet) override;
    json freshDocument() const override;
    DeviceSet::Ptr appendJob(json ruleSet);
};

// A configuration from the service's document; anything but an object gives the empty local one.
DeviceConfiguration::Ptr newDeviceConfiguration(const json& document);

} // namespace qv
