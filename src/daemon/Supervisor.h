// The supervisor: the parent process that keeps one working daemon (the backuper) running. It
// starts the backuper as its child, reads the child's standard output and error line by line
// ("heartbeat" marks it alive, other lines go to the supervisor error log), restarts it after it
// ends, aborts and then kills a child that stopped sending heartbeats, and passes SIGTERM and
// SIGINT on to the child before it ends itself.
// Threads: the child loop runs on the main thread, which alone receives the handled signals; a
// "redirector" thread reads the child's output, at most one stuck-watch thread waits for
// heartbeats, and one thread finishes a termination. The child loop blocks for the child's life.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreModule.h"

namespace qv {

class StartArgsHolder;

// The process-wide record of the supervisor, created for every run by the process entry.
struct SupervisorState {
    std::atomic<pid_t> childPid{0};
    std::string errorLogPath;
    // The child's command line; the pointers (null-terminated) point into the words.
    std::vector<std::string> childWords;
    std::vector<char*> childArgv;
    bool redirectionOn = false;
    double restartWindow = 900.0;
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> heartbeatSeen{false};
    int savedStdout = 100;
    int errorLogPipe[2] = {-1, -1};
    int stdinPipe[2] = {-1, -1};
    bool redirectorStarted = false;
    std::thread redirector;
    std::atomic<int> stuckWatchCount{0};
    // The line handed to the child on its standard input (the child then runs in slave mode).
    std::string childStdinLine;
    // Serialises signalling the child with forgetting it, so that a reaped (and perhaps reused)
    // process id is never signalled.
    std::mutex childMutex;
};

class Supervisor {
public:
    // Every wait of the supervisor; the defaults are the daemon's, tests shorten them.
    struct Timing {
        std::chrono::milliseconds normalRestart = std::chrono::seconds(1);
        std::chrono::milliseconds failureStep = std::chrono::seconds(10);
        std::chrono::milliseconds stuckPeriod = std::chrono::minutes(30);
        std::chrono::milliseconds killGrace = std::chrono::seconds(10);
        std::chrono::milliseconds forkRetryFirst = std::chrono::seconds(1);
        std::chrono::milliseconds forkRetryMax = std::chrono::minutes(1);
        int restartLimit = 10;
        // How long "-D" waits for the first working daemon to run or to end.
        std::chrono::milliseconds startReportWait = std::chrono::seconds(30);
    };

    // Exit codes of a supervisor that gives up on its own.
    static constexpr int EXIT_RESTART_LIMIT = 1;
    static constexpr int EXIT_CHILD_STOPPED_FOR_GOOD = 10;
    // A background supervisor whose first working daemon ended before it ran.
    static constexpr int EXIT_START_FAILED = 1;

    Supervisor(std::shared_ptr<SupervisorState> state, std::shared_ptr<const StartArgsHolder> args);
    Supervisor(std::shared_ptr<SupervisorState> state, std::shared_ptr<const StartArgsHolder> args,
               Timing timing);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    virtual ~Supervisor();

    // Builds the child's command line, installs the signal handling, detaches in background
    // mode, writes the PID file, sets up the error log and runs the child loop. In background
    // mode the starting process stays until the first working daemon sends its first heartbeat
    // (exit 0) or ends before it (a message and exit 1; the supervisor then ends too), at most
    // `startReportWait`.
    [[noreturn]] void start();

    // The child's command line as `start` builds it, without the "ParentPid=" word; the secret
    // run arguments go into the state's stdin line instead.
    void buildChildCommandLine();
    // Opens the error log and sends this process's standard output and error into its pipe.
    void setUpErrorLog();
    // Starts children until the supervisor must end; returns its exit code.
    int runChildLoop();
    // Appends one line to the error log; when that fails, a verbose supervisor prints it.
    void errorLogLine(const std::string& text) const;

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv
