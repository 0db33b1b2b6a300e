/*
 * Starts one emulator before the first test, creates the test account on it, points the client's
 * settings at it and stops it after the last test. The tests reach it through one shared pointer,
 * which is empty outside that span.
 */
#include "integration_rest/RestTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>


#include <boost/test/unit_test.hpp>

#include "core/Log.h"
#include "core/Signals.h"
#include "core/QvRestClientCommon.h"
#include "http/Client.h"
#include "http/HttpConfig.h"

namespace qv::test {

namespace {

std::unique_ptr<Emulator>& instance()
{
    static std::unique_ptr<Emulator> emulator;
    return emulator;
}

struct EmulatorSetup {
    EmulatorSetup()
    {
        // The emulator must be up first, as its address and CA file go into the settings below.
        instance() = std::make_unique<Emulator>();
        auto& emu = *instance();
        emu.control("POST", "/accounts", {{"email", USER_EMAIL}, {"password", USER_PASSWORD}});

        fillSettings({"test_integration_rest", "ConfigDir=none", "ServiceRestUrl=" + emu.baseUrl(),
                      "SslCaFile=" + emu.caFile(), std::string("UserName=") + USER_EMAIL,
                      std::string("Password=") + USER_PASSWORD, "Auth=PASSWORD"});

        // The HTTP client reads its own configuration; it trusts the emulator's test CA.
        http::config::set(http::config::SSL_CA_FILE, emu.caFile());
        if (std::getenv("QV_TEST_LOG")) {
            logs::addDefaultLog.connect([](const LogEntry& entry) {
                std::fprintf(stderr, "log %d: %s\n", int(entry.logLevel()), entry.message().c_str());
            });
        }
        useShortWaits();
    }
    // Ends the emulator here rather than during static destruction.
    ~EmulatorSetup() { instance().reset(); }
};

BOOST_TEST_GLOBAL_FIXTURE(EmulatorSetup);

} // namespace

// Valid only while the global fixture lives; outside that span the pointer dereferenced here is
// null.
Emulator& emulator()
{
    return *instance();
}

} // namespace qv::test
