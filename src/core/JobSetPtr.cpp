#include "core/JobSetPtr.h"

#include <atomic>

#include <boost/assert.hpp>

namespace qv {

namespace {

std::atomic<JobSetCounter> jobSetAddRef{nullptr};
std::atomic<JobSetCounter> jobSetRelease{nullptr};

} // namespace

void setJobSetCounting(JobSetCounter addRef, JobSetCounter release)
{
    jobSetAddRef = addRef;
    jobSetRelease = release;
}

// A job exists only once the job model has installed its counting, so both are set here.
void intrusive_ptr_add_ref(JobSet* job)
{
    const auto addRef = jobSetAddRef.load();
    BOOST_ASSERT(addRef);
    addRef(job);
}

void intrusive_ptr_release(JobSet* job)
{
    const auto release = jobSetRelease.load();
    BOOST_ASSERT(release);
    release(job);
}

} // namespace qv
