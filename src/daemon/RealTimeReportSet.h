// Job reports to the cloud service: a job's report when a run starts and ends, the current
// activity of every job (at most every 30 s), and one error per object that failed. Keeps the last
// activity entry of every job for the local server's job list, and the service's latest report of
// each job, from which the services restore a job's last start and status after a restart.
// Functions of namespace qv::report, callable from any thread; one recursive lock guards the
// activity store and the latest reports and is never held across a network call. Sends block on
// the network; their failures are logged and never thrown.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Log.h"
#include "daemon/JobSet.h"

namespace qv {

class QFSObject;

namespace report {

// Where the reports find the jobs: each job service installs its current jobs and its pause switch
// when it starts (the backup service with its throttle's pause, the restore service with its own).
struct JobSource {
    std::function<std::vector<JobSet::Ptr>()> jobs;
    std::function<bool()> paused;
};
void setBackupJobSource(JobSource source);
void setDeviceJobSource(JobSource source);

void sendJobReport(const JobSet::Ptr& job);
void prepareAndSendJobsCurrentActivity();
void invalidateJobCurrentActivity();
// [{"jobType", "rule", "report"}] of every job, in id order.
json getLocalReport();
void sendJobError(const JobSet::Ptr& job, const QFSObject& object, const std::string& description,
                  logs::LogLevel level);
// Fetches the service's latest report of every job of this device.
void updateLatestHba();
// The service's latest report of the job ("jobId", "timeStamp", "status"); null when none.
json getLatestHba(const JobSet::Ptr& job);

// The report of a job as the service takes it; paused marks a running job "Paused".
json buildJobReport(const JobSet& job, bool paused);

} // namespace report
} // namespace qv
