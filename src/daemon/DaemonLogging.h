// The working daemon's log set-up: the logger configuration from the settings, the test time
// shift, the log link under /var/log and the temporary network log, before the logger starts. Called on the main
// thread at start-up and when the service changes settings; blocks on small file operations.
#pragma once

#include "core/Logger.h"

namespace qv {

// The daemon log file's configuration; TRACE whatever `LogLevel` says after an interrupted run
// or while the network or file-system events are logged.
logs::LoggerConfig createLoggerConfig(bool interrupted);

// Everything before the logger's start: JSON layout, test time shift, the log link, the
// temporary network log. Returns the configuration to start the logger with.
logs::LoggerConfig prepareLogger(bool interrupted);


} // namespace qv
