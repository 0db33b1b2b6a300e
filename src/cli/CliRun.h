// The `cli` command dispatcher: maps the command word to its handler and returns the process exit
// code. Runs on the main thread; a command blocks until it is done.
#pragma once

#include <string>

#include "cli/CliArgs.h"

namespace qv {

// 0 done, 1 failed (an unknown command word included), 2 a refused web-link transfer.
int cliRun(CliArgs& args);

// Whether `cliRun` knows the word as a command.
bool isCliCommand(const std::string& word);

} // namespace qv
