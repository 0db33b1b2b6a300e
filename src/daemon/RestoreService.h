// The restore service: owns the device configuration (restore jobs and the sync job) and keeps it
// in step with the cloud service's copy in both directions, starts every due restore job as a
// RestoreTask, and holds the restore pause. Created once and provided to the daemon core as its
// RestoreJobService. The heartbeat thread calls the configuration operations and the start of
// jobs (they block on the network; none throws); setConfigurationChanged, getDeviceConfiguration,
// isPause, setPause and hasActiveJobs may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/CoreModule.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/JobServices.h"
#include "utils/Time.h"

namespace qv {

class RestoreService : public RestoreJobService {
public:
    RestoreService();
    ~RestoreService() override;

    void initConfiguration() override;
    bool retrieveConfiguration() override;
    bool checkConfigChanges() override;
    void setConfigurationChanged() override;
    void startStopNeededTasks() override;
    DeviceConfiguration::Ptr getDeviceConfiguration() override;
    void changeHostName() override;
    bool hasActiveJobs() override;
    void shutdown() override;

    // Submits local changes (the sync service after it changed the configuration).
    void updateConfiguration();
    bool isPause();
    // No time ends the pause at once.
    void setPause(std::optional<TimePoint> until);

    // Live restore tasks of restore jobs (sync tasks are not counted).
    static std::atomic<std::uint64_t>& liveTasks();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// Provides the restore service to the daemon core (svc<RestoreJobService>()).
void provideRestoreService();

} // namespace qv
