// Jobs are shared through intrusive pointers. The job model keeps the counts: it installs its two
// counting functions before it builds its first job, so the layers below it (the signals, the
// object source) can hold and pass job pointers knowing no more than this declaration.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>

namespace qv {

class JobSet;

void intrusive_ptr_add_ref(JobSet* job);
void intrusive_ptr_release(JobSet* job);

using JobSetPtr = boost::intrusive_ptr<JobSet>;

using JobSetCounter = void (*)(JobSet* job);
// Called by the job model; the functions must stay valid for the life of the process.
void setJobSetCounting(JobSetCounter addRef, JobSetCounter release);

} // namespace qv
