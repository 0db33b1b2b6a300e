#include "integration_rest/RestTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "http/Client.h"
#include "http/HttpConfig.h"

namespace qv::test {

namespace {

constexpr auto WAIT_UNIT = std::chrono::milliseconds(20);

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

std::unique_ptr<Emulator>& instance()
{
    static std::unique_ptr<Emulator> emulator;
    return emulator;
}

struct EmulatorSetup {
    EmulatorSetup()
    {
        instance() = std::make_unique<Emulator>();
        auto& emu = *instance();
        emu.control("POST", "/accounts", {{"email", USER_EMAIL}, {"password", USER_PASSWORD}});

        fillSettings({"test_integration_rest", "ConfigDir=none", "ServiceRestUrl=" + emu.baseUrl(),
                      "SslCaFile=" + emu.caFile(), std::string("UserName=") + USER_EMAIL,
                      std::string("Password=") + USER_PASSWORD, "Auth=PASSWORD"});

        // The HTTP client reads its own configuration; it trusts the emulator's test CA.
        http::config::set(http::config::SSL_CA_FILE, emu.caFile());
        http::Client::setRetryPause(WAIT_UNIT);
        if (std::getenv("QV_TEST_LOG")) {
            logs::addDefaultLog.connect([](const LogEntry& entry) {
                std::fprintf(stderr, "log %d: %s\n", int(entry.logLevel()), entry.message().c_str());
            });
        }
        rest::setRetryTiming(
            {[] { return std::make_unique<ShortDelay>(); },
             [](std::chrono::seconds seconds) { std::this_thread::sleep_for(seconds.count() * WAIT_UNIT); }});
    }
    ~EmulatorSetup() { instance().reset(); }
};

BOOST_TEST_GLOBAL_FIXTURE(EmulatorSetup);

} // namespace

Emulator& emulator()
{
    return *instance();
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

int exitCodeOf(const std::function<void()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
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

bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

} // namespace qv::test
