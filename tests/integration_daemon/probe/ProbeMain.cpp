// A build of the program whose job services write every call that reaches them into the log
// ("Probe <service> <call>"), so that process-level tests see what the daemon core asks of them.
// Each service has one job (ids in ProbeJobs.h) and reports the manual start and stop marks it
// finds on its next heartbeat pass, where the real services pick them up. On that pass the backup
// service also applies a file-state seed a test left in VarDir, and the local server's accept loop
// waits where a hold file says (see ProbeJobs.h).
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/DAOService.h"
#include "core/Heartbeat.h"
#include "core/Log.h"
#include "core/MiscDAO.h"
#include "core/QFSDAO.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "daemon/JobServices.h"
#include "daemon/ProcessEntry.h"
#include "daemon/RealTimeReportSet.h"
#include "integration_daemon/ProbeJobs.h"
#include "localrest/HttpServer.h"

namespace {

using namespace qv;

// Calls made on every heartbeat pass are written once.
void record(const std::string& service, const std::string& call, bool everyTime = true)
{
    static std::mutex mutex;
    static std::set<std::string> seen;
    {
        std::lock_guard lock(mutex);
        if (!seen.insert(service + call).second && !everyTime)
            return;
    }
    QV_INFO("Probe {} {}", service, call);
}

// Writes the marks a manual start or stop left on the jobs, each state once per heartbeat listener
// that finds them: the listener that received the action, or a later pass's job starter.
template <typename Configuration> void recordManualMarks(const std::string& service, const Configuration& configuration)
{
    if (!configuration)
        return;
    for (const auto& job : configuration->jobs()) {
        if (job->isRunImmediately() || job->isStopImmediately())
            record(service,
                   fmt::format("marks {} run={} stop={} enabled={} during {}", job->getName().str(),
                               job->isRunImmediately(), job->isStopImmediately(), job->getEnabled(),
                               svc<Heartbeat>()->getLastTag()),
                   false);
    }
}

QFSObject seedObject(const json& row)
{
    QFSObject object;
    object.setId(row.value("id", std::int64_t(0)));
    object.setParentId(row.value("parentId", std::int64_t(0)));
    object.setLocalPath(row.at("localPath").get<std::string>());
    object.setTrunkPath(row.at("cloudPath").get<std::string>());
    object.setType(static_cast<QFSObject::Type>(row.value("type", int(QFSObject::FILE))));
    object.setState(static_cast<QFSObject::State>(row.value("state", int(QFSObject::COMPLETE))));
    object.setLastModified(
        QFSObject::TimePoint(std::chrono::seconds(row.value("lastModified", std::int64_t(0)))));
    object.setXShareToken(row.value("xShareToken", ""));
    return object;
}

// Stores the seed's objects in the mirror and its backup include paths, then raises its object
// events as the job would and starts and ends its uploads; the seed file is read once and removed.
void applyFileStateSeed(const BackupConfiguration::Ptr& configuration)
{
    const auto file = svc<SettingsManager>()->getVarDir() / test::PROBE_FILE_STATE_SEED;
    if (!boost::filesystem::exists(file))
        return;
    std::ifstream in(file.string());
    const json seed = json::parse(in, nullptr, false);
    in.close();
    boost::filesystem::remove(file);
    if (seed.is_discarded()) {
        record("backup", "file-state seed unreadable");
        return;
    }
    for (const auto& row : seed.value("mirror", json::array()))
        svc<db::QFSDAO>()->store(seedObject(row));
    shadow<db::MiscDAO>()->setValue("BackupIncludePaths", seed.value("backupIncludePaths", json::array()));
    const auto jobs = configuration ? configuration->jobs() : std::vector<BackupSet::Ptr>();
    const JobSetPtr job = jobs.empty() ? JobSetPtr() : JobSetPtr(jobs.front());
    for (const auto& row : seed.value("events", json::array()))
        signalQfsObjectChanged(job, seedObject(row), static_cast<QFSObjectEvent>(row.at("event").get<int>()),
                               row.value("details", ""));
    for (const auto& path : seed.value("uploads", json::array())) {
        signalFileUpload(true, path.get<std::string>());
        signalFileUpload(false, path.get<std::string>());
    }
    record("backup", "file-state seed applied");
}

BackupConfiguration::Ptr probeBackupJobs()
{
    const json ruleSet = {{"name", test::PROBE_BACKUP_JOB_NAME}, {"enabled", true},      {"scheduleType", 0},
                          {"jobId", test::PROBE_BACKUP_JOB_ID},  {"brs", json::array()}};
    return newBackupConfiguration({{"generation", 1}, {"backupRuleSets", json::array({ruleSet})}});
}

DeviceConfiguration::Ptr probeDeviceJobs()
{
    const json ruleSet = {{"name", test::PROBE_RESTORE_JOB_NAME},
                          {"enabled", true},
                          {"schedule", 0},
                          {"id", test::PROBE_RESTORE_JOB_ID},
                          {"iDirection", 2},
                          {"overwriteDirective", 2},
                          {"strTargetPath", "/restored"},
                          {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", "/Backup/docs"}}})}};
    return newDeviceConfiguration({{"generation", 1}, {"drss", json::array({ruleSet})}});
}

// What GET /rest/jobs reports: the configuration's jobs as they are now.
template <typename Configuration> std::vector<JobSet::Ptr> probeJobList(const Configuration& configuration)
{
    std::vector<JobSet::Ptr> list;
    for (const auto& job : configuration->jobs())
        list.push_back(job);
    return list;
}

class ProbeBackup : public BackupJobService {
public:
    void initConfiguration() override
    {
        record("backup", "initConfiguration");
        m_jobs = probeBackupJobs();
        report::setBackupJobSource({[jobs = m_jobs] { return probeJobList(jobs); }, [] { return false; }});
    }
    bool retrieveConfiguration() override
    {
        record("backup", "retrieveConfiguration");
        return true;
    }
    bool checkConfigChanges() override
    {
        record("backup", "checkConfigChanges", false);
        return false;
    }
    void setConfigurationChanged() override { record("backup", "setConfigurationChanged"); }
    void startNeededTasks() override
    {
        record("backup", "startNeededTasks", false);
        recordManualMarks("backup", m_jobs);
        applyFileStateSeed(m_jobs);
    }
    BackupConfiguration::Ptr getDefaultBackupSets() override { return m_jobs; }
    void breakClientCache(const std::string& message) override
    {
        record("backup", "breakClientCache " + message);
    }
    void changeHostName() override { record("backup", "changeHostName"); }
    bool hasActiveJobs() override { return false; }
    void shutdown() override { record("backup", "shutdown"); }

private:
    BackupConfiguration::Ptr m_jobs;
};

class ProbeRestore : public RestoreJobService {
public:
    void initConfiguration() override
    {
        record("restore", "initConfiguration");
        m_jobs = probeDeviceJobs();
        report::setDeviceJobSource({[jobs = m_jobs] { return probeJobList(jobs); }, [] { return false; }});
    }
    bool retrieveConfiguration() override
    {
        record("restore", "retrieveConfiguration");
        return true;
    }
    bool checkConfigChanges() override
    {
        record("restore", "checkConfigChanges", false);
        return false;
    }
    void setConfigurationChanged() override { record("restore", "setConfigurationChanged"); }
    void startStopNeededTasks() override
    {
        record("restore", "startStopNeededTasks", false);
        recordManualMarks("restore", m_jobs);
    }
    DeviceConfiguration::Ptr getDeviceConfiguration() override { return m_jobs; }
    void changeHostName() override { record("restore", "changeHostName"); }
    bool hasActiveJobs() override { return false; }
    void shutdown() override { record("restore", "shutdown"); }

private:
    DeviceConfiguration::Ptr m_jobs;
};

class ProbeSync : public SyncJobService {
public:
    void initConfiguration() override { record("sync", "initConfiguration"); }
    void startNeededTasks() override { record("sync", "startNeededTasks", false); }
    bool hasActiveJobs() override { return false; }
    std::optional<QFSObject> prepareAndGetSyncRoot() override
    {
        record("sync", "prepareAndGetSyncRoot");
        return std::nullopt;
    }
};

// Runs on the listener thread: the whole server waits, as the test wants.
void holdAcceptAt(http::server3::server::AcceptPoint point)
{
    const auto file = svc<SettingsManager>()->getVarDir() / test::PROBE_ACCEPT_HOLD;
    const std::string name =
        point == http::server3::server::AcceptPoint::beforeAccept ? "beforeAccept" : "beforePeerLookup";
    std::string held;
    std::getline(std::ifstream(file.string()), held);
    if (held != name)
        return;
    record("server", "holds " + name);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    boost::system::error_code error;
    while (boost::filesystem::exists(file, error) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

template <typename Interface, typename Probe> void provideProbe()
{
    const auto probe = std::make_shared<Probe>();
    provideService<Interface>([probe] { return probe; });
}

} // namespace

int main(int argc, char** argv)
{
    provideProbe<BackupJobService, ProbeBackup>();
    provideProbe<RestoreJobService, ProbeRestore>();
    provideProbe<SyncJobService, ProbeSync>();
    http::server3::server::setAcceptHook(holdAcceptAt);
    programMain(argc, argv);
}
