// The program's entry: sets the locale, parses the command line and chooses the role (help,
// version, stop, status, supervisor, working daemon or a `cli` command). Runs on the main thread
// and ends the process; the working daemon's role blocks for the daemon's life.
#pragma once

#include <memory>

namespace qv {

class StartArgsHolder;
struct SupervisorState;

// `main`: never returns.
[[noreturn]] void programMain(int argc, char** argv);

// The control step: runs the stop or status command, or starts the supervisor, each of which ends
// the process; returns only for the other roles.
void Daemon(std::shared_ptr<StartArgsHolder> args);

// The start arguments kept process-wide while the control step and the supervisor run.
std::shared_ptr<StartArgsHolder> processStartArgs();
std::shared_ptr<SupervisorState> processSupervisorState();

} // namespace qv
