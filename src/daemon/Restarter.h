// AutoRestart: ends the working daemon with exit code 0 about once a day, so that its parent
// starts a fresh process. configureRestarter runs once during start-up on the main thread and
// starts one detached thread that sleeps for days; the upload counters are fed from the
// uploader's threads.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

namespace restarter_details {

enum class Mode { None, Hard, Soft, Adaptive };

// The `AutoRestart` value, compared without regard to case; anything unknown is None.
Mode modeOf(const std::string& value);

// Whether a restart that is due (every 86,400 seconds) waits another day: SOFT while uploads
// run, ADAPTIVE while the last upload event is at most a day old.
bool waitsAnotherDay(Mode mode, std::int32_t uploadsNumber, std::int64_t lastActivity, std::int64_t now);

} // namespace restarter_details

void configureRestarter();

} // namespace qv
