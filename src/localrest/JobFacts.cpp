/*
 * Holds two replaceable callbacks behind atomic shared pointers, so that a caller on any thread
 * works on its own reference even while a setter installs another.
 */
#include "localrest/JobFacts.h"

#include <atomic>
#include <memory>

namespace qv::http {

namespace {

struct JobFactsProviders {
    std::atomic<std::shared_ptr<const JobDescriber>> describer;
    std::atomic<std::shared_ptr<const JobActivityProbe>> activity;
};

JobFactsProviders& jobFactsProviders()
{
    // Allocated once and never freed, so that a thread still asking during process exit does not
    // meet a destroyed object.
    static JobFactsProviders& providers = *new JobFactsProviders;
    return providers;
}

} // namespace

void setJobDescriber(JobDescriber describer)
{
    jobFactsProviders().describer = std::make_shared<const JobDescriber>(std::move(describer));
}

void setJobActivityProbe(JobActivityProbe probe)
{
    jobFactsProviders().activity = std::make_shared<const JobActivityProbe>(std::move(probe));
}

JobDescription describeJob(const JobSetPtr& job)
{
    const auto describer = jobFactsProviders().describer.load();
    // Covers a null job, no describer installed and an installed but empty function.
    if (!job || !describer || !*describer)
        return {NO_JOB, NO_JOB};
    return (*describer)(*job);
}

bool anyJobActive()
{
    const auto probe = jobFactsProviders().activity.load();
    return probe && *probe && (*probe)();
}

} // namespace qv::http
