/*
 * Runs the daemon's main sequence: it reads the settings, starts logging and the local server,
 * signs in, opens the database, loads the jobs and then stays in the heartbeat loop. Once that
 * loop runs, registered listeners drive the work by starting restore, sync and backup tasks,
 * checking messages and running posted handlers. A second entry point does a one-off scan, skips
 * the initialization step and exits after a round in which no service has active jobs. The end of
 * the process is arranged through slots on the shutdown signal, whose order matters: commits are
 * awaited first, and the database closes only after the slots that may still need it. Job services
 * are reached through withService, since a build may lack some of them.
 */
#include "daemon/Dispatcher.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/detail/openssl_init.hpp>
#include <boost/current_function.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/signals2.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "core/CommitHold.h"
#include "core/CoreSettings.h"
#include "core/DAOService.h"
#include "core/DaemonSettings.h"
#include "core/DeviceFacts.h"
#include "core/Heartbeat.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/MultipartUploadDAO.h"
#include "core/QFSObjectSource.h"
#include "core/Redact.h"
#include "core/RuntimeSettings.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/ClientUpkeep.h"
#include "daemon/DaemonLogging.h"
#include "daemon/DeviceActions.h"
#include "daemon/ExtraSettings.h"
#include "daemon/HostNameCheck.h"
#include "daemon/JobFileIdentity.h"
#include "daemon/JobServices.h"
#include "daemon/JobSet.h"
#include "daemon/JobStatus.h"
#include "daemon/RealTimeReportSet.h"
#include "daemon/Restarter.h"
#include "daemon/SettingsFileCheck.h"
#include "daemon/StartupFiles.h"
#include "daemon/StartupSignIn.h"
#include "daemon/StatusFile.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/JobFacts.h"
#include "localrest/LocalServer.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// The log folder must keep this much free space before the daemon starts its jobs.
constexpr std::uintmax_t REQUIRED_FREE_SPACE = 52428800;
// How long an orderly end waits for the commits under way to be recorded: within the 30 s a
// handled signal gives the whole shutdown.
constexpr auto COMMITS_END_WAIT = 20s;

// Handed to rewriteNasStartOptions, and only when isNasEdition() holds.
const char* const NAS_START_OPTIONS = "/etc/default/kessom-config";

// True when svc hands out a non-null pointer. The shutdown slots ask this before they call into
// the database service, because the shutdown signal can fire at a point where there is nothing to
// close.
template <typename T> bool serviceExists()
{
    return !!svc<T>();
}

void logFolderSpace(const char* what, const fs::path& folder)
{
    const auto space = util::space(folder);
    QV_INFO("{} location: {} ({} is available of {})", what, folder.string(),
            util::humanReadableSize(double(space.available)),
            util::humanReadableSize(double(space.capacity)));
}

// Ends the process with the stopForGood code, not normalExit, when the folder cannot be written.
void requireWritable(const fs::path& folder, const char* what)
{
    if (util::isWriteAllowed(folder))
        return;
    QV_FATAL("{} is write protected. Stop", what);
    util::exit(util::stopForGood);
}

// Takes the error that reload returned before the logger existed, so the outcome still reaches the
// log. An empty text means the file was loaded; otherwise the file's existence decides between
// "unable to open" and "not found". With the config folder set to "none" nothing is logged.
void logConfigFileState(const std::string& reloadError)
{
    auto& settings = *svc<SettingsManager>();
    if (settings.get(KEY_CONFIG_DIR) == "none")
        return;
    const auto file = settings.getSettingFileName();
    if (reloadError.empty())
        QV_INFO("Loaded config: {}", file.string());
    else if (util::existsPath(file))
        QV_INFO("Unable to open configuration file {}: {}", file.string(), reloadError);
    else
        QV_INFO("Config file {} not found", file.string());
}

// Changed settings are not applied in place: the process ends with normalExit and the next start
// reads them. The two-second sleep blocks the thread that raised the reload signal.
void notifySettingsReloaded()
{
    std::this_thread::sleep_for(2s);
    QV_INFO("Configuration changed. Restarting ...");
    util::exit(util::normalExit);
}

// The parts of the daemon that other components provide; the log tells which are missing.
void logMissingServices()
{
    const std::pair<const char*, bool> services[] = {
        {"Backup service", ServiceProvision<BackupJobService>::isProvided()},
        {"Restore service", ServiceProvision<RestoreJobService>::isProvided()},
        {"Sync service", ServiceProvision<SyncJobService>::isProvided()},
        {"Client upkeep (backup folders, log upload, upgrades)",
         ServiceProvision<ClientUpkeep>::isProvided()},
    };
    for (const auto& [name, present] : services) {
        if (!present)
            QV_INFO("{} is not part of this build", name);
    }
}

// Keeps the entries logged before the logger starts, to hand them to it once it runs.
class EarlyLog {
public:
    // The slot holds its own shared pointer to the list, so the entries stay valid for it
    // independently of this object's lifetime.
    EarlyLog()
        : m_entries(std::make_shared<std::vector<LogEntry>>()),
          m_connection(logs::addDefaultLog.connect(
              [entries = m_entries](LogEntry entry) { entries->push_back(std::move(entry)); }))
    {
    }

    // Right before the logger starts, which writes its own first lines.
    void stopKeeping() { m_connection.disconnect(); }

    // Call it after initDefaultLogger. The list is cleared even when there is no default logger,
    // so the kept entries are lost in that case.
    void handOver()
    {
        if (const auto logger = logs::defaultLogger) {
            for (const auto& entry : *m_entries)
                logger->addLog(entry);
        }
        m_entries->clear();
    }

private:
    // Declared before m_connection because members are initialized in this order and the
    // connection's slot copies this pointer.
    std::shared_ptr<std::vector<LogEntry>> m_entries;
    // Being scoped, it also disconnects on destruction, which covers an exception thrown before
    // stopKeeping is reached.
    boost::signals2::scoped_connection m_connection;
};

// Writes at most one trace line per 20 minutes, however often the heartbeat calls it. The deadline
// is set on the first call, so that call logs nothing: first called at minute 0, it can log just
// after minute 20, and then not again for 20 minutes from that line.
void heartbeatIsNotStuck()
{
    static constexpr auto interval = std::chrono::minutes(20);
    static auto next = std::chrono::steady_clock::now() + interval;
    const auto now = std::chrono::steady_clock::now();
    if (next >= now)
        return;
    QV_TRACE("Backup daemon active and running");
    next = now + interval;
}

// Runs the handlers that are ready without waiting for new ones. An io_context that runs out of
// work becomes stopped, and later polls would then return at once without running anything;
// restart clears that state for the next round.
void runPostedWork()
{
    heartbeat.poll();
    heartbeat.restart();
}

// Asks backup, restore and sync in turn and stops asking at the first one that is active. The flag
// starts as false, so a service that is absent counts as idle.
bool anyJobActive()
{
    bool active = false;
    withService<BackupJobService>([&](BackupJobService& backup) { active = backup.hasActiveJobs(); });
    if (!active)
        withService<RestoreJobService>([&](RestoreJobService& restore) { active = restore.hasActiveJobs(); });
    if (!active)
        withService<SyncJobService>([&](SyncJobService& sync) { active = sync.hasActiveJobs(); });
    return active;
}

// What the local server tells its clients about jobs comes from the job model and the services.
void installJobFacts()
{
    // Both hooks are installed before startLocalServer is called, so the server has them from its
    // first request on.
    http::setJobDescriber([](const JobSet& job) { return http::JobDescription{job.getName(), job.getType()}; });
    http::setJobActivityProbe(anyJobActive);
}

// Called late in initialize, after sign-in, so state changes and job errors raised before that
// point do not pass through these slots.
void connectJobSignals()
{
    signalJobSetStatusChanged.connect(
        [](JobStatus::JobStatus status, JobStatus::JobStatus previous, JobSet& job) {
            QV_TRACE("{} job {} state changed {} -> {}", job.getType(), job.getName().str(),
                     JobStatus::toString(previous), JobStatus::toString(status));
        },
        boost::signals2::at_back);
    signalQfsObjectError.connect(
        [](const JobSetPtr& job, const QFSObject& object, const std::string& message, logs::LogLevel level) {
            // This slot is the link from an error raised during a scan or upload to the job's
            // report.
            report::sendJobError(job, object, message, level);
        },
        boost::signals2::at_back);
}

// Registered only when confExitOnIdle is set. It looks at the services directly each round, unlike
// the scan-only run, which collects a flag over the round.
void exitOnIdle()
{
    if (anyJobActive())
        return;
    QV_INFO("Scan complete. Exiting...");
    util::exit(util::normalExit);
}

} // namespace

// Holds the state that the start sequence shares with the heartbeat listeners. The MessageCheck
// listener captures the raw this pointer, so this object has to outlive the loop.
struct Dispatcher::Impl {
    virtual ~Impl() = default;

    void initialize(bool registerUser);
    void run(bool registerUser);
    void runScanOnly();
    void addListeners();
    void waitForFreeSpace();
    void loadJobs();
    void logSettings();
    static void shutdownSlot(bool crashed);
    static void rePopulateLocalCacheIfNeed();

    // Keeps the OpenSSL library initialized for as long as this object lives.
    boost::asio::ssl::detail::openssl_init<> sslInit;
    fs::path logFile;
    // True when the halted marker of the previous run was still there; it selects the logger setup
    // and is passed on to DeviceActions.
    bool interrupted = false;
    // Empty until run creates it after initialize. It must be set before the loop starts, because
    // MessageCheck dereferences it unchecked.
    std::unique_ptr<DeviceActions> deviceActions;
};

// Brings the process from nothing to signed in and configured; the order of the steps carries most
// of the rules. Settings come first since the folders, the logger and the sign-in depend on them,
// and the writable checks precede the sign-in. Shutdown slots are connected along the way, so an
// early exit meets just those whose preparation was reached.
void Dispatcher::Impl::initialize(bool registerUser)
{
    auto& settings = *svc<SettingsManager>();
    EarlyLog earlyLog;
    // The error text is used twice: here to decide whether the daemon may start at all, and by
    // logConfigFileState once a logger exists.
    const auto reloadError = settings.reload();
    // No logger runs yet: the line goes to the error output, which the supervisor keeps.
    if (const auto problem = settingsFileProblem(reloadError); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::fflush(stderr);
        util::exit(util::stopForGood);
    }
    // The backup folders come from the settings just read.
    withService<ClientUpkeep>([](ClientUpkeep& upkeep) { loadExtraSettingsFiles(upkeep.backupFolders()); });

    // Reports whether a marker was left behind and creates one for this run. The slot below
    // removes it on an orderly end only, so after a crash or a kill it remains and the next start
    // sees interrupted as true.
    interrupted = checkAndCreateHaltedMarker();
    if (interrupted)
        settings.setRunArg("Halted", "true");
    applicationShutdown.connect(
        SHUTDOWN_GROUP_DEFAULT,
        [](bool crashed) {
            if (!crashed)
                removeHaltedMarker();
        },
        boost::signals2::at_back);
    // First of all, while the database and the network are still there: a commit cut off here
    // would be sent again by the next start, as a spurious version.
    applicationShutdown.connect(
        SHUTDOWN_GROUP_DEFAULT,
        [](bool crashed) {
            if (!crashed)
                CommitHold::awaitCommits(COMMITS_END_WAIT);
        },
        boost::signals2::at_front);
    util::remove(settings.getLogDir(true) / (settings.getApplicationName() + ".s3.log"));
    withService<ClientUpkeep>([](ClientUpkeep& upkeep) { upkeep.submitLogEntries(); });

    const auto loggerConfig = prepareLogger(interrupted);
    // These three calls must keep their order. With the slot still connected, the logger's own
    // first lines would be collected and then handed to it a second time; handing over earlier
    // would find no logger and drop the entries.
    earlyLog.stopKeeping();
    logs::initDefaultLogger(loggerConfig);
    earlyLog.handOver();
    logFile = loggerConfig.path;
    writeVersionFile(svc<ClientInfo>()->getVersionExt());
    if (interrupted)
        QV_WARNING("The previous run was unexpectedly interrupted");
    logConfigFileState(reloadError);
    logMissingServices();

    installJobFacts();
    http::startLocalServer();
    util::remove(confStatusFile.get());
    // Clearing this file at the start means that one found by the shutdown slot below appeared
    // during this run, not in an earlier one.
    util::remove(platform::getDisabledFileName());
    if (settings.get(KEY_CONFIG_DIR) != "none") {
        try {
            // A failure here is only a warning: the daemon goes on, but without noticing changes
            // to its settings file.
            settings.subscribeConfigChanges();
        } catch (const std::exception& e) {
            QV_WARNING("{}", e.what());
        }
    }
    connectStatusFile();

    logFolderSpace("Tmp", settings.getTmpDir(true));
    logFolderSpace("Log", settings.getLogDir(true));
    logFolderSpace("Var", settings.getVarDir(true));
    requireWritable(settings.getTmpDir(false), "Tmp");
    requireWritable(settings.getLogDir(false), "Log");
    requireWritable(settings.getVarDir(false), "Var");

    tryAuth(registerUser);
    // Connected after tryAuth, so a process that ends during sign-in does not try to log out. At
    // the back of the group it runs after the wait for commits, and before shutdownSlot, which run
    // connects later and which closes the database.
    applicationShutdown.connect(
        SHUTDOWN_GROUP_DEFAULT,
        [](bool) {
            if (!util::existsPath(platform::getDisabledFileName()))
                return;
            svc<AccountInfo>()->populateDeviceInfo();
            svc<ClientInfo>()->logout();
        },
        boost::signals2::at_back);
    cleanTemporaryFolder(settings.getTmpDir(false));
    if (isNasEdition())
        rewriteNasStartOptions(NAS_START_OPTIONS);
    withService<ClientUpkeep>([](ClientUpkeep& upkeep) { upkeep.upgradeClientIfNeeded(false); });
    // Undoes the subscription made above when the setting is "no" in any letter case. Otherwise
    // the restart slot is connected only now, so a change signalled during the earlier steps does
    // not end the process through it.
    if (boost::iequals(confMonitorConfigChanges.get(), "no"))
        settings.unSubscribeConfigChanges();
    else
        settings.settingsReload.connect(notifySettingsReloaded);
    platform::checkChanges();
    QV_INFO("Username: {}", settings.get(KEY_USER_NAME));
    QV_INFO("Local outgoing IP address: {}", svc<ClientInfo>()->detectLocalIPAddress());
    logSettings();
    configureRestarter();
    connectJobSignals();
    // The cache answers every thread alike: in service mode it would hand root's view of a path to
    // a job that looks with the desktop user's rights.
    if (const auto lifetime = confFileMetadataCacheExpirationTime.getInt(); lifetime > 0 && !jobFileIdentity())
        util::fileMetadataCacheExpirationTimeSeconds = lifetime;
    if (util::fakeTimeShift != 0)
        QV_WARNING("Fake time shift is {}s", util::fakeTimeShift.load());
    QV_INFO("Timezone UTC{:+}", util::getLocalTimeOffset() / 3600);
}

void Dispatcher::Impl::logSettings()
{
    svc<SettingsManager>()->forEachSettings([](const std::string& key, const std::string& value) {
        // The value passes through the redaction with its key before it is logged; keep it so, as
        // settings can hold credentials. The key is padded to 25 columns, and a longer one is
        // printed whole.
        QV_INFO("Configuration option: {:25}{}", key, redact::settingValue(key, value));
    });
}

// The strings are the listeners' names, and the third argument refers to another listener by name.
// Sync names restore and backup names sync, which chains the three as restore, sync, backup.
// Renaming one means changing the reference to it as well.
void Dispatcher::Impl::addListeners()
{
    auto& loop = *svc<Heartbeat>();
    loop.addHeartbeatListener("PlatformCheckChanges", platform::checkChanges);
    loop.addHeartbeatListener("RestoreStartStopNeededTasks", [] {
        withService<RestoreJobService>([](RestoreJobService& restore) { restore.startStopNeededTasks(); });
    });
    loop.addHeartbeatListener(
        "SyncStartNeededTasks",
        [] { withService<SyncJobService>([](SyncJobService& sync) { sync.startNeededTasks(); }); },
        "RestoreStartStopNeededTasks");
    loop.addHeartbeatListener(
        "BackupStartNeededTasks",
        [] { withService<BackupJobService>([](BackupJobService& backup) { backup.startNeededTasks(); }); },
        "SyncStartNeededTasks");
    loop.addHeartbeatListener("MessageCheck", [this] { deviceActions->messageCheck(); });
    loop.addHeartbeatListener("HeartbeatIsNotStuck", heartbeatIsNotStuck);
    loop.addHeartbeatListener("Heartbeat", runPostedWork);
    if (confExitOnIdle.getBool())
        loop.addHeartbeatListener("ExitOnIdle", exitOnIdle);
}

// Holds the start back, before the database is opened and jobs are loaded, until the log folder
// has 52428800 bytes free, which is 50 × 1024 × 1024 or 50 MiB. Exactly that amount is enough.
// There is no time limit, and the request to free space is logged once, not per round.
void Dispatcher::Impl::waitForFreeSpace()
{
    const auto logDir = svc<SettingsManager>()->getLogDir(true);
    if (util::space(logDir).available >= REQUIRED_FREE_SPACE)
        return;
    QV_INFO("There is a lack of free space in {}. Please free at least {}", logDir.string(),
            util::humanReadableSize(double(REQUIRED_FREE_SPACE)));
    do {
        std::this_thread::sleep_for(1min);
        // The wait can last for hours, so the watchdog is told after each minute's sleep that the
        // thread is alive.
        svc<WatchDog>()->updateThread(BOOST_CURRENT_FUNCTION);
    } while (util::space(logDir).available < REQUIRED_FREE_SPACE);
}

// Each service's configuration is read before its tasks are started. Restore and sync tasks are
// started right here, while backup tasks wait for the BackupStartNeededTasks listener in the
// heartbeat loop.
void Dispatcher::Impl::loadJobs()
{
    QV_INFO("Hostname: {}", svc<AccountInfo>()->getHostName());
    report::updateLatestHba();
    withService<BackupJobService>([](BackupJobService& backup) { backup.initConfiguration(); });
    withService<RestoreJobService>([](RestoreJobService& restore) { restore.initConfiguration(); });
    svc<AccountInfo>()->updateServiceConfiguration();
    withService<SyncJobService>([](SyncJobService& sync) { sync.initConfiguration(); });
    withService<RestoreJobService>([](RestoreJobService& restore) { restore.startStopNeededTasks(); });
    withService<SyncJobService>([](SyncJobService& sync) { sync.startNeededTasks(); });
    svc<AccountInfo>()->populateDeviceInfo();
    report::prepareAndSendJobsCurrentActivity();
    svc<AccountInfo>()->updateInfo(true);
    lifecycleEventSuccess("jobRetrieve", "Device configured");
}

// Performs the whole start and then stays in the heartbeat loop. Exceptions are rethrown to the
// caller unless the process is already ending: prepareExit is set by shutdownSlot, and errors from
// services being taken down are then dropped. An interrupted thread returns quietly in either
// case.
void Dispatcher::Impl::run(bool registerUser)
{
    WatchDogHelper watched(*svc<WatchDog>(), BOOST_CURRENT_FUNCTION);
    try {
        initialize(registerUser);
        // A lock held elsewhere is only a warning here, and the start continues; runScanOnly
        // refuses to work in the same situation.
        if (!holdVarFolderLock())
            QV_WARNING("Another process runs jobs on the local database in {}",
                       svc<SettingsManager>()->getVarDir(false).string());
        deviceActions = std::make_unique<DeviceActions>(interrupted);
        addListeners();
        checkHostNameChanges();
        svc<AccountInfo>()->updateHost();
        waitForFreeSpace();
        // Has to come before the two clean-up calls and loadJobs, which work on the database.
        svc<db::DAOService>().instantiate();
        svc<db::MultipartUploadDAO>()->removeExpired();
        svc<db::FileAccessHistoryDAO>()->cleanUnfinished();
        loadJobs();
        // Goes to the executor so that the heartbeat loop starts without waiting for the cache to
        // be filled.
        svc<MultiThreadExecutor>()->schedule(rePopulateLocalCacheIfNeed);
        // Connected last and at the back, so the slots from initialize, with their commit wait and
        // logout, run while the database is still open.
        applicationShutdown.connect(SHUTDOWN_GROUP_DEFAULT, shutdownSlot, boost::signals2::at_back);
        svc<Heartbeat>()->run();
    } catch (const thread_interrupted&) {
        return;
    } catch (boost::exception& e) {
        isCurrentExceptionInitiated = true;
        if (prepareExit)
            return;
        // The details are attached to the caught object itself, which is why it is caught by
        // non-const reference. The plain throw passes on that same object with them; throwing e
        // instead would copy it and could lose its real type.
        e << boost::throw_function(BOOST_CURRENT_FUNCTION) << boost::throw_file(__FILE__);
        throw;
    } catch (...) {
        if (prepareExit)
            return;
        QV_ERROR("Error in thread proc {}: [{}] {}", __FILE__, BOOST_CURRENT_FUNCTION,
                 currentExceptionWhat());
        throw;
    }
}

// Runs on an executor thread, so errors end here and are logged, not rethrown. After a failure the
// "appStart" event is not sent. Without the rich UI the cache step is skipped, but the start is
// still reported.
void Dispatcher::Impl::rePopulateLocalCacheIfNeed()
{
    WatchDogHelper watched(*svc<WatchDog>(), BOOST_CURRENT_FUNCTION);
    try {
        if (confRichUi.getBool()) {
            // Stays empty when there is no sync service, and the cache call receives it that way.
            std::optional<QFSObject> syncRoot;
            withService<SyncJobService>(
                [&](SyncJobService& sync) { syncRoot = sync.prepareAndGetSyncRoot(); });
            svc<QFSObjectSource>()->rePopulateLocalCacheIfNeedDevice(syncRoot);
        }
        QV_TRACE("Device directory tree cache re-populated");
        QV_INFO("Dispatcher started");
        lifecycleEventSuccess("appStart", "Dispatcher started");
    } catch (...) {
        if (!prepareExit)
            QV_ERROR("Error in thread proc {}: [{}] {}", __FILE__, BOOST_CURRENT_FUNCTION,
                     currentExceptionWhat());
    }
}

// Runs the same way for a crash and an orderly end; only softShutdown makes a difference. A soft
// end stops the executor and the backup and restore services before the database they use, and the
// heartbeat loop last. Otherwise only the database is closed.
void Dispatcher::Impl::shutdownSlot(bool)
{
    // Set before anything is stopped, so that the exception handlers in run and
    // rePopulateLocalCacheIfNeed already treat resulting errors as part of the exit.
    prepareExit = true;
    const bool soft = runtime::softShutdown();
    if (soft) {
        svc<MultiThreadExecutor>()->shutdown();
        withService<BackupJobService>([](BackupJobService& backup) { backup.shutdown(); });
        withService<RestoreJobService>([](RestoreJobService& restore) { restore.shutdown(); });
        svc<WatchDog>()->shutdown();
        http::stopLocalServer();
    }
    if (serviceExists<db::DAOService>())
        svc<db::DAOService>()->shutdown();
    if (soft)
        svc<Heartbeat>()->shutdown();
}

// Lets the services do what is due and exits once they are idle. It needs the var folder to itself
// and throws when the lock is taken.
void Dispatcher::Impl::runScanOnly()
{
    if (!holdVarFolderLock())
        QV_THROW(std::runtime_error(fmt::format(
            "A daemon of this user is running on {}: stop it before a scan",
            svc<SettingsManager>()->getVarDir(false).string())));
    checkHostNameChanges();
    svc<AccountInfo>()->updateInfo(true);
    // One flag shared by the listeners through copies of the pointer. In each round the three
    // services add their activity, and ExitOnScanFinish reads and resets it. With a backup active
    // in round one the flag is true and gets reset; if round two finds nothing active it stays
    // false and the process exits.
    auto active = std::make_shared<bool>(false);
    auto& loop = *svc<Heartbeat>();
    loop.addHeartbeatListener("RestoreStartStopNeededTasks", [active] {
        withService<RestoreJobService>([&](RestoreJobService& restore) {
            restore.startStopNeededTasks();
            *active |= restore.hasActiveJobs();
        });
    });
    loop.addHeartbeatListener(
        "SyncStartNeededTasks",
        [active] {
            withService<SyncJobService>([&](SyncJobService& sync) {
                sync.startNeededTasks();
                *active |= sync.hasActiveJobs();
            });
        },
        "RestoreStartStopNeededTasks");
    loop.addHeartbeatListener(
        "BackupStartNeededTasks",
        [active] {
            withService<BackupJobService>([&](BackupJobService& backup) {
                backup.startNeededTasks();
                *active |= backup.hasActiveJobs();
            });
        },
        "SyncStartNeededTasks");
    loop.addHeartbeatListener("Heartbeat", runPostedWork);
    // Must run after the three service listeners: ahead of them it would find the flag still false
    // in the first round and exit before any work was seen.
    loop.addHeartbeatListener("ExitOnScanFinish", [active] {
        if (!*active) {
            QV_INFO("Scan complete. Exiting...");
            util::exit(util::normalExit);
        }
        *active = false;
    });
    withService<BackupJobService>([](BackupJobService& backup) { backup.initConfiguration(); });
    withService<RestoreJobService>([](RestoreJobService& restore) { restore.initConfiguration(); });
    withService<SyncJobService>([](SyncJobService& sync) { sync.initConfiguration(); });
    withService<RestoreJobService>([](RestoreJobService& restore) { restore.startStopNeededTasks(); });
    withService<SyncJobService>([](SyncJobService& sync) { sync.startNeededTasks(); });
    svc<db::MultipartUploadDAO>()->removeExpired();
    svc<db::FileAccessHistoryDAO>()->cleanUnfinished();
    applicationShutdown.connect(
        SHUTDOWN_GROUP_DEFAULT,
        [](bool) {
            // Here the loop is told to stop first, and for a hard shutdown too, unlike in
            // shutdownSlot.
            svc<Heartbeat>()->shutdown();
            if (runtime::softShutdown()) {
                svc<MultiThreadExecutor>()->shutdown();
                withService<BackupJobService>([](BackupJobService& backup) { backup.shutdown(); });
                withService<RestoreJobService>([](RestoreJobService& restore) { restore.shutdown(); });
                svc<WatchDog>()->shutdown();
            }
            if (serviceExists<db::DAOService>())
                svc<db::DAOService>()->shutdown();
        },
        boost::signals2::at_back);
    loop.run();
}

Dispatcher::Dispatcher() = default;

// Defined here, where Impl is a complete type, as destroying an owned Impl requires.
Dispatcher::~Dispatcher() = default;

void Dispatcher::run(bool registerUser)
{
    m_impl->run(registerUser);
}

void Dispatcher::runScanOnly()
{
    m_impl->runScanOnly();
}

} // namespace qv
