// One emulator for the job model's integration tests, with an account, this device registered and
// the client signed in; the client's clock can be frozen so that the 30-second pacing of the
// current-activity report is stepped, not waited for.
#include "integration_jobs/JobsSupport.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/DAOService.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/WatchDog.h"
#include "http/HttpConfig.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

// The frozen time in whole seconds since the epoch. It is atomic so that a client thread can read
// it while a test moves it on.
std::atomic<std::time_t> jobsClockSeconds{0};

std::time_t jobsFrozenClock()
{
    return jobsClockSeconds.load();
}

// The random name is drawn once, on the first call, and then kept, so the database settings, the
// run arguments and the cleanup all mean the same directory. Nothing is created on disk here.
const boost::filesystem::path& jobsScratchDir()
{
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-jobs-it-%%%%-%%%%");
    return dir;
}

// Handed out by reference so that the fixture can fill and empty it. It holds null before the
// setup and after the teardown.
std::unique_ptr<Emulator>& jobsEmulator()
{
    static std::unique_ptr<Emulator> emulator;
    return emulator;
}

// The directories and the user name have to agree with the run arguments that JobsSetup passes to
// SettingsManager.
db::DatabaseSettings jobsDatabaseSettings()
{
    db::DatabaseSettings settings;
    settings.varDir = jobsScratchDir() / "var";
    settings.tmpDir = jobsScratchDir() / "tmp";
    settings.userName = JOBS_EMAIL;
    settings.deviceId = 1;
    settings.productCode = "QV-LINUX";
    settings.serviceBackend = "emulator";
    return settings;
}

struct JobsSetup {
    JobsSetup()
    {
        db::DAOService::installErrorLog();
        jobsEmulator() = std::make_unique<Emulator>();
        auto& emu = *jobsEmulator();
        emu.control("POST", "/accounts", {{"email", JOBS_EMAIL}, {"password", JOBS_PASSWORD}});
        // The database settings point into this directory, so it is made before the connection is
        // opened.
        boost::filesystem::create_directories(jobsScratchDir() / "var");
        const std::vector<std::string> words{"test_integration_jobs",
                                             "ConfigDir=none",
                                             "ServiceRestUrl=" + emu.baseUrl(),
                                             "SslCaFile=" + emu.caFile(),
                                             std::string("UserName=") + JOBS_EMAIL,
                                             std::string("Password=") + JOBS_PASSWORD,
                                             "Auth=PASSWORD",
                                             "VarDir=" + (jobsScratchDir() / "var").string(),
                                             "TmpDir=" + (jobsScratchDir() / "tmp").string()};
        // These pointers borrow the strings in words, which must therefore stay alive and
        // unchanged until fillRunArgs has returned.
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
        http::config::set(http::config::SSL_CA_FILE, emu.caFile());
        db::DAOService([] { return jobsDatabaseSettings(); }).getConnection();
        useShortWaits();
        // The requested duration is ignored: whatever the client asks for, it waits one WAIT_UNIT.
        AccountInfo::setConfigureWait([](unsigned) { std::this_thread::sleep_for(WAIT_UNIT); });
        const auto signedIn = rest::auth(true, JOBS_EMAIL, svc<ClientInfo>()->getPasswordHash(), "jobshost");
        BOOST_REQUIRE_EQUAL(signedIn.code, 0);
        svc<AccountInfo>()->updateHost();
        // The start value is stored before the clock is installed; otherwise the client would read
        // zero, the year 1970. Signing in above still runs on the real clock.
        jobsClockSeconds = std::time(nullptr);
        util::setSystemClock(&jobsFrozenClock);
    }
    ~JobsSetup()
    {
        // Teardown goes backwards: the real clock returns first, and the watchdog is shut down
        // while the emulator still exists. The error code keeps a failed removal from throwing out
        // of the destructor.
        util::setSystemClock(nullptr);
        svc<WatchDog>()->shutdown();
        jobsEmulator().reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(jobsScratchDir(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(JobsSetup);

} // namespace

// Valid only while the fixture lives, since the pointer is dereferenced without a check.
Emulator& emulator()
{
    return *jobsEmulator();
}

// Adds to the frozen time and wakes nobody: a thread that really sleeps goes on sleeping.
void advanceClock(std::time_t seconds)
{
    jobsClockSeconds += seconds;
}

std::int64_t deviceId()
{
    return svc<AccountInfo>()->getDeviceId();
}

// Asks for the reports of the current device, so inside an OwnDevice only that device's reports
// are seen. A kind without reports gives an empty array, not null.
nlohmann::json storedReports(const std::string& kind)
{
    nlohmann::json result = nlohmann::json::array();
    for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", deviceId())))
        if (report["kind"] == kind)
            result.push_back(report);
    return result;
}

// The previous device id is read in the initializer list, before the body switches to the new
// device, so that the destructor can put it back.
OwnDevice::OwnDevice(const std::string& name)
    : m_previous(svc<AccountInfo>()->getDeviceId()),
      m_root((boost::filesystem::current_path() / boost::filesystem::unique_path("qv-device-%%%%-%%%%")).string())
{
    namespace fs = boost::filesystem;
    // One counter serves every name: the first device made may be "cfg-backup-host-1", and the
    // next ends in "-2" whatever its name.
    static std::atomic<int> made{0};
    const auto device = rest::postDevice({{"deviceName", fmt::format("{}-{}", name, ++made)}});
    m_id = device.at("deviceId").get<std::int64_t>();
    svc<AccountInfo>()->setDeviceId(m_id);
    const fs::path root(m_root);
    fs::create_directories(root / "Documents");
    fs::create_directories(root / "Pictures");
    auto& settings = *svc<SettingsManager>();
    settings.setRunArg("DefaultJobDirs", (root / "Documents").string() + ";" + (root / "Pictures").string());
    settings.setRunArg("DefaultJobSchedule", "Daily");
    // The window crosses midnight, from 22:00 to 02:00 of the next day.
    settings.setRunArg("DefaultJobScheduleTime", "22:00/02:00");
    svc<ClientInfo>()->reset();
}

// Faults go first, so that those left by a test that ended early do not reach the next one.
OwnDevice::~OwnDevice()
{
    emulator().control("DELETE", "/faults");
    svc<SettingsManager>()->setRunArg("DefaultJobDirs", "");
    svc<ClientInfo>()->reset();
    svc<AccountInfo>()->setDeviceId(m_previous);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_root, ignored);
}

// The kind comes before the id: "backupconfiguration" with id 7 gives
// "/devices/backupconfiguration/7", while the emulator's control paths put the id first.
std::string OwnDevice::configPath(const char* kind) const
{
    return fmt::format("/devices/{}/{}", kind, m_id);
}

} // namespace qv::test
