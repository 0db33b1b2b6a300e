// The routes that change the device's jobs: PUT /rest/defaultjobs (the sync job and one backup
// job), POST /rest/restorejob and DELETE /rest/restorejob/{id}. Each checks the request on a
// listener thread and answers 204; the configuration work runs later on the daemon's main thread
// (posted to the heartbeat loop, between the listeners that start and stop jobs), and its outcome
// arrives as UI events. The posted steps hold their handler alive. A job's folder is looked at
// once, on the listener thread (lookAtJobFolder), and the step decides by that look: a link
// swapped in meanwhile is never looked at with the daemon's own rights.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "daemon/DeviceSet.h"
#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"
#include "utils/Uuid.h"

namespace qv::http {

class PutDefaultJobs : public BaseHandler, public std::enable_shared_from_this<PutDefaultJobs> {
public:
    static std::shared_ptr<PutDefaultJobs> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;

    // Main thread.
    void deferSyncJob();
    void deferBackupJob();

private:
    std::string syncJobStep();
    std::string backupJobStep();
    static void runStep(const std::function<std::string()>& step, const char* sourceType);

    std::string m_syncFolderName;
    boost::filesystem::path m_localSyncPath;
    std::string m_backupJobName;
    boost::filesystem::path m_localBackupPath;
    bool m_syncFolderUsable = false;
    bool m_backupFolderUsable = false;
};

class PostRestoreJob : public BaseHandler, public std::enable_shared_from_this<PostRestoreJob> {
public:
    static std::shared_ptr<PostRestoreJob> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
    // Main thread.
    void defer();

private:
    std::string m_name;
    boost::filesystem::path m_localPath;
    boost::filesystem::path m_cloudPath;
    bool m_localFolderUsable = false;
};

class DeleteRestoreJob : public BaseHandler, public std::enable_shared_from_this<DeleteRestoreJob> {
public:
    static std::shared_ptr<DeleteRestoreJob> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
    // Main thread; runs twice: marks the job destroyed, then removes it from the configuration.
    void defer();

private:
    std::string m_jobId;
    DeviceSet::Ptr m_job;
};

} // namespace qv::http
