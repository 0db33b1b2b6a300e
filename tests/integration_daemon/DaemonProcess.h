// Runs the real program (or its probe build) against the suite's emulator: a private home with a
// settings file that points every endpoint, folder and the CA file at temporary paths, started
// processes with their output in files, and waits on files, logs and processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "common/EmulatorFixture.h"

namespace qv::test {

using Path = boost::filesystem::path;

inline constexpr char DAEMON_USER[] = "daemon.user@example.com";
inline constexpr char DAEMON_PASSWORD[] = "Daemon pw 7-secret";

// Every home made by the suite lies below this folder.
const Path& suiteRoot();

std::string fileText(const Path& file);
// How long a test waits for a started daemon to show something.
constexpr std::chrono::seconds PROCESS_WAIT{30};

// The folders and settings file of one daemon installation.
class DaemonHome {
public:
    // `settings` adds to or replaces the default settings file entries; an empty value leaves the
    // key out.
    explicit DaemonHome(const std::string& name, const std::map<std::string, std::string>& settings = {});

    const Path& root() const { return m_root; }
    Path configDir() const { return m_root / "config"; }
    Path settingsFile() const { return configDir() / "quovane.config"; }
    Path logDir() const { return m_root / "log"; }
    Path varDir() const { return m_root / "var"; }
    Path logFile() const { return logDir() / "quovane.log"; }
    Path errorLog() const { return logDir() / "quovane.errlog"; }
    Path statusFile() const { return m_root / "status"; }
    Path pidFile() const { return m_root / "quovane.pid"; }
    Path outputFile() const { return m_root / "output.txt"; }
    const std::string& hostName() const { return m_hostName; }

    void writeSettings(const std::map<std::string, std::string>& settings) const;
    std::string log() const { return fileText(logFile()); }
    // How often the text occurs in the daemon's log.
    int logCount(const std::string& text) const;
    bool waitForLog(const std::string& text, int count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // The emulator's id of this installation's device, once the daemon registered it.
    std::int64_t deviceId() const;
    void queueAction(int type, const nlohmann::json& message) const;

private:
    Path m_root;
    std::string m_hostName;
    std::map<std::string, std::string> m_settings;
};

// One started program: the real one unless `probe`; output in the home's output file.
class Process {
public:
    Process(const DaemonHome& home, std::vector<std::string> arguments, bool probe = false);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Ends what is left of it and of its children.
    ~Process();

    pid_t pid() const { return m_pid; }
    // The exit code, once it ended within the limit; -1 otherwise (or when ended by a signal).
    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool running();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// Runs the program to its end and returns (exit code, standard output and error).
std::pair<int, std::string> runToEnd(const DaemonHome& home, const std::vector<std::string>& arguments);

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);
bool processAlive(pid_t pid);
// The command line of every live process running the program, one text per process.
std::vector<std::string> programCommandLines();

} // namespace qv::test
