/*
 * Adds and removes sync, backup and restore jobs in two stages. onHandle checks the request,
 * copies what the work needs into members, sets the 204 status and posts one or more steps. The
 * steps read those members later, change the device or backup configuration, refresh the activity
 * reports and report the outcome as events. Since the status is set before the work is done, a
 * failure inside a step reaches the client only as an event.
 */
#include "localrest/JobRoutes.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/Signals.h"
#include "daemon/JobServices.h"
#include "daemon/RealTimeReportSet.h"
#include "localrest/RouteTask.h"
#include "localrest/TransferRoutes.h"
#include "utils/Constants.h"
#include "utils/PathUtil.h"

namespace qv::http {

namespace {

constexpr const char* DEFAULT_JOBS_EXAMPLE = "{\n"
                                             "\t\"syncFolderName\": \"Zevuvivazo\",\n"
                                             "\t\"localSyncPath\": \"C:\\\\path\\\\to\\\\sync\",\n"
                                             "\t\"backupJobName\": \"Backup\",\n"
                                             "\t\"localBackupPath\": \"C:\\\\path\\\\to\\\\backup\"\n"
                                             "}\n";
constexpr const char* RESTORE_JOB_EXAMPLE = "{\n"
                                            "\t\"name\": \"Restore\",\n"
                                            "\t\"localPath\": \"C:\\\\path\\\\for\\\\restore\",\n"
                                            "\t\"cloudPath\": \"/My Computers/device/path\"\n"
                                            "}\n";

// Throws rather than return null, so callers may use the result unchecked. The steps that call it
// turn the exception into an error event.
DeviceConfiguration::Ptr jobRoutesDeviceConfiguration()
{
    DeviceConfiguration::Ptr configuration;
    withService<RestoreJobService>([&](RestoreJobService& restore) { configuration = restore.getDeviceConfiguration(); });
    if (!configuration)
        throw std::runtime_error("The device configuration is not loaded");
    return configuration;
}

BackupConfiguration::Ptr jobRoutesBackupConfiguration()
{
    BackupConfiguration::Ptr configuration;
    withService<BackupJobService>([&](BackupJobService& backup) { configuration = backup.getDefaultBackupSets(); });
    if (!configuration)
        throw std::runtime_error("The backup configuration is not loaded");
    return configuration;
}

// GET /rest/jobs answers from the jobs' current activity; a job added or removed here shows there
// at once instead of at the next report.
void jobRoutesRefreshReports()
{
    report::invalidateJobCurrentActivity();
    report::prepareAndSendJobsCurrentActivity();
}

// Throws when the key is missing or its value is not a string. An empty string passes and gives an
// empty path.
boost::filesystem::path jobRoutesPath(const nlohmann::json& body, const char* key)
{
    return body.at(key).get<std::string>();
}

} // namespace

// The handler must be owned by a shared_ptr, because onHandle calls shared_from_this, which throws
// on an object without such an owner.
std::shared_ptr<PutDefaultJobs> PutDefaultJobs::newInstance()
{
    return std::make_shared<PutDefaultJobs>();
}

MetaHandler PutDefaultJobs::createMetaHandler()
{
    return sharedRoute<PutDefaultJobs>("Add Sync job and Backup job", DEFAULT_JOBS_EXAMPLE);
}

// Everything that can reject the request runs before the first step is posted, so a malformed body
// or a missing key leaves no half of the work queued.
void PutDefaultJobs::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    m_syncFolderName = body.at("syncFolderName").get<std::string>();
    m_localSyncPath = jobRoutesPath(body, "localSyncPath");
    m_backupJobName = body.at("backupJobName").get<std::string>();
    m_localBackupPath = jobRoutesPath(body, "localBackupPath");
    // A sync folder is both read and written, while a backup source is only read, hence the
    // different uses asked about.
    m_syncFolderUsable = lookAtJobFolder(m_localSyncPath, FolderUse::ReadWrite);
    m_backupFolderUsable = lookAtJobFolder(m_localBackupPath, FolderUse::Read);
    getReply().status = reply::no_content;
    // The two jobs are posted as separate steps, each with its own event, so a refused sync job
    // does not keep the backup job from being added.
    postRouteStep("PutDefaultJobs::deferSyncJob", [self = shared_from_this()] { self->deferSyncJob(); });
    postRouteStep("PutDefaultJobs::deferBackupJob", [self = shared_from_this()] { self->deferBackupJob(); });
}

void PutDefaultJobs::deferSyncJob()
{
    runStep([this] { return syncJobStep(); }, "addSyncJob");
}

void PutDefaultJobs::deferBackupJob()
{
    runStep([this] { return backupJobStep(); }, "addBackupJob");
}

// A failure inside a step is that step's error event, like the failures it checks for.
void PutDefaultJobs::runStep(const std::function<std::string()>& step, const char* sourceType)
{
    // Steps report by text: an empty string is success and anything else is the error message. A
    // second sync job, for example, gives sourceType "addSyncJob", type "error" and errorMessage
    // "Sync already configured".
    std::string message;
    try {
        message = step();
    } catch (const std::exception& e) {
        message = e.what();
    }
    nlohmann::json event{{"sourceType", sourceType}, {"type", message.empty() ? "success" : "error"}};
    if (!message.empty())
        event["errorMessage"] = message;
    pushEvent(nextEventId(), event);
}

// Returns the error text, or an empty string once the job is created. The device holds one sync
// set, so an existing one refuses the request whatever folder it uses.
std::string PutDefaultJobs::syncJobStep()
{
    if (!m_syncFolderUsable)
        return "Sync path does not exist";
    const auto configuration = jobRoutesDeviceConfiguration();
    if (configuration->findSyncSet())
        return "Sync already configured";
    configuration->createSyncJobSet(sync::syncJobName, m_localSyncPath.string(), m_syncFolderName);
    jobRoutesRefreshReports();
    return {};
}

// Returns the error text, or an empty string once the job is added. The duplicate check goes by
// folder and not by name: one matching include path in an existing backup job is enough to refuse.
std::string PutDefaultJobs::backupJobStep()
{
    if (m_backupJobName.empty())
        return "Backup name is empty";
    if (!m_backupFolderUsable)
        return "Backup path does not exist";
    const auto configuration = jobRoutesBackupConfiguration();
    for (const auto& job : configuration->jobs()) {
        // Sync jobs are left out of the duplicate check, so a folder that is already synced can
        // still be backed up.
        if (job->isSync())
            continue;
        for (const auto& included : job->getIncludePaths()) {
            if (util::pathEquals(included, m_localBackupPath))
                return "Backup already configured";
        }
    }
    configuration->addNewJob({{"name", m_backupJobName}, {"includePath", m_localBackupPath.string()}});
    jobRoutesRefreshReports();
    return {};
}

std::shared_ptr<PostRestoreJob> PostRestoreJob::newInstance()
{
    return std::make_shared<PostRestoreJob>();
}

MetaHandler PostRestoreJob::createMetaHandler()
{
    return sharedRoute<PostRestoreJob>("Add Restore  job", RESTORE_JOB_EXAMPLE);
}

// An empty name or an unusable local folder is not refused here: both are kept in members, and
// defer reports them as events after the 204. The cloud path is stored without being looked at.
void PostRestoreJob::onHandle()
{
    checkLoggedIn();
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    m_name = body.at("name").get<std::string>();
    m_localPath = jobRoutesPath(body, "localPath");
    m_cloudPath = jobRoutesPath(body, "cloudPath");
    m_localFolderUsable = lookAtJobFolder(m_localPath, FolderUse::Write);
    getReply().status = reply::no_content;
    postRouteStep("PostRestoreJob::defer", [self = shared_from_this()] { self->defer(); });
}

// Each way out sends one event, and the error code tells the client which check failed. The
// reports are refreshed only after a job has been created.
void PostRestoreJob::defer()
{
    if (m_name.empty()) {
        lifecycleEventError("addRestoreJob", "Job name is empty", "ERROR_EMPTY_NAME");
        return;
    }
    if (!m_localFolderUsable) {
        lifecycleEventError("addRestoreJob", "Local path is not exist", "ERROR_LOCAL_PATH_IS_NOT_EXIST");
        return;
    }
    // Fetched in a try block of its own, so that a configuration that is not loaded gives
    // ERROR_ADD_RESTORE_JOB, while a failure to create the job gives ERROR_JOB_CONFLICT.
    DeviceConfiguration::Ptr configuration;
    try {
        configuration = jobRoutesDeviceConfiguration();
    } catch (const std::exception& e) {
        lifecycleEventError("addRestoreJob", e.what(), "ERROR_ADD_RESTORE_JOB");
        return;
    }
    DeviceSet::Ptr job;
    try {
        job = configuration->createRestoreJobSet(m_name, m_localPath, m_cloudPath);
    } catch (const std::exception& e) {
        lifecycleEventError("addRestoreJob", e.what(), "ERROR_JOB_CONFLICT");
        return;
    }
    jobRoutesRefreshReports();
    lifecycleEventSuccess("addRestoreJob", job->getId().str());
}

std::shared_ptr<DeleteRestoreJob> DeleteRestoreJob::newInstance()
{
    return std::make_shared<DeleteRestoreJob>();
}

MetaHandler DeleteRestoreJob::createMetaHandler()
{
    return sharedRoute<DeleteRestoreJob>("Delete Restore  job");
}

void DeleteRestoreJob::onHandle()
{
    checkLoggedIn();
    const auto& segments = getRequest().pathSegments;
    // The id is the third segment: "rest", "restorejob", id. Only its presence is checked here; an
    // id that matches no job still gets 204 and then an ERROR_NOT_FOUND event.
    if (segments.size() < 3 || segments[2].empty())
        throw JSONFailure("Bad job Id", reply::bad_request);
    m_jobId = segments[2];
    getReply().status = reply::no_content;
    postRouteStep("DeleteRestoreJob::defer", [self = shared_from_this()] { self->defer(); });
}

// m_job tells the two runs apart. It is null on the first run, which finds the job by the text of
// its id, marks it and posts this step again. It is set on the second, which removes the job and
// sends the success event. An unknown id or an exception ends the sequence with an error event and
// no further run.
void DeleteRestoreJob::defer()
{
    try {
        const auto configuration = jobRoutesDeviceConfiguration();
        if (m_job) {
            configuration->deleteRestoreJobSet(m_job->getId());
            jobRoutesRefreshReports();
            lifecycleEventSuccess("deleteRestoreJob", m_jobId);
            return;
        }
        for (const auto& job : configuration->jobs()) {
            if (job->getId().str() == m_jobId) {
                m_job = job;
                break;
            }
        }
        if (!m_job) {
            lifecycleEventError("deleteRestoreJob", m_jobId, "ERROR_NOT_FOUND");
            return;
        }
        // Marked first, so that the restore service stops the job before it leaves the
        // configuration on the next run of this step.
        m_job->destroy();
        postRouteStep("DeleteRestoreJob::defer", [self = shared_from_this()] { self->defer(); });
    } catch (const std::exception& e) {
        lifecycleEventError("deleteRestoreJob", e.what(), "ERROR_DELETE_RESTORE_JOB");
    }
}

} // namespace qv::http
