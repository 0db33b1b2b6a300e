// One emulator for the sync folder's integration tests, with the sync account (this device signed
// in) and a second account that owns shared folders.
#include "integration_sync/SyncSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/DAOService.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSDAO.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/SyncDAO.h"
#include "core/WatchDog.h"
#include "http/HttpConfig.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// The random name is drawn once, at the first call; later calls return the same path. It only
// names the folder: SyncSetup creates "var" and "tmp" below it and SyncDevice its own device
// folder.
const fs::path& syncScratchDir()
{
    // In the working folder, as the other integration suites: the sync job leaves /tmp out.
    static const fs::path dir = fs::current_path() / fs::unique_path("qv-sync-it-%%%%-%%%%");
    return dir;
}

// The holder is empty until SyncSetup fills it and again after its destructor resets it, so the
// emulator ends at a chosen point of the teardown and not with the process's other statics.
std::unique_ptr<Emulator>& syncEmulator()
{
    static std::unique_ptr<Emulator> emulator;
    return emulator;
}

// These folders and the user name must match the VarDir, TmpDir and UserName words SyncSetup
// passes to the settings manager, or the database and the rest of the client would work in
// different places.
db::DatabaseSettings syncDatabaseSettings()
{
    db::DatabaseSettings settings;
    settings.varDir = syncScratchDir() / "var";
    settings.tmpDir = syncScratchDir() / "tmp";
    settings.userName = SYNC_EMAIL;
    settings.deviceId = 1;
    settings.productCode = "QV-LINUX";
    settings.serviceBackend = "emulator";
    return settings;
}

struct SyncSetup {
    // The order matters: the emulator comes first because its address and CA file go into the
    // settings, the accounts before the sign-in that needs one, and the settings and database
    // before the services that read them.
    SyncSetup()
    {
        // The product's log on standard error, for a look at a failing case.
        if (std::getenv("QV_SYNC_TEST_LOG"))
            logs::addDefaultLog.connect([](const LogEntry& entry) {
                std::fprintf(stderr, "[%d] %s\n", int(entry.logLevel()), entry.message().c_str());
            });
        db::DAOService::installErrorLog();
        syncEmulator() = std::make_unique<Emulator>();
        auto& emu = *syncEmulator();
        for (const char* email : {SYNC_EMAIL, SYNC_OWNER_EMAIL})
            emu.control("POST", "/accounts", {{"email", email}, {"password", SYNC_PASSWORD}});
        fs::create_directories(syncScratchDir() / "var");
        fs::create_directories(syncScratchDir() / "tmp");
        const std::vector<std::string> words{"test_integration_sync",
                                             "ConfigDir=none",
                                             "ServiceRestUrl=" + emu.baseUrl(),
                                             "S3Endpoint=" + emu.baseUrl(),
                                             "SslCaFile=" + emu.caFile(),
                                             std::string("UserName=") + SYNC_EMAIL,
                                             std::string("Password=") + SYNC_PASSWORD,
                                             "Auth=PASSWORD",
                                             "VarDir=" + (syncScratchDir() / "var").string(),
                                             "TmpDir=" + (syncScratchDir() / "tmp").string()};
        // The pointers refer to the strings in `words`, which therefore has to stay alive and
        // unchanged while `argv` is in use. Its first word takes the place of the program name.
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
        http::config::set(http::config::SSL_CA_FILE, emu.caFile());
        db::DAOService([] { return syncDatabaseSettings(); }).getConnection();
        useShortWaits();
        // The requested wait is ignored: each call sleeps one WAIT_UNIT, whatever number it is
        // given.
        AccountInfo::setConfigureWait([](unsigned) { std::this_thread::sleep_for(WAIT_UNIT); });
        const auto signedIn = rest::auth(true, SYNC_EMAIL, svc<ClientInfo>()->getPasswordHash(), "synchost");
        BOOST_REQUIRE_EQUAL(signedIn.code, 0);
        svc<AccountInfo>()->updateHost();
    }
    ~SyncSetup()
    {
        // Uploads a case handed to the sync job end before the services they use.
        svc<MultiThreadExecutor>()->shutdown();
        svc<WatchDog>()->shutdown();
        syncEmulator().reset();
        boost::system::error_code ignored;
        // The overload with an error code keeps a folder that can't be removed from throwing out
        // of the destructor.
        fs::remove_all(syncScratchDir(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(SyncSetup);

} // namespace

// Valid only between SyncSetup's constructor and destructor; outside that time the pointer
// dereferenced here is null.
Emulator& emulator()
{
    return *syncEmulator();
}

SyncDevice::SyncDevice()
    : m_scratch(syncScratchDir() / fs::unique_path("device-%%%%-%%%%")), m_folder(m_scratch / "Sync")
{
    // Creates the scratch folder too, as the parent of "Sync", so the sentinel file below has a
    // folder to be written in.
    fs::create_directories(m_folder);
    std::ofstream(m_scratch.string() + "/outside.txt") << "must stay";
    m_configuration = newDeviceConfiguration({{"generation", 1}, {"drss", nlohmann::json::array()}});
    m_job = m_configuration->createSyncJobSet(sync::syncJobName, m_folder, sync::syncRootObjectName);
    auto root = svc<AccountInfo>()->getSyncRoot();
    BOOST_REQUIRE(root);
    // The path is set on the account's root and then stored, so both the object in memory and its
    // database row name this test's folder instead of an earlier device's.
    root->setLocalPath(m_folder);
    svc<db::QFSDAO>()->store(*root);
    // The feed position is the newest event: what came before is not this device's business.
    auto& store = *svc<sync::DAO>();
    store.deleteAllEvents();
    SyncEvent start;
    start.id = 1;
    // Id 1 remains when the feed has no event yet, since pollAndApply reads a position of 0 as a
    // device that never ran.
    if (const auto latest = rest::getDevicesEventsSyncLatest())
        start = *latest;
    store.insertEvent(start);
    // Deleted right after its insert, so the starting event is not left pending for the restorer
    // to apply.
    store.deleteEvent(start);
    restart();
}

SyncDevice::~SyncDevice()
{
    boost::system::error_code ignored;
    fs::remove_all(m_scratch, ignored);
}

// Keeps the job, its folder and the stored events; only the restorer is replaced. The root is
// fetched once here, and the new restorer gets that same object at each request until the next
// restart.
void SyncDevice::restart()
{
    m_job->setStopImmediately(false);
    svc<sync::DAO>()->unHoldAll();
    const auto root = svc<AccountInfo>()->getSyncRoot();
    m_restorer = std::make_unique<sync::Restorer>([root] { return root; });
    m_restorer->setDeviceSet(m_job);
}

// With no position stored, it does the initial run from the newest event and returns without
// fetching a list. With position 41, say, it asks the feed with 41, stores all the events it gets,
// and only then runs the restorer over them.
void SyncDevice::pollAndApply()
{
    auto& store = *svc<sync::DAO>();
    const auto last = store.getLastEventID();
    if (last == 0) {
        SyncEvent start;
        start.id = 1;
        if (const auto latest = rest::getDevicesEventsSyncLatest())
            start = *latest;
        m_restorer->initialRun(start);
        return;
    }
    for (const auto& event : rest::getDevicesEventsSync(last))
        store.insertEvent(event);
    m_restorer->run();
}

std::string SyncDevice::scratchListing() const
{
    std::vector<std::string> names;
    for (fs::recursive_directory_iterator it(m_scratch), end; it != end; ++it)
        names.push_back(it->path().lexically_relative(m_scratch).string() + (fs::is_directory(it->path()) ? "/" : ""));
    // Directory iteration has no fixed order, so sorting makes listings comparable as text. A
    // scratch folder with Sync/a.txt gives "Sync/", "Sync/a.txt", "outside.txt", as capitals sort
    // first.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    return text;
}

// The write goes straight to the emulator, past this device's job. Base64 lets any bytes travel in
// the JSON text; idOf reads the object's id from the answer.
nlohmann::json cloudPut(const std::string& path, const std::string& name, const std::string& content,
                        const std::string& email)
{
    return emulator().control("POST", fmt::format("/accounts/{}/sync/files", email),
                              {{"path", path}, {"name", name}, {"content", crypto::base64(content)}});
}

void cloudRename(std::int64_t objectId, const std::string& name, const std::string& email)
{
    emulator().control("POST", fmt::format("/accounts/{}/sync/rename", email), {{"objectId", objectId}, {"name", name}});
}

void cloudDelete(std::int64_t objectId, const std::string& email)
{
    emulator().control("POST", fmt::format("/accounts/{}/sync/delete", email), {{"objectId", objectId}});
}

// Reads bytes unchanged. A file that is missing or can't be opened gives an empty string, just as
// an empty file does, so a test that cares must check existence separately.
std::string readText(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace qv::test
