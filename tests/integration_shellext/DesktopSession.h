// The pieces of a desktop for the real file managers: an X server without a display, started
// programs in their own process groups with their output in a file, screenshots of the screen, and
// the system calls of a running program counted by strace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

// One started program and everything it starts (its own process group); ended when destroyed.
class SessionProcess {
public:
    SessionProcess(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment, const std::string& outputFile);
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;
    ~SessionProcess();

    bool running();
    // The session's leader: every program it starts lies in the session of this id.
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// An Xvfb server on a free display number.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::string& outputFile);
    // ":N"
    const std::string& display() const { return m_display; }
    bool ready() const { return m_ready; }
    // Saves the whole screen as a PNG; false when ImageMagick's import failed.
    bool screenshot(const std::string& pngFile) const;

private:
    std::string m_display;
    bool m_ready = false;
    std::unique_ptr<SessionProcess> m_server;
};

// The process of the session whose command name is `name`; 0 when there is none.
pid_t processInSession(pid_t session, const std::string& name);

// Counts the system calls of a running process, all its threads included, from its construction
// until callsByName. Needs strace and the right to trace the process.
class SystemCallCount {
public:
    SystemCallCount(pid_t process, const std::string& workFolder);
    // Whether strace has attached to the process; waits for it at most `limit`.
    bool attached(std::chrono::milliseconds limit);
    // Ends the count: the calls so far, by system call name.
    std::map<std::string, long> callsByName();

private:
    std::string m_summary;
    std::string m_output;
    std::unique_ptr<SessionProcess> m_strace;
};

} // namespace qv::test
