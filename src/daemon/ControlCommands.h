// The control commands of the command line: stop ("-K") and status ("-S") of the daemon named by
// the PID file. They run on the main thread of a short-lived process, print their results on
// standard output (system errors on standard error) and never emit the shutdown signal.
#pragma once

#include <boost/filesystem/path.hpp>

namespace qv::control {

// Status results.
inline constexpr int STATUS_RUNNING = 0;
inline constexpr int STATUS_DEAD_WITH_PID_FILE = 1;
inline constexpr int STATUS_NO_PID_FILE = 2;

// 0 when SIGTERM reached a running instance of this program (the PID file is then removed),
// 1 otherwise.
int stopCommand(const boost::filesystem::path& pidFile);
// One of the status results; with `verbose` one line tells it.
int statusCommand(const boost::filesystem::path& pidFile, bool verbose);

} // namespace qv::control
