// Process lifecycle: signal handling, the orderly end (qv::util::exit), crash reports with the
// stack traces of the crashing thread and of the code that created it. configureSignalHandlers is
// called once by the program's entry on its main thread; termination signals are then received on
// a dedicated thread; crash handlers run on the faulting thread. util::exit never returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qv {

// Set first by the signal handling (and by an account logout); exit paths test it.
extern std::atomic<bool> prepareExit;
// Set by a thread's top-level handler that passes a boost exception on to abort.
extern std::atomic<bool> isCurrentExceptionInitiated;

// The symbolised call stack of the calling thread, one frame per line, without this function.
std::string stacktrace();

// A native thread handle that prints as "0x" and 16 hexadecimal digits.
class ThreadIdHex {
public:
    ThreadIdHex(std::uint64_t value = 0) : m_value(value) {}
    operator std::uint64_t() const { return m_value; }

private:
    std::uint64_t m_value;
};

namespace util {
enum exitCode : int {
    normalExit = 0,
    startFailure = 1,
    stopForGood = 10,
    portNotBound = 11,
};

// Emits applicationShutdown(false) on this thread, then ends the process at once with `code`.
[[noreturn]] void exit(exitCode code);
} // namespace util

namespace platform {

void configureSignalHandlers();
void process_signal_handler(int sig);

ThreadIdHex getThreadIdHex();
ThreadIdHex tidToThreadIdHex(unsigned long handle);

// Thread names are not applied on this platform.
bool setThreadName(unsigned long thread, const std::string& name);
bool setThisThreadName(const std::string& name);

// How long a handled signal waits for the shutdown slots; 30 s unless a test shortens it.
void setShutdownTimeLimit(std::chrono::milliseconds limit);

// The recorded creating stack of a thread, empty when none was recorded.
std::string threadStartStacktrace(ThreadIdHex thread);

} // namespace platform
} // namespace qv

template <> struct fmt::formatter<qv::ThreadIdHex> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext> auto format(const qv::ThreadIdHex& id, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "{:#018x}", std::uint64_t(id));
    }
};
