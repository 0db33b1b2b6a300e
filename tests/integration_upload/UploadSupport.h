// Shared by the upload tests: one emulator per test program with an account signed in, the local
// database and temporary folder in a scratch folder, waits shortened, a backup job whose throttle
// is a real one, and helpers to make local files and read what the emulator stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "common/ClientTestSupport.h"
#include "core/QFSObject.h"
#include "core/Uploader.h"
#include "daemon/BackupSet.h"

namespace qv {
class Throttle;
}

namespace qv::test {

inline constexpr const char* UPLOAD_EMAIL = "upload@example.com";
inline constexpr const char* UPLOAD_PASSWORD = "upload secret";
inline constexpr std::uint64_t MIB = 1048576;

const boost::filesystem::path& scratchDir();
void setSetting(const std::string& key, const std::string& value);

// A fresh cloud folder under the root (its path made unique by the caller).
QFSObject cloudFolder(const std::string& path);
// A local file of random letters (LZMA keeps about three quarters) or random bytes.
boost::filesystem::path makeTextFile(const std::string& name, std::uint64_t size, unsigned seed = 1);
boost::filesystem::path makeRandomFile(const std::string& name, std::uint64_t size, unsigned seed = 1);
std::string readLocal(const boost::filesystem::path& path);

// Runs one upload and waits for its completion signal.
Uploader::Ptr uploadAndWait(const Uploader::Ptr& uploader, const boost::filesystem::path& localPath,
                            const QFSObject& parent, bool tree = false);
// Text of the error the upload ended with; empty on success.
std::string errorOf(const Uploader::Ptr& uploader);

// The bytes the emulator stored for an object.
std::string storedContent(std::int64_t id);
// The object's plain content: the stored bytes read back through the object format, with the
// key sent in its create request.
std::string unpackStored(std::int64_t id, const nlohmann::json& createBody);
// The plain content of the object the upload committed, read back as a restore reads it (a key
// that does not fit throws), with the key of the last create request for `name` since `since`.
std::string restored(const Uploader::Ptr& uploader, std::int64_t since, const std::string& name);
// Clears the emulator's queued service and object-store faults before and after a test.
struct CleanFaults {
    CleanFaults() { clear(); }
    ~CleanFaults() { clear(); }
    static void clear();
};

// The multipart part size, in MiB, for a scope.
struct PartSize {
    explicit PartSize(int mib);
    ~PartSize();
};

// Uploads made for backup jobs in this scope store plain objects (the job's encryption "None").
struct PlainObjects {
    PlainObjects();
    ~PlainObjects();
};

// Uploads for the job at about 2.5 MB/s and stops the job at once when `parts` parts are stored;
// returns the failed upload. The resume record stays, as for any job stopped at once.
Uploader::Ptr stopAfterParts(const BackupSet::Ptr& job, const boost::filesystem::path& path, const QFSObject& folder,
                             std::size_t parts);

// The calls after `since` whose path starts with the given text.
nlohmann::json callsStartingWith(std::int64_t since, const std::string& method, const std::string& prefix);

// The part numbers sent to the store after `since`.
std::set<std::uint64_t> sentPartNumbers(std::int64_t since);

// For its scope the multipart sink uses its own requests instead of the AWS SDK adaptor.
class SinkOwnRequests {
public:
    SinkOwnRequests();
    SinkOwnRequests(const SinkOwnRequests&) = delete;
    SinkOwnRequests& operator=(const SinkOwnRequests&) = delete;
    ~SinkOwnRequests();

private:
    struct Saved;
    std::shared_ptr<Saved> m_saved;
};

// Upload steps a backup job posted with a delay (the over-limit retry): the tests run them.
struct DelayedStep {
    BackupSet::UploadStep step;
    std::chrono::microseconds delay;
};
std::vector<DelayedStep> takeDelayedSteps();

// The process-wide throttle behind every backup job of the tests, and one backup job.
Throttle& testThrottle();
BackupSet::Ptr backupJob(const std::string& name);

} // namespace qv::test
