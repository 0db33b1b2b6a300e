/*
 * Turns termination and crash signals into one time-limited shutdown, and remembers which code
 * created each thread for the crash report. Termination signals are blocked and read by a detached
 * thread, which calls process_signal_handler; crash signals enter the same function directly on
 * the faulting thread. The first signal claims handledSignal, is logged, emits applicationShutdown
 * on a helper thread and then decides how the process ends. The pthread_create defined last wraps
 * the library's function and fills the map that crashReport reads.
 */
#include "core/Lifecycle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/stacktrace.hpp>

#include "core/CoreModule.h"
#include "core/Heartbeat.h"
#include "core/Log.h"
#include "core/RuntimeSettings.h"
#include "core/Signals.h"

namespace qv {

std::atomic<bool> prepareExit{false};
std::atomic<bool> isCurrentExceptionInitiated{false};

namespace {

using Frames = boost::stacktrace::stacktrace;

constexpr int terminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int crashSignals[] = {SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGUSR1};

// Zero until a signal is handled. The exchange from zero in process_signal_handler lets a single
// signal run the shutdown.
std::atomic<int> handledSignal{0};
std::atomic<long long> shutdownLimitMs{30000};
std::atomic<pid_t> configuredPid{0};
int terminationPipe[2] = {-1, -1};

// Never destroyed: threads may start while static objects are being torn down.
std::recursive_mutex& threadStartMutex()
{
    // Recursive because threadStartStacktrace symbolises while holding it; a thread started from
    // within that call would lock it again in pthread_create.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

// Raw frames, symbolised only when a report needs them: recording a text for every thread the
// program and its libraries start would cost a symbol lookup per thread.
std::map<std::uint64_t, Frames>& threadStartTraces()
{
    static auto* traces = new std::map<std::uint64_t, Frames>;
    return *traces;
}

// A null result makes process_signal_handler return with only prepareExit set: no log line, no
// shutdown.
const char* signalName(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGTERM:
        return "SIGTERM";
    case SIGUSR1:
        return "Watchdog terminate";
    default:
        return nullptr;
    }
}

// Must name the same signals as crashSignals; one listed only there would be logged and shut down
// as an orderly end.
bool isFatal(int sig)
{
    return sig == SIGABRT || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV || sig == SIGUSR1;
}

// Repeats after a partial write and gives up at the first error or zero result. It needs neither
// the heap nor stdio, so it works before anything else in a crash.
void writeStderr(const char* text)
{
    auto length = std::strlen(text);
    while (length > 0) {
        auto written = ::write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= std::size_t(written);
    }
}

std::string lastHeartbeatTag()
{
    if (!svc<Heartbeat>())
        return "none";
    return svc<Heartbeat>()->getLastTag();
}

// The frames of the crashing thread are taken with the async-signal-safe dump first; only the
// symbolising afterwards is not safe, and by then the raw note is already on standard error.
std::string crashReport(int sig, const Frames& frames)
{
    std::string report;
    if (sig == SIGABRT) {
        // The flag means that a boost exception was passed on to abort, so there is a current
        // exception to describe.
        if (isCurrentExceptionInitiated)
            report += boost::current_exception_diagnostic_information(true);
        report += fmt::format("\nHeartbeat last called handler '{}'", lastHeartbeatTag());
    }
    report += fmt::format("\nSignal received in a thread ID {}\n[stacktrace]\n{}", platform::getThreadIdHex(),
                          boost::stacktrace::to_string(frames));
    // The main thread never went through pthread_create, so a crash there has no creator section.
    auto creator = platform::threadStartStacktrace(platform::getThreadIdHex());
    if (!creator.empty())
        report += fmt::format("[thread start stacktrace]\n{}", creator);
    return report;
}

void emitShutdownWithLimit(bool fatal)
{
    // Shared by both threads: after a timeout this function returns while the detached helper may
    // still need the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([fatal, done] {
        // An exception leaving a thread function would call std::terminate. Caught here, it still
        // lets set_value() run and the waiter go on.
        try {
            applicationShutdown(fatal);
        } catch (...) {
            std::cerr << "Exception while application shutdown: "
                      << boost::current_exception_diagnostic_information() << std::endl;
        }
        done->set_value();
    }).detach();
    // With the default 30000 ms, slots that need 40 s are given up after 30 s; they keep running
    // while the caller proceeds to end the process.
    if (finished.wait_for(std::chrono::milliseconds(shutdownLimitMs.load())) == std::future_status::timeout)
        writeStderr("Error while application shutdown: finished by timeout in applicationShutdown() call\n");
}

void endAfterSignal(int sig)
{
    // Ends at once with 128 plus the signal number, the shell's convention: SIGTERM is 15, so the
    // exit code is 143.
    if (!runtime::dumpable())
        ::_exit(128 + sig);
    // When abort() raised the signal, returning from the handler lets abort() end the process
    // itself.
    if (sig == SIGABRT || runtime::softShutdown())
        return;
    // The default action of SIGUSR1 ends a process without a core dump, so SIGABRT is raised in
    // its place.
    int again = sig == SIGUSR1 ? SIGABRT : sig;
    ::signal(again, SIG_DFL);
    // The signal may be blocked here, either because its own handler is running or by the
    // termination thread's inherited mask; raise() would then stay pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, again);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(again);
}

// Runs as a signal handler, so it only writes one byte and restores errno for the interrupted
// code. The pipe is non-blocking: when it is full, the write fails instead of stalling the thread.
void forwardTermination(int sig)
{
    int saved = errno;
    auto code = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto written = ::write(terminationPipe[1], &code, 1);
    errno = saved;
}

void terminationLoop(int signalFd, int pipeFd)
{
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {pipeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        int sig = 0;
        signalfd_siginfo info{};
        unsigned char code = 0;
        // One source is read per pass. If both are ready, the other stays readable and the next
        // poll() returns at once.
        if ((fds[0].revents & POLLIN) && ::read(signalFd, &info, sizeof info) == sizeof info)
            sig = int(info.ssi_signo);
        else if ((fds[1].revents & POLLIN) && ::read(pipeFd, &code, 1) == 1)
            sig = code;
        if (sig != 0)
            platform::process_signal_handler(sig);
    }
}

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : terminationSignals)
        sigaddset(&set, sig);
    return set;
}

// A child forked by a library (hooks, installers) must not inherit the blocked termination
// signals nor the forwarding to a thread that does not exist there.
void resetTerminationInChild()
{
    // Default actions come before unblocking. A signal pending in the child would otherwise still
    // run forwardTermination, whose pipe is shared with the parent.
    for (int sig : terminationSignals)
        ::signal(sig, SIG_DFL);
    auto set = terminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void configureLimits(bool dumpable)
{
    ::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0);
    if (dumpable) {
        rlimit core{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &core) != 0)
            std::fprintf(stderr, "setrlimit: %s\nWarning: core dumps may be truncated or non-existent\n",
                         std::strerror(errno));
    }
    // The kernel takes 20 minus this value as the lowest nice value allowed: 20 - 20 = 0, so a
    // lowered priority can be raised back to normal.
    rlimit nice{20, 20};
    ::setrlimit(RLIMIT_NICE, &nice);
}

void startTerminationThread()
{
    auto set = terminationSet();
    // Must precede the thread starts: new threads inherit the mask, which leaves these signals
    // pending for the signalfd.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0 || signalFd < 0) {
        QV_ERROR("Unable to set up the termination signal thread: {}", std::strerror(errno));
        return;
    }
    // Serves threads that have these signals unblocked, such as those started before the mask was
    // set; their signals reach the same loop through the pipe.
    struct sigaction forward {};
    forward.sa_handler = forwardTermination;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (int sig : terminationSignals)
        ::sigaction(sig, &forward, nullptr);
    std::thread(terminationLoop, signalFd, terminationPipe[0]).detach();
}

} // namespace

std::string stacktrace()
{
    return boost::stacktrace::to_string(Frames(1, static_cast<std::size_t>(-1)));
}

namespace util {

// The slots run on the calling thread without a time limit, unlike after a signal. An exception
// from them is printed and does not stop the exit.
void exit(exitCode code)
{
    try {
        applicationShutdown(false);
    } catch (...) {
        std::cerr << "Exception when application shutdown: "
                  << boost::current_exception_diagnostic_information() << "\n";
    }
    // Exit handlers stay unrun on purpose, but lines already written must reach the parent.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

} // namespace util

namespace platform {

void configureSignalHandlers()
{
    pid_t self = ::getpid();
    // A second call in the same process does nothing. A forked child has another process id, so a
    // call there installs everything again.
    if (configuredPid.exchange(self) == self)
        return;
    // Fork handlers cannot be removed. The flag is copied into a forked child, so configuring
    // there does not register the handler twice.
    static std::once_flag atfork;
    std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, resetTerminationInChild); });

    configureLimits(runtime::dumpable());
    struct sigaction crash {};
    crash.sa_handler = process_signal_handler;
    sigemptyset(&crash.sa_mask);
    for (int sig : crashSignals)
        ::sigaction(sig, &crash, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    startTerminationThread();
}

void process_signal_handler(int sig)
{
    prepareExit = true;
    const char* name = signalName(sig);
    if (name == nullptr)
        return;
    int none = 0;
    // A later signal waits and returns, leaving the end to the first handler. A thread that
    // returns to its faulting instruction faults again and so waits here again.
    if (!handledSignal.compare_exchange_strong(none, sig)) {
        ::sleep(5);
        return;
    }
    bool fatal = isFatal(sig);
    if (fatal) {
        // Static, so that the buffer takes no room on the crashing thread's stack; only the
        // handler that claimed handledSignal gets here.
        static void* rawFrames[128];
        auto count = boost::stacktrace::safe_dump_to(0, rawFrames, sizeof rawFrames);
        writeStderr(name);
        writeStderr(" received.\n");
        // The dump returns a number of entries while from_dump wants bytes: 20 entries of 8 bytes
        // are 160.
        auto frames = Frames::from_dump(rawFrames, count * sizeof(void*));
        QV_FATAL("{} received. {}", name, crashReport(sig, frames));
    } else {
        QV_INFO("{} received", name);
    }
    emitShutdownWithLimit(fatal);
    endAfterSignal(sig);
}

ThreadIdHex getThreadIdHex()
{
    return ThreadIdHex(static_cast<std::uint64_t>(::pthread_self()));
}

ThreadIdHex tidToThreadIdHex(unsigned long handle)
{
    return ThreadIdHex(handle);
}

bool setThreadName(unsigned long, const std::string&)
{
    return true;
}

bool setThisThreadName(const std::string&)
{
    return true;
}

// Read when a wait begins, so a change does not affect a wait already running.
void setShutdownTimeLimit(std::chrono::milliseconds limit)
{
    shutdownLimitMs = limit.count();
}

std::string threadStartStacktrace(ThreadIdHex thread)
{
    // Held through the symbolising, because `found` points into the map and a thread start
    // elsewhere may replace that entry.
    std::lock_guard lock(threadStartMutex());
    auto found = threadStartTraces().find(thread);
    if (found == threadStartTraces().end())
        return {};
    return boost::stacktrace::to_string(found->second);
}

} // namespace platform
} // namespace qv

// Having the library function's name, this definition is found first, and RTLD_NEXT looks up the
// real one behind it. Recording follows a successful creation because the new handle is known only
// then; an error code is passed back with nothing recorded.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    int result = next(thread, attributes, start, argument);
    if (result != 0)
        return result;
    // Handles of ended threads are reused, so the newest creator is the one that counts.
    qv::Frames creator(1, static_cast<std::size_t>(-1));
    std::lock_guard lock(qv::threadStartMutex());
    qv::threadStartTraces().insert_or_assign(static_cast<std::uint64_t>(*thread), std::move(creator));
    return result;
}
