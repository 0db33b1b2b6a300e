// The device job's implementation: a restore job (cloud paths restored into a local target) or the
// sync job ("iDirection" 4, local paths), on top of the common job set.
#pragma once

#include "daemon/DeviceSet.h"
#include "daemon/JobSetImpl.h"

namespace qv {

class DeviceSetImpl : public JobSetImpl<DeviceSetImpl>, public DeviceSet {
public:
    // "iDirection" values.
    static constexpr int RESTORE_DIRECTION = 2;
    static constexpr int SYNC_DIRECTION = 4;

    DeviceSetImpl(JobConfiguration* configuration, json& ruleSet);

    bool isSync() const override;
    std::string getType() const override;
    Path getTargetPath() const override { return m_targetPath; }
    OverwriteDirectives::OverwriteDirective getOverWriteDirective() const override;
    bool restoreArchived() const override { return m_archived; }
    std::optional<TimePoint> getCutoffDate() const override { return m_cutoffDate; }
    bool isPauseTime() const override;

private:
    void readDeviceRules();

    OverwriteDirectives::OverwriteDirective m_overwriteDirective;
    Path m_targetPath;
    bool m_archived = false;
    std::optional<TimePoint> m_cutoffDate;
};

// Builds a device job on a rule set of the configuration's document and gives it its first status.
// No reference is taken: the caller wraps the job in a pointer.
DeviceSet* newDeviceSet(JobConfiguration* configuration, json& ruleSet);

} // namespace qv
