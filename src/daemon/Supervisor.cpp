#include "daemon/Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cli/StartArgsHolder.h"
#include "core/Lifecycle.h"
#include "core/Processes.h"
#include "core/Redact.h"
#include "core/SettingsManager.h"
#include "utils/FileUtil.h"
#include "utils/TextUtil.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// The time (seconds) of the last child that ended with a failure; the stuck watch compares it.
std::atomic<std::int64_t> lastAbnormalEnd{0};

// What the signal handler may touch: atomics and a pipe descriptor.
std::atomic<SupervisorState*> signalledState{nullptr};
std::atomic<int> terminationPipe{-1};

// A byte on the termination pipe: the signal number, with this flag for the first SIGTERM or
// SIGINT, which ends the supervisor.
constexpr unsigned char FIRST_TERMINATION = 0x80;

const char* supervisorSignalName(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "";
    }
}

// Async-signal-safe: passes the first SIGTERM or SIGINT on to the child and hands the rest of
// the work to the termination thread through a pipe.
void supervisorSignalHandler(int sig)
{
    if (sig == SIGPIPE)
        return;
    const int savedErrno = errno;
    auto code = static_cast<unsigned char>(sig);
    SupervisorState* state = signalledState.load();
    if (state && (sig == SIGTERM || sig == SIGINT) && !state->shuttingDown.exchange(true)) {
        // Only the main thread receives these signals, and it forgets a child before reaping it.
        const pid_t child = state->childPid.load();
        if (child > 0)
            ::kill(child, sig);
        code |= FIRST_TERMINATION;
    }
    if (const int fd = terminationPipe.load(); fd >= 0) {
        [[maybe_unused]] const auto written = ::write(fd, &code, 1);
    }
    errno = savedErrno;
}

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

// Every thread but the main one blocks the handled signals, so that the handler always
// interrupts the thread that reaps children.
std::thread threadWithoutSignals(std::function<void()> body)
{
    const sigset_t blocked = handledSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

void installHandler(int sig)
{
    struct sigaction action {};
    action.sa_handler = supervisorSignalHandler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void sleepFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += std::size_t(written);
    }
    return true;
}

// A word the stdin parameter line reads back as one word.
std::string quotedWord(const std::string& word)
{
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A run argument that must not be visible in the process list: a credential, or a value that
// carries one (a proxy URL with a password).
bool isSecretRunArgument(const std::string& word)
{
    auto [key, value] = util::parseKeyValue(word, false);
    if (key.starts_with("--"))
        key.erase(0, 2);
    return redact::isSecretKey(key) || redact::settingValue(key, value) != value;
}

} // namespace

struct Supervisor::Impl {
    Impl(std::shared_ptr<SupervisorState> state, std::shared_ptr<const StartArgsHolder> args, Timing timing)
        : state(std::move(state)), args(std::move(args)), timing(timing)
    {
    }

    void addChildWord(std::string word)
    {
        state->childWords.push_back(std::move(word));
        state->childArgv.clear();
        for (auto& text : state->childWords)
            state->childArgv.push_back(text.data());
        state->childArgv.push_back(nullptr);
    }

    void installSignalHandling()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("Error creating pipe for signals");
        } else {
            terminationPipe = fds[1];
            terminationReadEnd = fds[0];
        }
        signalledState = state.get();
        installHandler(SIGINT);
        installHandler(SIGTERM);
        platform::setConsoleHandler();
        installHandler(SIGHUP);
        // A child that is gone while its parameters are written must not end the supervisor.
        installHandler(SIGPIPE);
    }

    // After detaching: a thread started before would not exist in the detached process.
    void startTerminationThread()
    {
        if (terminationReadEnd >= 0)
            threadWithoutSignals([this] { finishTermination(terminationReadEnd); }).detach();
    }

    // The termination thread: tells what arrived and, for the first SIGTERM or SIGINT, removes
    // the PID file and ends the supervisor without waiting for the child.
    void finishTermination(int readEnd)
    {
        for (;;) {
            unsigned char code = 0;
            const auto got = ::read(readEnd, &code, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            const int sig = code & ~FIRST_TERMINATION;
            if (args->verboseMode)
                println("{} received", supervisorSignalName(sig));
            if (!(code & FIRST_TERMINATION))
                continue;
            removePidFile();
            sleepFor(std::chrono::milliseconds(100));
            ::_exit(0);
        }
    }

    void removePidFile() const
    {
        if (args->backgroundMode)
            ::unlink(args->pidFile.c_str());
    }

    void writePidFile() const
    {
        util::prepareDir(args->pidFile.parent_path());
        FILE* file = std::fopen(args->pidFile.c_str(), "w");
        if (!file) {
            std::perror("PID file");
            return;
        }
        std::fprintf(file, "%d", int(::getpid()));
        std::fclose(file);
    }

    void openErrorLog()
    {
        auto& settings = *svc<SettingsManager>();
        state->errorLogPath =
            (settings.getLogDir(true) / (settings.getApplicationName() + ".errlog")).string();
        FILE* probe = std::fopen(state->errorLogPath.c_str(), "a");
        if (!probe) {
            std::perror(fmt::format("File '{}' open error", state->errorLogPath).c_str());
            state->errorLogPath.clear();
            return;
        }
        std::fclose(probe);
    }

    void redirectOutput()
    {
        if (::pipe2(state->errorLogPipe, O_CLOEXEC) != 0) {
            std::perror("Error creating pipe for errlog file");
            return;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        if (::dup2(STDOUT_FILENO, state->savedStdout) < 0) {
            std::perror("dup logfile failed");
            return;
        }
        // The saved output belongs to the supervisor alone.
        ::fcntl(state->savedStdout, F_SETFD, FD_CLOEXEC);
        if (::dup2(state->errorLogPipe[1], STDOUT_FILENO) < 0) {
            std::perror("dup stdout failed");
            return;
        }
        if (::dup2(state->errorLogPipe[1], STDERR_FILENO) < 0) {
            std::perror("dup stderr failed");
            return;
        }
        state->redirectionOn = true;
    }

    void startRedirector()
    {
        if (!state->redirectionOn || state->redirectorStarted)
            return;
        state->redirectorStarted = true;
        state->redirector = threadWithoutSignals([this] { redirectorLoop(); });
    }

    // Before the supervisor ends on its own: the child's last lines still reach the error log.
    // The pipe ends once this process lets go of its write end, unless a process the child left
    // behind still holds it; then the wait is cut short.
    void drainChildOutput()
    {
        if (!state->redirectorStarted)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::close(devNull);
        }
        closeFd(state->errorLogPipe[1]);
        for (int i = 0; i < 40 && !redirectorDone; ++i)
            sleepFor(std::chrono::milliseconds(50));
        if (redirectorDone)
            state->redirector.join();
        else
            state->redirector.detach();
    }

    void redirectorLoop()
    {
        platform::setThisThreadName("redirector");
        redirectLines();
        redirectorDone = true;
    }

    void redirectLines()
    {
        std::string line;
        char buffer[4096];
        for (;;) {
            const auto got = ::read(state->errorLogPipe[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (!line.empty())
                    handleChildLine(line);
                return;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                handleChildLine(line);
                line.clear();
            }
        }
    }

    void handleChildLine(const std::string& line)
    {
        if (line == "heartbeat") {
            reportStart("started");
            state->heartbeatSeen = true;
            startStuckWatch();
            return;
        }
        if (line.starts_with("PORT="))
            return;
        errorLogLine(line);
    }

    void startStuckWatch()
    {
        int none = 0;
        if (!state->stuckWatchCount.compare_exchange_strong(none, 1))
            return;
        threadWithoutSignals([this] { stuckWatch(); }).detach();
    }

    void stuckWatch()
    {
        do {
            sleepFor(timing.stuckPeriod);
        } while (state->heartbeatSeen.exchange(false));
        const auto lastEnd = lastAbnormalEnd.load();
        errorLogLine("Child is stuck. Sending SIGABRT...");
        signalChild(SIGABRT);
        sleepFor(timing.killGrace);
        if (lastAbnormalEnd.load() == lastEnd) {
            errorLogLine("Child still alive. Sending SIGKILL...");
            signalChild(SIGKILL);
        }
        --state->stuckWatchCount;
    }

    void signalChild(int sig)
    {
        std::lock_guard lock(state->childMutex);
        const pid_t child = state->childPid.load();
        if (child > 0)
            ::kill(child, sig);
    }

    void openStdinPipe()
    {
        if (state->childStdinLine.empty())
            return;
        if (::pipe2(state->stdinPipe, O_CLOEXEC) != 0) {
            state->stdinPipe[0] = state->stdinPipe[1] = -1;
            std::perror("Error creating pipe for stdin");
        }
    }

    // In the forked child: only async-signal-safe calls until exec.
    [[noreturn]] void execChild()
    {
        if (state->redirectionOn)
            ::close(state->errorLogPipe[0]);
        if (state->stdinPipe[0] >= 0) {
            ::close(state->stdinPipe[1]);
            if (::dup2(state->stdinPipe[0], STDIN_FILENO) != 0)
                std::perror("dup stdin failed");
        }
        ::execvp(state->childArgv[0], state->childArgv.data());
        ::_exit(1);
    }

    void handOverStdinLine()
    {
        if (state->stdinPipe[1] < 0)
            return;
        closeFd(state->stdinPipe[0]);
        if (!writeAll(state->stdinPipe[1], state->childStdinLine + "\n"))
            std::perror("Unable write child stdin");
        closeFd(state->stdinPipe[1]);
    }

    // Waits for the child to end without reaping it, forgets it, then reaps it: the process id
    // stays ours while anything may still signal it.
    int waitForChild(pid_t child)
    {
        siginfo_t info{};
        while (::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(state->childMutex);
            state->childPid = 0;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    int runChildLoop()
    {
        int restarts = 0;
        auto forkRetry = timing.forkRetryFirst;
        for (;;) {
            openStdinPipe();
            const auto started = Clock::now();
            const pid_t child = ::fork();
            if (child < 0) {
                std::perror("Fork failed");
                closeFd(state->stdinPipe[0]);
                closeFd(state->stdinPipe[1]);
                sleepFor(forkRetry);
                forkRetry = std::min(forkRetry * 2, timing.forkRetryMax);
                continue;
            }
            if (child == 0)
                execChild();
            forkRetry = timing.forkRetryFirst;
            state->childPid = child;
            handOverStdinLine();
            startRedirector();

            const int status = waitForChild(child);
            const bool exited = WIFEXITED(status);
            const int code = exited ? WEXITSTATUS(status) : -1;
            if (exited && code != 0)
                errorLogLine(fmt::format("Child finished with exit status {}", code));
            if (!(exited && code == 0) && reportStartFailure(status)) {
                drainChildOutput();
                return EXIT_START_FAILED;
            }
            if (exited && code == 0) {
                restarts = 0;
                sleepFor(timing.normalRestart);
                continue;
            }
            if (exited && code == EXIT_CHILD_STOPPED_FOR_GOOD) {
                drainChildOutput();
                return EXIT_CHILD_STOPPED_FOR_GOOD;
            }
            lastAbnormalEnd = std::time(nullptr);
            const std::chrono::duration<double> lasted = Clock::now() - started;
            if (lasted.count() > state->restartWindow)
                restarts = 0;
            if (restarts >= timing.restartLimit) {
                drainChildOutput();
                errorLogLine(fmt::format("Child failed {} times in a row. Giving up", restarts + 1));
                return EXIT_RESTART_LIMIT;
            }
            ++restarts;
            sleepFor(timing.failureStep * restarts);
        }
    }

    // Detaches into the background as daemon(3) does (same folder, same streams), except that
    // the starting process stays to tell how the start went (awaitStartReport).
    bool detachReportingStart()
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return platform::daemonize();
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t background = ::fork();
        if (background < 0) {
            closeFd(report[0]);
            closeFd(report[1]);
            return false;
        }
        if (background > 0) {
            closeFd(report[1]);
            std::fflush(stdout);
            ::_exit(awaitStartReport(report[0]));
        }
        closeFd(report[0]);
        ::setsid();
        startReportFd = report[1];
        return true;
    }

    // The starting process of "-D": the background supervisor's one line, or its silence.
    int awaitStartReport(int readEnd) const
    {
        std::string report;
        const auto deadline = Clock::now() + timing.startReportWait;
        while (report.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                println("The daemon is still starting: see its logs");
                return 0;
            }
            pollfd ready{readEnd, POLLIN, 0};
            if (::poll(&ready, 1, int(left.count())) <= 0)
                continue;
            char buffer[512];
            const auto got = ::read(readEnd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            report.append(buffer, std::size_t(got));
        }
        if (report == "started\n")
            return 0;
        const auto end = report.find('\n');
        const std::string message = report.empty() ? "The background supervisor ended before the daemon started"
                                                   : report.substr(0, end);
        std::fprintf(stderr, "%s\n", message.c_str());
        return EXIT_START_FAILED;
    }

    // Sends the starting process its answer, once; false when it has had one or waits for none.
    bool reportStart(const std::string& outcome)
    {
        if (startReportFd < 0 || startReported.exchange(true))
            return false;
        writeAll(startReportFd, outcome + "\n");
        closeFd(startReportFd);
        return true;
    }

    // A working daemon that ended before its first heartbeat, while "-D" waits: the start failed.
    bool reportStartFailure(int status)
    {
        const auto how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                           : fmt::format("signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        const auto where = state->errorLogPath.empty() ? std::string() : fmt::format(" (see {})", state->errorLogPath);
        return reportStart(fmt::format("The daemon ended at start with {}{}", how, where));
    }

    void errorLogLine(const std::string& text) const
    {
        const auto line =
            fmt::format("[{:%Y-%m-%d %H:%M:%S}] {}\n", fmt::localtime(std::time(nullptr)), text);
        if (!state->errorLogPath.empty()) {
            if (FILE* file = std::fopen(state->errorLogPath.c_str(), "a")) {
                const bool written = std::fputs(line.c_str(), file) >= 0;
                if (std::fclose(file) == 0 && written)
                    return;
            }
        }
        if (args->verboseMode)
            writeAll(state->savedStdout, text + "\n");
    }

    std::shared_ptr<SupervisorState> state;
    std::shared_ptr<const StartArgsHolder> args;
    Timing timing;
    int terminationReadEnd = -1;
    std::atomic<bool> redirectorDone{false};
    // Background mode: where the starting process waits for how the start went.
    int startReportFd = -1;
    std::atomic<bool> startReported{false};
};

Supervisor::Supervisor(std::shared_ptr<SupervisorState> state, std::shared_ptr<const StartArgsHolder> args,
                       Timing timing)
    : m_impl(std::move(state), std::move(args), timing)
{
}

Supervisor::Supervisor(std::shared_ptr<SupervisorState> state, std::shared_ptr<const StartArgsHolder> args)
    : Supervisor(std::move(state), std::move(args), Timing())
{
}

Supervisor::~Supervisor() = default;

void Supervisor::buildChildCommandLine()
{
    auto& state = *m_impl->state;
    const auto& args = *m_impl->args;
    const auto& settings = *svc<SettingsManager>();
    state.childWords.clear();
    const auto program = settings.getApplicationFileName();
    m_impl->addChildWord(util::existsRegularFile(program) ? program.string() : settings.getApplicationName());
    m_impl->addChildWord("-b");
    if (args.verboseMode)
        m_impl->addChildWord("-v");
    if (args.registerUser)
        m_impl->addChildWord("-r");
    if (!args.configPath.empty()) {
        m_impl->addChildWord("-c");
        m_impl->addChildWord(args.configPath);
    }
    std::vector<std::string> stdinWords;
    for (int i = 1; i < args.argc; ++i) {
        const std::string word = args.argv[i];
        if (word.find('=') == std::string::npos)
            continue;
        if (isSecretRunArgument(word))
            stdinWords.push_back(quotedWord(word));
        else
            m_impl->addChildWord(word);
    }
    // The supervisor's own parameter line passes on only its run arguments: an option in it
    // ("-l", "-D") would turn the child into another supervisor.
    if (!args.stdinLine.empty()) {
        Args words(args.stdinLine);
        for (int i = 0; i < words.size(); ++i) {
            if (std::string(words.argv()[i]).find('=') != std::string::npos)
                stdinWords.push_back(quotedWord(words.argv()[i]));
        }
    }
    state.childStdinLine.clear();
    for (const auto& word : stdinWords)
        state.childStdinLine += (state.childStdinLine.empty() ? "" : " ") + word;
    if (!state.childStdinLine.empty())
        m_impl->addChildWord("-s");
}

void Supervisor::setUpErrorLog()
{
    m_impl->openErrorLog();
    if (!m_impl->state->errorLogPath.empty())
        m_impl->redirectOutput();
}

int Supervisor::runChildLoop()
{
    return m_impl->runChildLoop();
}

void Supervisor::start()
{
    buildChildCommandLine();
    m_impl->installSignalHandling();
    const auto name = svc<SettingsManager>()->getApplicationName() + "Daemon";
    ::prctl(PR_SET_NAME, name.c_str());
    svc<SettingsManager>()->reload();
    if (m_impl->args->backgroundMode) {
        if (!m_impl->detachReportingStart())
            std::perror("Switch to background failed");
        m_impl->writePidFile();
    }
    m_impl->startTerminationThread();
    m_impl->addChildWord(fmt::format("ParentPid={}", ::getpid()));
    setUpErrorLog();
    const int code = runChildLoop();
    m_impl->removePidFile();
    std::fflush(stdout);
    ::_exit(code);
}

void Supervisor::errorLogLine(const std::string& text) const
{
    m_impl->errorLogLine(text);
}

} // namespace qv
