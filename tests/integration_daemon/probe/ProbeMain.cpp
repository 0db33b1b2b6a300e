// A build of the program whose job services write every call that reaches them into the log
// ("Probe <service> <call>"), so that process-level tests see what the daemon core asks of them.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/Log.h"
#include "daemon/JobServices.h"
#include "daemon/ProcessEntry.h"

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

class ProbeBackup : public BackupJobService {
public:
    void initConfiguration() override { record("backup", "initConfiguration"); }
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
    void startNeededTasks() override { record("backup", "startNeededTasks", false); }
    void breakClientCache(const std::string& message) override
    {
        record("backup", "breakClientCache " + message);
    }
    void changeHostName() override { record("backup", "changeHostName"); }
    bool hasActiveJobs() override { return false; }
    void shutdown() override { record("backup", "shutdown"); }
};

class ProbeRestore : public RestoreJobService {
public:
    void initConfiguration() override { record("restore", "initConfiguration"); }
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
    void startStopNeededTasks() override { record("restore", "startStopNeededTasks", false); }
    void changeHostName() override { record("restore", "changeHostName"); }
    bool hasActiveJobs() override { return false; }
    void shutdown() override { record("restore", "shutdown"); }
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
    programMain(argc, argv);
}
