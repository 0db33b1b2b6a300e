// What the daemon knows about the account and this device in the cloud: the device's id and
// name, the account's limits and usage (and the upload block they give), the cloud objects that
// anchor the device's tree, the backup file-system root, the key-chain phrase, the reentrant run
// token, and what the daemon reports of its own running (the diagnostics archive, the online log
// collection, job errors). Service (svc<AccountInfo>). The dispatcher's thread updates it; the
// uploader, the downloader, the object source, the job services and the local server read it from
// their own threads. Updates and the lazy lookups block on the network; a lookup that cannot succeed waits
// (ten minutes by default) and tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/CoreModule.h"
#include "core/JobSetPtr.h"
#include "core/QFSObject.h"

namespace qv::http {
class BreakExecution;
} // namespace qv::http

namespace qv {

class source_location;
namespace logs {
enum LogLevel : int;
} // namespace logs

class AccountInfo {
public:
    using Path = boost::filesystem::path;
    static constexpr std::uint64_t UNKNOWN = std::numeric_limits<std::uint64_t>::max();

    struct Stats {
        std::atomic<std::uint64_t> capacity{UNKNOWN};
        std::atomic<std::uint64_t> maxFileLength{UNKNOWN};
        std::atomic<std::uint64_t> accountUsedSize{0};
        std::atomic<std::uint64_t> activeSize{0};
        std::atomic<std::uint64_t> archivedSize{0};
        std::atomic<std::uint64_t> versionSize{0};
        std::atomic<std::uint64_t> trashSize{0};
    };

    // The wait after a configuration step that cannot succeed now; tests shorten it.
    using ConfigureWait = std::function<void(unsigned seconds)>;
    static void setConfigureWait(ConfigureWait wait);

    AccountInfo();
    AccountInfo(const AccountInfo&) = delete;
    AccountInfo& operator=(const AccountInfo&) = delete;
    virtual ~AccountInfo();

    void updateHost();
    void updateInfo(bool force = false);

    std::uint64_t getMaxAccountSize() const { return m_stats.capacity; }
    std::uint64_t getMaxFileSize() const { return m_stats.maxFileLength; }
    std::uint64_t getAccountUsedSize() const { return m_stats.accountUsedSize; }
    std::uint64_t getAccountFreeSize() const;
    void setOverlimit();
    Stats& getStats() { return m_stats; }
    bool isBlockUploads() const;
    // For the command line: prints the statistics; 1 when a step threw, else 0.
    int printInfo();

    std::int64_t getDeviceId() const;
    void setDeviceId(std::int64_t id);
    std::string getHostName() const;
    void setHostName(const std::string& name);

    QFSObject& getTrashRoot();
    QFSObject& getDevicesRoot();
    QFSObject& getDeviceRoot();
    std::optional<QFSObject> getSyncRoot();

    Path getFsRoot();
    // Job paths are absolute paths as if the fs root were "/". A path outside the fs root, or
    // one that climbs out of it with "..", is refused with a runtime error.
    Path toRealPath(const Path& path);
    Path toRelativePath(const Path& path);
    bool isInFsRoot(const Path& path);

    std::string getBasicPhrase();
    static std::string buildUserPhrase(const std::string& text);
    // A bearer credential: never logged.
    std::string getReentrantRunToken();
    void setReentrantRunToken(const std::string& token);

    std::vector<std::string> listCompressionExts();
    void updateServiceConfiguration();
    void populateDeviceInfo();

    // ---- Diagnostics and log upload

    // The ZIP of the log files (redacted) in the temporary folder; the live one while held.
    std::shared_ptr<const Path> prepareDiagnostics();
    // Uploads the diagnostics archive to the URL the service hands out; never throws.
    void submitLogs();
    // Sends the online log entries collected so far; then follows a change of `OnlineLog`.
    void submitLogEntiries();
    // Logs a failed object of a job, tells the job-error slot, and returns the exception with
    // which the caller stops the object's transfer.
    static http::BreakExecution sendJobError(const JobSetPtr& job, const QFSObject& object,
                                             const std::string& message, logs::LogLevel level,
                                             const source_location& location);

private:
    void cacheBasicPhrase(const std::string& phrase);

    struct Impl;
    PImpl<Impl> m_impl;
    Stats m_stats;
};

// The process-wide instance also tells the client information about the device.
template <> struct ServiceFactory<AccountInfo> {
    static InjectPtr<AccountInfo> make();
};

} // namespace qv
