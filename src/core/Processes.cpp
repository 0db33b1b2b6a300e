/*
 * Starts, watches and ends processes on Linux, and answers questions about running ones from
 * /proc. Children are launched by posix_spawn with an argument vector and SpawnAttributes. The
 * hook functions first check the program with isTrustedHook, then differ in what they wait for:
 * runHook collects output, runHookWithEnvironment waits for an exit code within a limit, startHook
 * returns at once. runProgram gives its child a process group of its own, so that a timeout ends
 * the whole group.
 */
#include "core/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/assert.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "core/SystemInfo.h"
#include "utils/Error.h"
#include "utils/HashInterface.h"

extern char** environ;

namespace qv::platform {
namespace {

std::optional<std::string> readLink(const std::string& path)
{
    char target[4096];
    auto length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0)
        return std::nullopt;
    std::string text(target, std::size_t(length));
    // The kernel adds this suffix once the running file has been unlinked. It is cut so that a
    // replaced program still compares equal: "/opt/app (deleted)" becomes "/opt/app".
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.resize(text.size() - deleted.size());
    return text;
}

// The same file by inode, or by name when the file was replaced since the process started it.
bool runsOurExecutable(pid_t pid)
{
    struct stat ours {
    }, theirs{};
    auto exe = fmt::format("/proc/{}/exe", pid);
    if (::stat("/proc/self/exe", &ours) == 0 && ::stat(exe.c_str(), &theirs) == 0 &&
        ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)
        return true;
    auto ourName = readLink("/proc/self/exe");
    auto theirName = readLink(exe);
    return ourName && theirName && *ourName == *theirName;
}

void endProcess(pid_t pid)
{
    using namespace std::chrono_literals;
    if (::kill(pid, SIGTERM) == 0)
        std::this_thread::sleep_for(500ms);
    else if (::kill(pid, SIGKILL) == 0)
        std::this_thread::sleep_for(500ms);
    if (isProcessPresent(pid))
        ::kill(pid, SIGKILL);
}

// Children get default termination handling and an empty signal mask, whatever this process blocks.
struct SpawnAttributes {
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE, say,
        // would pass that on without this set.
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Without these two flags posix_spawn ignores the mask and the signal set stored above.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }

    posix_spawnattr_t attributes;
};

// The pointers borrow from words, which must outlive the spawn call; the closing null ends the
// vector. Environments are built the same way.
std::vector<char*> argvOf(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Every child of the program starts here, by argument vector (no shell), with the attributes
// above. Returns posix_spawn's error number, 0 on success.
int spawnChild(pid_t& child, const std::vector<std::string>& words, const posix_spawn_file_actions_t* actions,
               char* const* environment)
{
    auto argv = argvOf(words);
    SpawnAttributes attributes;
    // posix_spawn does not search PATH, so words[0] must be a path, and words must not be empty.
    return ::posix_spawn(&child, words[0].c_str(), actions, &attributes.attributes, argv.data(), environment);
}

void requireTrustedHook(const Path& program)
{
    if (!isTrustedHook(program))
        QV_THROW(std::runtime_error(fmt::format(
            "Hook {} is not owned by root or this user, or is writable by others", program.string())));
}

int waitFor(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

pid_t getpid()
{
    return ::getpid();
}

// Takes argv[0] from the command line, up to its terminator or the first white space. Kernel
// threads and zombies have an empty command line; for this process alone the thread name stands
// in.
Path getProcessExecutableName(pid_t pid)
{
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string first;
    for (char c; in && in.get(c) && c != '\0' && !std::isspace(static_cast<unsigned char>(c));)
        first += c;
    if (first.empty() && pid == ::getpid()) {
        char name[17] = {};
        if (::prctl(PR_GET_NAME, name) == 0)
            first = name;
    }
    return first;
}

Path getCurrentProcessExecutableName()
{
    static const Path binaryName = getProcessExecutableName(::getpid());
    BOOST_ASSERT(!binaryName.empty());
    return binaryName;
}

// Cuts the file name at its last "Daemon" and drops what follows: "/opt/FooDaemon.bin" gives
// "/opt/Foo". Without that word the path comes back unchanged.
Path getQvExecutableShortName(const Path& path)
{
    auto name = path.filename().string();
    auto at = name.rfind("Daemon");
    if (at == std::string::npos)
        return path;
    return path.parent_path() / name.substr(0, at);
}

bool isSecondRun()
{
    auto self = ::getpid();
    auto ours = getCurrentProcessExecutableName();
    auto list = sysinfo::processList();
    BOOST_ASSERT(!list.empty());
    for (const auto& process : list) {
        if (process.pid != self && getProcessExecutableName(process.pid) == ours)
            return true;
    }
    return false;
}

// Ends the other processes that run this executable under the same user, sparing direct children.
// Parentage is not examined further, so one with a living parent is ended too; each may take half
// a second.
void killOrphanedQvProcesses()
{
    auto self = ::getpid();
    auto user = ::getuid();
    for (const auto& process : sysinfo::processList()) {
        if (process.pid == self || process.parent == self || process.uid != user)
            continue;
        if (runsOurExecutable(process.pid))
            endProcess(process.pid);
    }
}

bool isProcessPresent(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

bool isProcessPresentAndQv(pid_t pid, const std::string& executable)
{
    try {
        auto name = getProcessExecutableName(pid);
        if (name.empty() || !boost::filesystem::exists(name))
            return false;
        return boost::filesystem::canonical(name).filename() ==
               boost::filesystem::canonical(executable).filename();
    } catch (const std::exception&) {
        // Reached when a path cannot be resolved, for instance because executable does not exist;
        // the answer is then mere presence.
        return isProcessPresent(pid);
    }
}

// The arguments keep the current directory and the open standard streams. The caller goes on in a
// forked child with another pid and without its other threads, so this comes before threads are
// started or the pid is recorded.
bool daemonize()
{
    return ::daemon(1, 1) == 0;
}

void setConsoleHandler() {}

// Maps 100 to nice 0 and lower priorities to higher nice values: 50 gives 10, and 0 gives 20,
// capped at 19. Anything above 100 is out of range and gets 19, the weakest.
int niceForPriority(unsigned priority)
{
    if (priority > 100)
        return 19;
    return std::min(19, int(100 - priority) / 5);
}

void setProcessPriority(unsigned priority)
{
    // Lowering the nice value again usually needs privilege, so going back to a higher priority
    // can throw.
    if (::setpriority(PRIO_PROCESS, 0, niceForPriority(priority)) != 0)
        QV_THROW(std::system_error(errno, std::system_category(), "setpriority"));
}

bool chown(const Path& path, uid_t user, gid_t group)
{
    return ::chown(path.c_str(), user, group) == 0;
}

std::string getLocale()
{
    const char* lang = std::getenv("LANG");
    if (lang && *lang)
        return lang;
    try {
        return std::locale("").name();
    } catch (const std::exception&) {
        return std::locale().name();
    }
}

std::string getCurrentProcessSha1()
{
    static std::mutex mutex;
    static std::optional<std::string> digest;
    std::lock_guard lock(mutex);
    // If hashFile throws, digest stays empty and the next call tries again. The lock is held
    // meanwhile, so concurrent callers wait instead of hashing too.
    if (!digest)
        digest = crypto::HashInterface::hashFile(crypto::SHA1, getCurrentProcessExecutableName().string())
                     .toHexString();
    return *digest;
}

bool isTrustedHook(const Path& program)
{
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns the hook's standard output as lines; its exit status is discarded and there is no time
// limit.
std::vector<std::string> runHook(const Path& program, const std::vector<std::string>& arguments)
{
    requireTrustedHook(program);
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that adddup2 makes
    // as standard output does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        QV_THROW(std::system_error(errno, std::system_category(), "pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t child = 0;
    const int failed = spawnChild(child, words, &actions, environ);
    // The parent's write end must be closed before reading, or read would never report the end of
    // the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        QV_THROW(std::system_error(failed, std::system_category(), "posix_spawn " + program.string()));
    }
    std::string text;
    char buffer[4096];
    // Reading comes before waitFor: a child with more output than the pipe holds would block, and
    // waiting for it first would never end.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, std::size_t(got));
    }
    ::close(out[0]);
    waitFor(child);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline adds no empty line, but blank lines inside stay: "a\n\nb\n" gives "a", ""
    // and "b".
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

// The child's exit status once it ended within the limit; killed and reaped otherwise.
std::optional<int> hookWaitWithLimit(pid_t child, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A pidfd becomes readable when the child ends, so poll can sleep for the whole remaining
    // time. Where the call fails, the loop checks every five milliseconds instead.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            waitFor(child);
            if (pidfd >= 0)
                ::close(pidfd);
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    // A child ended by a signal has no exit code, so the caller sees the same empty result as for
    // a timeout.
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

} // namespace

// Unlike runHook, reports an untrusted program or a failed start by an empty result, without
// throwing. The child gets only the given variables, none inherited.
std::optional<int> runHookWithEnvironment(const Path& program, const std::vector<std::string>& environment,
                                          std::chrono::milliseconds limit)
{
    if (!isTrustedHook(program))
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failed = spawnChild(child, {program.string()}, &actions, argvOf(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return std::nullopt;
    return hookWaitWithLimit(child, limit);
}

void startHook(const Path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment)
{
    requireTrustedHook(program);
    const auto nameOf = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
    std::vector<std::string> variables;
    for (char** e = environ; e && *e; ++e) {
        const std::string variable = *e;
        // A given variable displaces the inherited one of the same name; with both present, a
        // lookup would find the inherited one first.
        const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& v) {
            return nameOf(v) == nameOf(variable);
        });
        if (!replaced)
            variables.push_back(variable);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t child = 0;
    if (const int failed = spawnChild(child, words, nullptr, argvOf(variables).data()); failed != 0)
        QV_THROW(std::system_error(failed, std::system_category(), "posix_spawn " + program.string()));
    // Nobody waits for the hook's outcome; this only keeps it from lingering as a zombie.
    std::thread([child] { waitFor(child); }).detach();
}

// Cuts at the first question mark or hash, so "/a/b?x=1#y" gives "/a/b"; without either the URL is
// returned whole.
std::string urlWithoutQuery(const std::string& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

namespace {

constexpr auto PROGRAM_POLL_INTERVAL = std::chrono::milliseconds(50);
constexpr auto PROGRAM_TERM_GRACE = std::chrono::seconds(5);

// Spawn actions that own their resources.
struct SpawnActions {
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    posix_spawn_file_actions_t actions;
};

// The child's status once it ended within the time; nothing when the time ran out.
std::optional<int> waitUntil(pid_t child, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            QV_THROW(std::system_error(errno, std::system_category(), "waitpid"));
        // Tested after waitpid, so a child that ended just in time is still reported. The deadline
        // may be overrun by about one poll interval.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(PROGRAM_POLL_INTERVAL);
    }
}

} // namespace

// Returns the raw wait status, not the exit code: a child that exits with 1 yields 256. An empty
// result means the time ran out, and the call can then last some five seconds longer than the
// limit.
std::optional<int> runProgram(const ProgramRun& run)
{
    BOOST_ASSERT(!run.argv.empty());
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, run.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: standard error copies the already redirected standard
    // output, and the output file is opened before the change of directory, so a relative
    // outputFile counts from the caller's directory.
    posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&spawn.actions, run.workingDirectory.c_str());
    SpawnAttributes attributes;
    short flags = 0;
    // Reads the flags back first, as setting the group flag alone would drop the signal flags of
    // SpawnAttributes.
    posix_spawnattr_getflags(&attributes.attributes, &flags);
    posix_spawnattr_setflags(&attributes.attributes, short(flags | POSIX_SPAWN_SETPGROUP));
    // Group 0 makes the child leader of a new group with its own pid as id, which is what the
    // negative pid in the kill calls addresses.
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    auto argv = argvOf(run.argv);
    auto envp = argvOf(run.environment);
    pid_t child = 0;
    if (const int failed = ::posix_spawn(&child, run.argv[0].c_str(), &spawn.actions, &attributes.attributes,
                                         argv.data(), envp.data());
        failed != 0)
        QV_THROW(std::system_error(failed, std::system_category(), "posix_spawn " + run.argv[0]));
    if (auto status = waitUntil(child, std::chrono::steady_clock::now() + run.timeLimit))
        return status;
    ::kill(-child, SIGTERM);
    const bool ended = waitUntil(child, std::chrono::steady_clock::now() + PROGRAM_TERM_GRACE).has_value();
    // Whatever of the group is still there goes too.
    ::kill(-child, SIGKILL);
    // When the grace wait returned a status the child is already reaped, and there is nothing left
    // to wait for.
    if (!ended)
        waitFor(child);
    return std::nullopt;
}

// True means that the program was started; its exit status is not looked at.
bool runCommand(const std::vector<std::string>& words)
{
    if (words.empty())
        return false;
    pid_t child = 0;
    if (spawnChild(child, words, nullptr, environ) != 0)
        return false;
    waitFor(child);
    return true;
}

} // namespace qv::platform
