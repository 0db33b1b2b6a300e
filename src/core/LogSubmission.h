// What the daemon tells the service about its own running: the diagnostics archive of its log
// files (made on demand and shared while anyone holds it), its upload through the pre-signed URL
// the service hands out, and the online log collection (each log record as a JSON entry, sent in
// batches). Owned by the account information. The collection slot runs on whatever thread logs
// and only queues; the dispatcher's thread submits. prepareDiagnostics blocks on file I/O, the
// submissions on the network; no lock is held across either network call.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "core/CoreModule.h"

namespace qv {

class LogSubmission {
public:
    using Path = boost::filesystem::path;

    // Connects the collection when `OnlineLog` is on.
    LogSubmission();
    LogSubmission(const LogSubmission&) = delete;
    LogSubmission& operator=(const LogSubmission&) = delete;
    ~LogSubmission();

    // The live archive, or a new one in the temporary folder; the file goes with its last holder.
    // A log folder without log files gives a path to a file that does not exist.
    std::shared_ptr<const Path> prepareDiagnostics();
    // The "SubmitLog" device action: asks the service for an upload URL and uploads the archive
    // there. Never throws; failures are logged.
    void submitLogs();
    // Sends the entries collected so far (nothing while the device id is 0), then applies the
    // current `OnlineLog` setting.
    void submitLogEntiries(std::int64_t deviceId);
    // Connects or disconnects the collection slot according to `OnlineLog`.
    void configureLogsCollecting();

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

} // namespace qv
