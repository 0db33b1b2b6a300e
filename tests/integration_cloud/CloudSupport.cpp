/*
 * Starts the one emulator that the whole test program shares and signs the client in to it before
 * the first case, then takes it down after the last. The global fixture fills the holder that
 * emulator() reads, so the helpers here work only between its constructor and its destructor. The
 * client's var and temporary folders lie under one randomly named scratch folder, which the
 * fixture removes at the end.
 */
#include "integration_cloud/CloudSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>


#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientSignIn.h"
#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/Client.h"

namespace qv::test {

namespace {

db::DatabaseSettings databaseSettings(std::int64_t deviceId)
{
    db::DatabaseSettings settings;
    // Device 1, used for the sign-in, gets its own folder, so its database shares no files with
    // that of another device id.
    settings.varDir = scratchDir() / (deviceId == 1 ? "warm" : "var");
    settings.tmpDir = scratchDir() / "tmp";
    settings.userName = CLOUD_EMAIL;
    settings.deviceId = deviceId;
    settings.productCode = "QV-LINUX";
    settings.serviceBackend = "emulator";
    return settings;
}

std::unique_ptr<Emulator>& instance()
{
    static std::unique_ptr<Emulator> emulator;
    return emulator;
}

struct CloudSetup {
    CloudSetup()
    {
        if (std::getenv("QV_CLOUD_TEST_LOG"))
            logs::addDefaultLog.connect([](const LogEntry& entry) {
                std::fprintf(stderr, "[%d] %s\n", int(entry.logLevel()), entry.message().c_str());
            });
        db::DAOService::installErrorLog();
        instance() = std::make_unique<Emulator>();
        auto& emu = *instance();
        emu.control("POST", "/accounts", {{"email", CLOUD_EMAIL}, {"password", CLOUD_PASSWORD}});
        boost::filesystem::create_directories(scratchDir() / "var");
        boost::filesystem::create_directories(scratchDir() / "warm");

        useShortWaits();
        // Ignores the length asked for, so each of these waits lasts one WAIT_UNIT.
        AccountInfo::setConfigureWait([](unsigned) { std::this_thread::sleep_for(WAIT_UNIT); });
        signInClient(emu, {.program = "test_integration_cloud",
                           .email = CLOUD_EMAIL,
                           .password = CLOUD_PASSWORD,
                           .hostName = "testhost",
                           .varDir = scratchDir() / "var",
                           .tmpDir = scratchDir() / "tmp",
                           .database = [] { return databaseSettings(1); }});
    }
    ~CloudSetup()
    {
        // Shut down while the emulator still runs, because the next line takes it away.
        svc<WatchDog>()->shutdown();
        instance().reset();
        // The overload with an error code keeps a failed cleanup from throwing out of the
        // destructor.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(scratchDir(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(CloudSetup);

} // namespace

Emulator& emulator()
{
    return *instance();
}

const boost::filesystem::path& scratchDir()
{
    // Static, so the random name is drawn once and later calls return the same folder.
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-cloud-it-%%%%-%%%%");
    return dir;
}

nlohmann::json makeTree(const std::string& path, int files, const std::string& prefix)
{
    return emulator().control("POST", fmt::format("/accounts/{}/tree", CLOUD_EMAIL),
                              {{"path", path}, {"files", files}, {"prefix", prefix}});
}

nlohmann::json objectRecord(std::int64_t id)
{
    return emulator().control("GET", fmt::format("/objects/{}", id));
}

} // namespace qv::test
