/*
 * Controls a running daemon from another process, with the PID file as the only link between them.
 * Both commands read the number and then check that the process is an instance of this program, as
 * the file can outlive its daemon.
 */
#include "daemon/ControlCommands.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/Processes.h"
#include "core/SettingsManager.h"

namespace qv::control {

int stopCommand(const boost::filesystem::path& pidFile)
{
    std::ifstream in(pidFile.string());
    if (!in) {
        std::perror(("PID file " + pidFile.string()).c_str());
        return 1;
    }
    unsigned long pid = 0;
    // Unreadable text such as "abc" becomes 0, which the test below refuses; kill with 0 would
    // signal the caller's whole process group.
    if (!(in >> pid))
        pid = 0;
    in.close();
    if (pid == 0) {
        println("Bad PID");
        return 1;
    }
    // A stale file may name a process id that now belongs to something else.
    if (!platform::isOwnInstance(pid_t(pid))) {
        println("Process {} is not a running {} of this user. Not killed", pid,
                svc<SettingsManager>()->getApplicationName());
        return 1;
    }
    // The signal is only sent, not waited for, so the daemon may still be shutting down when 0 is
    // returned.
    if (::kill(pid_t(pid), SIGTERM) != 0) {
        std::perror("Not killed");
        return 1;
    }
    ::unlink(pidFile.c_str());
    return 0;
}

int statusCommand(const boost::filesystem::path& pidFile, bool verbose)
{
    std::ifstream in(pidFile.string());
    if (!in) {
        if (verbose)
            println("Process stopped");
        return STATUS_NO_PID_FILE;
    }
    long pid = 0;
    if (!(in >> pid))
        pid = 0;
    in.close();
    const int result =
        pid > 0 && platform::isOwnInstance(pid_t(pid)) ? STATUS_RUNNING : STATUS_DEAD_WITH_PID_FILE;
    if (verbose && result == STATUS_RUNNING)
        println("Process working on PID={} ...", pid);
    else if (verbose)
        println("Process stopped but PID file {} found", pidFile.string());
    return result;
}

} // namespace qv::control
