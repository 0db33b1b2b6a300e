// A device job: a restore job or the sync job (daemon/JobSet.h), with where its files are written
// locally, how existing files are treated, whether archived objects are restored and from which
// point in time. Thread use as for JobSet.
#pragma once

#include <functional>
#include <optional>

#include "daemon/JobRules.h"
#include "daemon/JobSet.h"

namespace qv {

class DeviceSet : public virtual JobSet {
public:
    using Ptr = boost::intrusive_ptr<DeviceSet>;

    virtual Path getTargetPath() const = 0;
    virtual OverwriteDirectives::OverwriteDirective getOverWriteDirective() const = 0;
    virtual bool restoreArchived() const = 0;
    virtual std::optional<TimePoint> getCutoffDate() const = 0;
    virtual bool isPauseTime() const = 0;
};

// The restore service's pause switch, installed by that service when it starts; called from the
// restore tasks' threads. Until one is installed device jobs never pause.
void setRestorePause(std::function<bool()> isPause);

} // namespace qv
