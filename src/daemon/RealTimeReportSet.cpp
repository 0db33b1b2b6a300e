/*
 * Builds JSON reports of the backup and device jobs, sends them to the cloud and keeps copies for
 * local readers. sendJobReport handles one job: it signals the report, puts it to the cloud,
 * records it in the latest list and then triggers the combined current activity. That step
 * collects the jobs from the two registered sources, refreshes the cached entries and sends them
 * when the interval has passed. The shared state sits in one store under its mutex, which is not
 * held while the sources or the REST calls run.
 */
#include "daemon/RealTimeReportSet.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/CoreSettings.h"
#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"
#include "core/Signals.h"

namespace qv::report {

namespace {

// In seconds, and the limit itself is still too early: after a send at 1000, a call at 1030 only
// refreshes and one at 1031 sends.
constexpr std::time_t currentActivityInterval = 30;

// What is cached of one job. A null report or rule has not been built yet and forces a build,
// whatever the job's change marks say.
struct ActivityEntry {
    json report;
    json rule;
    std::string type;
};

struct ReportStore {
    // Recursive because reportCurrentActivity locks it again while
    // prepareAndSendJobsCurrentActivity already holds it.
    std::recursive_mutex mutex;
    std::map<std::string, ActivityEntry> activity;
    // Raised by invalidateJobCurrentActivity; the next refresh empties the activity map and lowers
    // it.
    bool invalidate = false;
    std::time_t lastActivitySend = 0;
    // The last known report of each job in the cloud; null until the first fetch or the first
    // successful send.
    json latest;
    JobSource backupJobs;
    JobSource deviceJobs;
};

ReportStore& reportStore()
{
    // Allocated and never deleted, so a thread still reporting during static destruction finds a
    // live store.
    static ReportStore& store = *new ReportStore();
    return store;
}

// Whole percent, cut off and not rounded: 2 of 3 gives 66. An empty object gives 0 instead of a
// division by zero, and a count beyond the size stays at 100.
int reportProgress(std::uint64_t done, std::uint64_t size)
{
    if (size == 0)
        return 0;
    return int(std::min(100.0, 100.0 * double(done) / double(size)));
}

json reportObject(const ActiveObject& object)
{
    return {{"status", object.status},
            {"localPath", object.localPath.string()},
            {"cloudPath", object.cloudPath.string()},
            {"transferredSize", object.transferredSize},
            {"progress", reportProgress(object.transferredSize, object.size)},
            {"size", object.size}};
}

// The files a report counts as remaining: the run's files still to go, and the changes the watcher
// knows must go up once they settle. A scan counts those files itself as it meets them.
struct ReportRemaining {
    std::uint32_t count = 0;
    std::uint64_t size = 0;
};

ReportRemaining reportRemaining(const JobSet& job)
{
    ReportRemaining remaining{job.getRemaining(), job.getRemainingSize()};
    // With 3 files left and 2 waiting, the report says 3 during a scan and 5 otherwise; adding the
    // waiting ones during a scan would count them twice.
    if (job.isInScan())
        return remaining;
    remaining.count += job.getWaiting();
    remaining.size += job.getWaitingSize();
    return remaining;
}

// The status a report shows: a job with objects in transfer is running, one whose transfers ended
// waits for its next step.
JobStatus::JobStatus reportStatus(const JobSet& job, const std::vector<ActiveObject>& objects, bool paused)
{
    using namespace JobStatus;
    auto status = job.getStatus();
    // Transfers lift an idle or Preparing job to Running, so Monitoring with one active object
    // shows Running, while Scanning or Restarted stays as it is.
    if (!objects.empty()) {
        if (!isActive(status) || status == Preparing)
            status = Running;
    } else if (status == Running && reportRemaining(job).count == 0) {
        // Nothing is in transfer and nothing remains: a continuous job goes back to watching, any
        // other is shown as Preparing.
        status = job.isScheduleContinuous() ? Monitoring : Preparing;
    }
    // Decided last, so that a pause of the service overrides the status worked out above, but only
    // for a job that is running.
    if (paused && job.isRunning())
        status = Paused;
    return status;
}

// Rebuilds what changed of the entry; true when something was.
bool reportRefreshEntry(const JobSet& job, ActivityEntry& entry, bool paused)
{
    bool refreshed = false;
    // Each mark is cleared only after its part has been built, so a build that throws leaves the
    // mark set for the next call.
    if (entry.report.is_null() || job.hasReportChanged()) {
        entry.report = buildJobReport(job, paused);
        const_cast<JobSet&>(job).resetReportChanged();
        refreshed = true;
    }
    if (entry.rule.is_null() || job.hasRuleChanged()) {
        entry.rule = job.copyRuleSet();
        const_cast<JobSet&>(job).resetRuleChanged();
        refreshed = true;
    }
    return refreshed;
}

bool reportIsActiveStatus(const json& report)
{
    return report.contains("status") && report["status"].is_string() &&
           JobStatus::isActive(JobStatus::fromString(report["status"].get<std::string>()));
}

// Joins the two halves of a sync into one report under the restore job's identity. The restore
// status wins only while it is active: restore Monitoring with backup Running shows Running.
// Counters are added, so 2 and 3 remaining give 5. A missing required key makes at() throw.
json reportMergeSync(const json& restore, const json& backup)
{
    json merged = {{"jobId", restore.at("jobId")},
                   {"status", reportIsActiveStatus(restore) ? restore.at("status") : backup.at("status")},
                   {"jobName", restore.at("jobName")},
                   {"timeStamp", std::max(restore.at("timeStamp").get<std::string>(),
                                          backup.at("timeStamp").get<std::string>())}};
    for (const char* key : {"remaining", "remainingSize", "skipped", "skippedSize", "transferred", "transferredSize"})
        merged[key] = restore.at(key).get<std::uint64_t>() + backup.at(key).get<std::uint64_t>();
    json objects = json::array();
    for (const auto* part : {&restore, &backup})
        if (part->contains("objectReports"))
            for (const auto& object : part->at("objectReports"))
                objects.push_back(object);
    if (!objects.empty())
        merged["objectReports"] = std::move(objects);
    return merged;
}

// The jobs of one service now, asked for outside the store's lock.
struct ReportJobs {
    std::vector<JobSet::Ptr> jobs;
    bool paused = false;
};

// A source that was never registered has empty functions, which would throw if called; it counts
// as no jobs and not paused.
ReportJobs reportCollect(const JobSource& source)
{
    ReportJobs result;
    if (source.jobs)
        result.jobs = source.jobs();
    result.paused = source.paused && source.paused();
    return result;
}

// Runs with the store's mutex held, and so do the job getters behind it. A new entry is null and
// therefore refreshed, which gives it its type.
void reportRefreshJobs(ReportStore& store, const ReportJobs& jobs, const char* syncType, const char* type)
{
    for (const auto& job : jobs.jobs) {
        auto& entry = store.activity[job->getId().str()];
        if (reportRefreshEntry(*job, entry, jobs.paused))
            entry.type = job->isSync() ? syncType : type;
    }
}

// Ordinary reports are copied as they are. The sync halves are held back as pointers into the map,
// valid while the lock is held, and merged at the end; a half without its counterpart is reported
// alone.
json reportCurrentActivity(ReportStore& store)
{
    std::lock_guard guard(store.mutex);
    json reports = json::array();
    const json* syncBackup = nullptr;
    const json* syncRestore = nullptr;
    for (const auto& [id, entry] : store.activity) {
        if (entry.type == "syncBackup")
            syncBackup = &entry.report;
        else if (entry.type == "syncRestore")
            syncRestore = &entry.report;
        else
            reports.push_back(entry.report);
    }
    if (syncBackup && syncRestore)
        reports.push_back(reportMergeSync(*syncRestore, *syncBackup));
    else if (syncBackup || syncRestore)
        reports.push_back(syncBackup ? *syncBackup : *syncRestore);
    return reports;
}

} // namespace

void setBackupJobSource(JobSource source)
{
    auto& store = reportStore();
    std::lock_guard guard(store.mutex);
    store.backupJobs = std::move(source);
}

void setDeviceJobSource(JobSource source)
{
    auto& store = reportStore();
    std::lock_guard guard(store.mutex);
    store.deviceJobs = std::move(source);
}

json buildJobReport(const JobSet& job, bool paused)
{
    // Read once, so that the status and the object list rest on the same snapshot.
    const auto objects = job.getActiveObjects();
    const auto last = job.getLastStartCompleteTime();
    // In the order the files move from one count to the next, so that none is read in two.
    const auto transferred = job.getTransferred();
    const auto transferredSize = job.getTransferredSize();
    const auto remaining = reportRemaining(job);
    json report = {{"jobId", job.getId().str()},
                   {"status", JobStatus::toString(reportStatus(job, objects, paused))},
                   {"jobName", job.getName().str()},
                   {"remaining", remaining.count},
                   {"remainingSize", remaining.size},
                   {"skipped", job.getSkipped(SkipReason::Other)},
                   {"skippedSize", job.getSkippedSize()},
                   {"transferred", transferred},
                   {"transferredSize", transferredSize},
                   {"timeStamp", util::formatTimePoint(last ? *last : util::now(), false)}};
    // Asks for the job's own status, since reportStatus may show a different one.
    if (job.getStatus() == JobStatus::Scheduled)
        report["nextScheduled"] = util::formatTimePoint(job.getNextStartTime(), false);
    if (!objects.empty()) {
        json list = json::array();
        for (const auto& object : objects)
            list.push_back(reportObject(object));
        report["objectReports"] = std::move(list);
    }
    return report;
}

// The entry starts out null, so report and rule are both built even for an unchanged job. The
// pause flag is passed as false: only the job's own status can show Paused here.
void sendJobReport(const JobSet::Ptr& job)
{
    if (!job || confCloudReadOnly.getBool())
        return;
    ActivityEntry entry;
    try {
        reportRefreshEntry(*job, entry, false);
    } catch (const std::exception& e) {
        QV_WARNING("Prepare job report failed: {}", e.what());
    }
    const nlohmann::json report = entry.report;
    // Signalled before the cloud call, so listeners get the report even when sending fails.
    onJobReport(report);
    try {
        rest::putJobReport(job->getId().str(), report);
        // Reached only when the put did not throw, so a failed send leaves the latest list alone.
        // The list is searched by job id first, to replace a report already there instead of
        // adding a second.
        auto& store = reportStore();
        std::lock_guard guard(store.mutex);
        if (!store.latest.is_array())
            store.latest = json::array();
        const auto id = job->getId().str();
        const auto found = std::find_if(store.latest.begin(), store.latest.end(), [&](const json& element) {
            return element.is_object() && element.value("jobId", json()) == json(id);
        });
        if (found != store.latest.end())
            *found = entry.report;
        else
            store.latest.push_back(entry.report);
    } catch (const std::exception& e) {
        QV_TRACE("Send job report failed: {}", e.what());
    }
    // Runs after a failed put too, since that error was caught above.
    prepareAndSendJobsCurrentActivity();
}

void prepareAndSendJobsCurrentActivity()
{
    if (confCloudReadOnly.getBool())
        return;
    auto& store = reportStore();
    JobSource backupSource;
    JobSource deviceSource;
    {
        // Only the sources are copied under the lock. Calling them here would nest whatever locks
        // they take inside the store's.
        std::lock_guard guard(store.mutex);
        backupSource = store.backupJobs;
        deviceSource = store.deviceJobs;
    }
    const auto backupJobs = reportCollect(backupSource);
    const auto deviceJobs = reportCollect(deviceSource);
    json reports;
    {
        std::lock_guard guard(store.mutex);
        if (store.invalidate) {
            // The only place where entries are removed: without an invalidation, a job its source
            // no longer returns stays in the reports.
            store.activity.clear();
            store.invalidate = false;
        }
        reportRefreshJobs(store, backupJobs, "syncBackup", "backup");
        reportRefreshJobs(store, deviceJobs, "syncRestore", "restore");
        // Tested after the refresh, so getLocalReport sees current entries even when nothing is
        // due to be sent.
        if (util::nowUTC() - store.lastActivitySend <= currentActivityInterval)
            return;
        reports = reportCurrentActivity(store);
    }
    try {
        rest::putJobReportsCurrent(reports);
        std::lock_guard guard(store.mutex);
        // Moved on only by a successful send, so the next call after a failure tries again without
        // waiting.
        store.lastActivitySend = util::nowUTC();
    } catch (const std::exception& e) {
        QV_TRACE("Send current jobs report failed: {}", e.what());
    }
}

// Only raises the flag; getLocalReport keeps showing the old entries until the next refresh clears
// them.
void invalidateJobCurrentActivity()
{
    auto& store = reportStore();
    std::lock_guard guard(store.mutex);
    store.invalidate = true;
}

json getLocalReport()
{
    auto& store = reportStore();
    std::lock_guard guard(store.mutex);
    json reports = json::array();
    for (const auto& [id, entry] : store.activity)
        reports.push_back({{"jobType", entry.type}, {"rule", entry.rule}, {"report", entry.report}});
    return reports;
}

// Without a job or with a read-only cloud nothing happens, not even the count. Otherwise the error
// is counted first and stays counted if sending fails. INFO keeps its name and every other level
// is sent as ERROR.
void sendJobError(const JobSet::Ptr& job, const QFSObject& object, const std::string& description,
                  logs::LogLevel level)
{
    if (!job || confCloudReadOnly.getBool())
        return;
    job->incrementErrors();
    const nlohmann::json error = {{"errorLevel", level == logs::INFO ? "INFO" : "ERROR"},
                                  {"description", description},
                                  {"localPath", object.getLocalPath().string()},
                                  {"cloudPath", object.getTrunkPath().string()},
                                  {"objectSize", object.getSize()},
                                  {"status", "Error"},
                                  {"jobId", job->getId().str()},
                                  {"jobName", job->getName().str()},
                                  {"timeStamp", util::formatTimePoint(util::now(), false)}};
    try {
        rest::putJobReportError(job->getId().str(), error);
    } catch (const std::exception& e) {
        QV_TRACE("Send error jobs report failed: {}", e.what());
    }
}

// The request is made before the lock is taken. If it throws, the exception reaches the caller and
// the old list stays; otherwise the whole list is replaced, including what sendJobReport recorded.
void updateLatestHba()
{
    json latest = rest::getDevicesReportingLatest();
    auto& store = reportStore();
    std::lock_guard guard(store.mutex);
    store.latest = std::move(latest);
}

// Returns a copy of the first element with the job's id, or JSON null when there is no job, no
// list yet or no match.
json getLatestHba(const JobSet::Ptr& job)
{
    if (!job)
        return nullptr;
    const json id = job->getId().str();
    auto& store = reportStore();
    std::lock_guard guard(store.mutex);
    if (!store.latest.is_array())
        return nullptr;
    for (const auto& element : store.latest)
        if (element.is_object() && element.value("jobId", json("")) == id)
            return element;
    return nullptr;
}

} // namespace qv::report
