/*
 * Ends the daemon on request and hands out the autologin token. DeleteProcess turns the path
 * segment into a ProcessEnd with parseProcessEnd, refuses crash signals unless the setting allows
 * them, and starts processEndNow on a detached thread so that the handler itself can return.
 * GetAutologin builds its JSON reply directly, after the login check.
 */
#include "localrest/ProcessRoutes.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ClientInfo.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "localrest/AutologinToken.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {
Setting confWebUIAllowCrashTriggers("WebUIAllowCrashTriggers", "no",
                                    "Let DELETE /rest/process raise crash signals. For testing only");
} // namespace qv

namespace qv::http {

namespace {

constexpr const char* PROCESS_DESCRIPTION = "Shutdown the application. Exit code is 0 by default. Optionally, you "
                                            "can specify the exit code or rase signal by name";

struct ProcessSignalName {
    const char* name;
    int signal;
    bool crash;
};

// The crash mark decides two things: whether the setting is needed, and whether the signal goes to
// the calling thread or to the process.
constexpr ProcessSignalName PROCESS_SIGNALS[] = {
    {"SIGHUP", SIGHUP, false},   {"SIGINT", SIGINT, false},   {"SIGQUIT", SIGQUIT, false},
    {"SIGILL", SIGILL, true},    {"SIGABRT", SIGABRT, true},  {"SIGBUS", SIGBUS, true},
    {"SIGFPE", SIGFPE, true},    {"SIGUSR1", SIGUSR1, true},  {"SIGSEGV", SIGSEGV, true},
    {"SIGPIPE", SIGPIPE, false}, {"SIGTERM", SIGTERM, false}, {"THROW", THROW_TRIGGER, true},
};

[[noreturn]] void processEndNow(ProcessEnd end)
{
    // Gives the listener thread time to send the reply before the process goes away.
    util::usleep(100000);
    if (end.signal == 0)
        util::exit(static_cast<util::exitCode>(end.exitCode));
    // Nothing catches this on the detached thread, so it ends in std::terminate.
    if (end.signal == THROW_TRIGGER)
        throw std::runtime_error("Exception triggered by user request");
    // A crash signal must hit this thread, where its handler reports the stack; the orderly ones go
    // to the process, whose termination thread waits for them.
    if (end.crash)
        ::raise(end.signal);
    else
        ::kill(::getpid(), end.signal);
    // kill can return before the termination thread has acted, and this function must not return.
    for (;;)
        util::sleep(1);
}

} // namespace

ProcessEnd parseProcessEnd(const std::string& segment)
{
    for (const auto& entry : PROCESS_SIGNALS) {
        if (segment == entry.name)
            return {0, entry.signal, entry.crash};
    }
    // The code is taken only if the number spans the whole segment: "3" gives 3, while "3x",
    // "sigterm" and an empty segment keep the default 0.
    ProcessEnd end;
    const auto* last = segment.data() + segment.size();
    int code = 0;
    const auto [at, error] = std::from_chars(segment.data(), last, code);
    if (error == std::errc() && at == last)
        end.exitCode = code;
    return end;
}

MetaHandler DeleteProcess::createMetaHandler()
{
    return plainRoute<DeleteProcess>(PROCESS_DESCRIPTION);
}

void DeleteProcess::onHandle()
{
    // Once prepareExit is set, a further request starts no second ending.
    if (prepareExit)
        return;
    const auto& segments = getRequest().pathSegments;
    // For /rest/process/SIGTERM the segments are "rest", "process" and "SIGTERM"; without the
    // third, the empty text means exit code 0.
    const std::string segment = segments.size() > 2 ? segments[2] : std::string();
    const auto end = parseProcessEnd(segment);
    // Checked before the thread starts, since a detached ending cannot be called back.
    if (end.crash && !confWebUIAllowCrashTriggers.getBool())
        throw JSONFailure("Crash triggers are disabled", reply::forbidden);
    if (end.signal != 0)
        QV_INFO("User triggered signal {}", segment);
    else
        QV_INFO("Exit by user request. Exit code {}", end.exitCode);
    std::thread(processEndNow, end).detach();
}

MetaHandler GetAutologin::createMetaHandler()
{
    return plainRoute<GetAutologin>("Return autologin token");
}

void GetAutologin::onHandle()
{
    checkLoggedIn();
    const nlohmann::json token{{"autologinToken",
                                {{"hmacsession", currentAutologinHmacSession(util::nowRealUTC())},
                                 {"user", svc<ClientInfo>()->getUserName()}}}};
    getReply().content = to_formatted_string(token);
}

} // namespace qv::http
