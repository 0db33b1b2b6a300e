#include "common/ClientTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include "core/QvRestClientCommon.h"
#include "http/Client.h"
#include "http/ConnectionPool.h"

namespace qv::test {

namespace {

// Back-off with the real first-call rule and millisecond sleeps.
class ShortDelay : public rest::RetryDelay {
public:
    void wait() override
    {
        if (m_calls++ > 0)
            std::this_thread::sleep_for(WAIT_UNIT);
    }
    int getJitter() override { return 1; }

private:
    int m_calls = 0;
};

} // namespace

void useShortWaits()
{
    http::Client::setRetryPause(WAIT_UNIT);
    rest::setRetryTiming(
        {[] { return std::make_unique<ShortDelay>(); },
         [](std::chrono::seconds seconds) { std::this_thread::sleep_for(seconds.count() * WAIT_UNIT); }});
}

nlohmann::json callsOf(std::int64_t since, const std::string& method, const std::string& path)
{
    nlohmann::json found = nlohmann::json::array();
    for (const auto& call : emulator().callsSince(since)) {
        const std::string callPath = call.at("path").get<std::string>();
        if (call.at("method") == method && callPath.substr(0, callPath.find('?')) == path)
            found.push_back(call);
    }
    return found;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // A condition often lists the emulator's calls or reads a folder: asked quickly at first, then
    // less often, so that a long wait does not take the machine's time from the daemons it waits on.
    // On a busy machine a pause lasts longer than asked anyway.
    constexpr auto firstPause = std::chrono::milliseconds(20);
    constexpr auto longestPause = std::chrono::milliseconds(100);
    const auto end = std::chrono::steady_clock::now() + limit;
    auto pause = firstPause;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(pause);
        pause = std::min(longestPause, pause * 3 / 2);
    }
    return condition();
}

int exitCodeOf(const std::function<void()>& body)
{
    std::fflush(nullptr);
    // The child has only this thread: a pool lock that the sweep held at the fork would stay held
    // there for ever. The sweep pauses and a running pass is waited out before the fork.
    http::pool::setPeriodicSweep(false);
    { std::lock_guard idle(http::pool::mutex()); }
    const pid_t pid = ::fork();
    http::pool::setPeriodicSweep(true);
    if (pid == 0) {
        // Another lock held at the fork would hang the child: it fails the test instead.
        ::alarm(120);
        try {
            body();
        } catch (...) {
            ::_exit(98);
        }
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    BOOST_REQUIRE(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    BOOST_REQUIRE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    ::close(fd);
}

} // namespace qv::test
