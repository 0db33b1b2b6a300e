// What the local server needs to know of the job model: a job's name and kind, and whether any
// job is active. The job model lives in the daemon's libraries, which install these providers at
// start-up; until then a job is described as "<none>" and no job counts as active. Providers are
// set on the main thread before the server starts and called from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/JobSetPtr.h"

namespace qv::http {

struct JobDescription {
    std::string name;
    std::string type;
};

inline constexpr const char* NO_JOB = "<none>";

using JobDescriber = std::function<JobDescription(const JobSet&)>;
using JobActivityProbe = std::function<bool()>;

void setJobDescriber(JobDescriber describer);
void setJobActivityProbe(JobActivityProbe probe);

// "<none>" for both without a job or without a describer.
JobDescription describeJob(const JobSetPtr& job);
// True when any backup or device job has an active status.
bool anyJobActive();

} // namespace qv::http
