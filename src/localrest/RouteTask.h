// The body every deferred step of a route runs in: on a worker queue it reports to the watchdog
// for its duration; on a worker queue or the heartbeat loop it logs what escapes at WARNING instead of ending the
// thread (nothing once the process is ending). Any thread; blocks as long as the step does.
#pragma once

#include <functional>

namespace qv::http {

void runRouteTask(const char* name, const std::function<void()>& body);

// Schedules the step on the default worker queue inside runRouteTask.
void scheduleRouteTask(const char* name, std::function<void()> body);
// Posts the step to the heartbeat loop (run on the daemon's main thread once per pass).
void postRouteStep(const char* name, std::function<void()> body);

} // namespace qv::http
