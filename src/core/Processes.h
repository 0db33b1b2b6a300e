// Processes: the running executable's identity, other instances of the program, liveness tests,
// detaching, priority, locale, the executable's digest, and running trusted hook programs.
// Free functions of qv::platform; the cached name and digest are thread-safe statics. Ending other
// processes and running hooks block (hundreds of milliseconds, or as long as the hook runs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace qv::platform {

using Path = boost::filesystem::path;

pid_t getpid();
Path getProcessExecutableName(pid_t pid);
Path getCurrentProcessExecutableName();
Path getQvExecutableShortName(const Path& path);

bool isSecondRun();
// Ends other processes of this program: same user, same executable file, not our own children.
void killOrphanedQvProcesses();
bool isProcessPresent(pid_t pid);
bool isProcessPresentAndQv(pid_t pid, const std::string& executable);

bool daemonize();
void setConsoleHandler();
// A share in percent: 100 gives nice 0, 0 (or anything above 100) gives nice 19.
void setProcessPriority(unsigned priority);
int niceForPriority(unsigned priority);
bool chown(const Path& path, uid_t user, gid_t group);
std::string getLocale();
std::string getCurrentProcessSha1();

// A hook runs only when owned by root or by us and writable by nobody else.
bool isTrustedHook(const Path& program);
// Runs a trusted hook with the current environment and returns its standard output by line;
// throws when it is not trusted or cannot be started.
std::vector<std::string> runHook(const Path& program, const std::vector<std::string>& arguments = {});
// Runs a trusted hook with exactly the given environment ("NAME=value" words), its output
// discarded, and waits at most `limit`; its exit status, or nothing when it is not trusted, cannot
// start, dies from a signal or is killed at the limit.
std::optional<int> runHookWithEnvironment(const Path& program, const std::vector<std::string>& environment,
                                          std::chrono::milliseconds limit);
// Starts a trusted hook with the current environment plus `environment` ("NAME=value" texts, which
// win over variables of the same name) and returns at once; a thread reaps it. Throws when it is
// not trusted or cannot be started.
void startHook(const Path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
// A URL handed to a hook loses its query: it can hold signatures and tokens.
std::string urlWithoutQuery(const std::string& url);

// One run of a program that may take long and must not outlive its time limit.
struct ProgramRun {
    std::vector<std::string> argv;
    Path workingDirectory;
    // The whole environment of the program, "NAME=value" each.
    std::vector<std::string> environment;
    // Standard output and standard error both go here; the file is created anew (mode 0600).
    Path outputFile;
    std::chrono::milliseconds timeLimit{0};
};

// Runs the program in a process group of its own (no shell, standard input from /dev/null, no
// descriptors of ours) and waits for it. Returns the wait status; nothing when the time limit
// ended it: the group got SIGTERM and, 5 s later, SIGKILL, and the program was waited for. Throws
// when the program cannot be started.
std::optional<int> runProgram(const ProgramRun& run);

// Starts a program by argument vector (no shell) and waits for it; false when it cannot start.
using CommandRunner = std::function<bool(const std::vector<std::string>& argv)>;
bool runCommand(const std::vector<std::string>& argv);

} // namespace qv::platform
