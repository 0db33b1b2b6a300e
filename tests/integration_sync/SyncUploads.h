// The sync job's sending side in the process: the transfer engine's uploader installed, the sync
// backup job over a device's sync folder, and what the backup service gives its jobs (a real
// throttle, the service's key). What a reconciliation pass or a restorer hands the job reaches the
// emulator as the daemon sends it.
#pragma once

#include <chrono>

#include <boost/filesystem/path.hpp>

#include "daemon/BackupConfiguration.h"
#include "daemon/BackupSet.h"

namespace qv::test {

class SyncUploads {
public:
    explicit SyncUploads(const boost::filesystem::path& folder);
    ~SyncUploads();
    SyncUploads(const SyncUploads&) = delete;
    SyncUploads& operator=(const SyncUploads&) = delete;

    const BackupSet::Ptr& job() const { return m_job; }
    // Waits until none of the job's uploads runs or waits; false when one still does at the limit.
    bool finished(std::chrono::seconds limit = std::chrono::seconds(120)) const;

private:
    BackupConfiguration::Ptr m_configuration;
    BackupSet::Ptr m_job;
};

} // namespace qv::test
