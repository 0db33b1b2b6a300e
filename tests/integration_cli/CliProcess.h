// Runs `quovane cli ...` to its end against the suite's emulator, with a home of the daemon
// suite, text on standard input and the two output streams kept apart.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

struct CliResult {
    int code = -1;
    std::string out;
    std::string err;
};

// `quovane [before...] -c <config> cli <words...>`; `before` holds run arguments and options.
// `whileRunning` is called with the process id right after the start.
CliResult runCli(const DaemonHome& home, const std::vector<std::string>& words, const std::string& input = {},
                 const std::vector<std::string>& before = {},
                 const std::function<void(pid_t)>& whileRunning = {});

// `quovane <words...>` as they stand, with the same environment and outputs as runCli.
CliResult runProgram(const DaemonHome& home, const std::vector<std::string>& words, const std::string& input = {},
                     const std::function<void(pid_t)>& whileRunning = {});

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// The emulator's object at a cloud path of the suite's account (control API), or null.
nlohmann::json objectAt(const std::string& cloudPath);

} // namespace qv::test
