#include "http/Backoff.h"

#include "core/Log.h"
#include "http/BlockingTcpClient.h"
#include "http/Client.h"
#include "http/HttpConfig.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

namespace qv::http {

namespace {

constexpr std::int64_t initialDelay = 5;
constexpr std::int64_t delayCeiling = 300;
constexpr std::int64_t quietSpell = 600;

std::mutex& hooksMutex()
{
    static std::mutex mutex;
    return mutex;
}

BackoffDelayObject::Sleeper& sleeper()
{
    static BackoffDelayObject::Sleeper function = [](std::int64_t seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    };
    return function;
}

BackoffDelayObject::WallClock& wallClock()
{
    static BackoffDelayObject::WallClock function = [] { return std::int64_t(std::time(nullptr)); };
    return function;
}

std::int64_t wallNow()
{
    std::lock_guard lock(hooksMutex());
    return wallClock()();
}

void sleepSeconds(std::int64_t seconds)
{
    BackoffDelayObject::Sleeper function;
    {
        std::lock_guard lock(hooksMutex());
        function = sleeper();
    }
    function(seconds);
}

bool isFileExhaustion(const std::system_error& e)
{
    const auto condition = e.code().default_error_condition();
    return condition == std::errc::too_many_files_open || condition == std::errc::too_many_files_open_in_system;
}

} // namespace

// One object per request: reading the system's random device each time (an open, a read and a
// close) cost more than the request's own work. Each thread's seeds come from it once.
BackoffDelayObject::BackoffDelayObject()
{
    thread_local std::minstd_rand seeds(std::random_device("/dev/urandom")());
    m_generator.seed(seeds());
}

void BackoffDelayObject::setSleeper(Sleeper function)
{
    std::lock_guard lock(hooksMutex());
    sleeper() = std::move(function);
}

void BackoffDelayObject::setWallClock(WallClock function)
{
    std::lock_guard lock(hooksMutex());
    wallClock() = std::move(function);
}

std::int64_t BackoffDelayObject::getJitter()
{
    return std::uniform_int_distribution<std::int64_t>(m_delay / 2, m_delay)(m_generator);
}

void BackoffDelayObject::wait()
{
    wait({});
}

void BackoffDelayObject::wait(const std::function<void()>& check)
{
    if (wallNow() - m_lastWait > quietSpell)
        m_delay = initialDelay;
    if (m_lastWait != 0) {
        config::watchdogSuspend();
        const auto jitter = getJitter();
        QV_TRACE("Connection error in the thread {}. Sleep before next attempt {}s", config::threadIdHex(), jitter);
        if (!check) {
            sleepSeconds(jitter);
        } else {
            for (std::int64_t slept = 0; slept < jitter; ++slept) {
                check();
                sleepSeconds(1);
            }
        }
        if (m_delay < delayCeiling)
            m_delay *= 2;
    }
    m_lastWait = wallNow();
    config::watchdogUpdate("void qv::http::BackoffDelayObject::wait()");
}

bool Client::testConnection(const std::string& url, int, bool)
{
    return testConnection(url, std::function<void()>());
}

bool Client::testConnection(const std::string& url, const std::function<void()>& check)
{
    static std::timed_mutex mutex;
    std::unique_lock lock(mutex, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::seconds(1))) {
        config::watchdogUpdate("static bool qv::http::Client::testConnection(std::__1::string, int, bool)");
        if (check)
            check();
    }
    http::request target;
    target.uri = url;
    target.parseUri();
    // Each test keeps its own back-off, and sleeps only after a failed try: a failure of the store
    // while the network is fine costs no wait, and one caller's outage does not delay the next.
    BackoffDelayObject backoff;
    // The first wait of a back-off returns at once: it only starts its clock.
    backoff.wait();
    while (true) {
        if (check)
            check();
        try {
            BlockingTcpClient connection(std::chrono::seconds(30));
            connection.connect(connection.resolve(target.host, target.port, config::internalDns()));
            return true;
        } catch (const std::system_error& e) {
            if (isFileExhaustion(e)) {
                QV_FATAL("Unable open socket ({}). Restarting...", e.what());
                config::exitProcess(0);
            }
            QV_INFO("HTTP test connection to \"{}\" failed: {}", target.host, e.what());
        } catch (const std::exception& e) {
            QV_INFO("HTTP test connection to \"{}\" failed: {}", target.host, e.what());
        }
        backoff.wait(check);
    }
}

} // namespace qv::http
