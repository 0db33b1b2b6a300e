// The cloud service's file, content, device, account and report routes: each builds one request
// for restCall and maps the service's JSON to the client's records. Any thread may call; every
// route blocks on the network (with restCall's retries). The only state is the process-wide
// count of state changes refused with 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/GenRange.h"
#include "core/QFSObject.h"
#include "core/SyncEvent.h"

namespace qv {

using QfsId = std::int64_t;
using XShareToken = std::string;
// Raw bytes (keys, digests); a crypto::Vstring converts to it.
using ByteString = std::vector<std::uint8_t>;

// Options of a folder listing. A value-initialised one lists everything, paged automatically.
struct ForEachFilesParams {
    std::int64_t lastModified = 0;
    std::uint64_t rangeStart = 0;
    std::uint64_t rangeEnd = 0;
    std::int32_t include = 0;
    std::int32_t order = 0;
    std::int32_t orderBy = 0;
};

namespace rest {

struct RestReply;

// ---- Object metadata

struct CopyInfo {
    QfsId objectId = 0;
    std::string xShareToken;
    QfsId parentId = 0;
    std::string name;
    std::string parentShareToken;
};

struct CommitCreateResponse {
    bool uploadBroken = false;
    QFSObject::TimePoint uploaded{};
    std::int64_t versionId = 0;
    bool overLimit = false;
};

struct CreateResponse {
    QfsId objectId = 0;
    std::string xShareToken;
    std::optional<std::string> contentLocation;
    std::optional<CommitCreateResponse> commit;
    bool overLimit = false;
};

// Thrown for a cloud object whose name cannot become a path component; the text names the object
// by its id and its name, shown escaped.
class UnsafeNameError : public std::runtime_error {
public:
    UnsafeNameError(const std::string& what, bool file) : std::runtime_error(what), m_file(file) {}
    bool isFile() const { return m_file; }

private:
    bool m_file;
};

// False for "", ".", ".." and names holding "/" or NUL.
bool isSafeObjectName(const std::string& name);

// The service's JSON form of an object, with paths derived from the parent that holds it. Throws
// the JSON library's error for a missing or mistyped member and UnsafeNameError for a name that
// would not be a single path component.
QFSObject jsonToQFSObject(const nlohmann::json& json, const QFSObject& parent);

template <typename T> T jsonToQfsObjectEntry(const nlohmann::json& json, const QFSObject& parent);
template <> QFSObject jsonToQfsObjectEntry<QFSObject>(const nlohmann::json& json, const QFSObject& parent);
template <>
nlohmann::json jsonToQfsObjectEntry<nlohmann::json>(const nlohmann::json& json, const QFSObject& parent);

// Lookups: never throw, an empty result for any failure.
std::optional<QFSObject> getFileMetadata(QfsId id, const XShareToken& xShareToken, const QFSObject& parent);
std::optional<QFSObject> getFileMetadataByParentShareToken(QfsId id, const QFSObject& parent);
// The same lookups for callers that must not read a failed request as a missing object: empty
// only when the service answers that the object is not there (404); any other failure throws.
std::optional<QFSObject> findFileMetadata(QfsId id, const XShareToken& xShareToken, const QFSObject& parent);
std::optional<QFSObject> findFileMetadataByParentShareToken(QfsId id, const QFSObject& parent);
// The objects along the path from the root down; those converted before a failure are kept.
std::vector<QFSObject> getFileMetadata(const QFSObject::Path& cloudPath,
                                       std::optional<std::time_t> lastModified = std::nullopt);

std::string getObjectPath(QfsId id, const XShareToken& xShareToken);
nlohmann::json getObjectSize(const QFSObject& object);
void putFileMetadataName(const QFSObject& object);
void putFileMetadataParent(const QFSObject& object);
// After 51 refusals with 404 in this process, the next one resets the database and restarts.
void putFileMetadataState(const QFSObject& object);
CreateResponse postFilesCopy(const CopyInfo& info);
void emptyTrash();
std::string postLinks(const std::vector<QfsId>& objectIds, const std::string& password);

// The successful part of a creation reply: ids from "Location", the share token, and, when the
// body is a JSON object, a commit with its "uploaded" time.
CreateResponse readCreateResponse(const RestReply& reply);

// ---- Listings

// The next start index that a "Content-Range" value announces; 0 when the listing ends. An
// unusual value logs the warning "<what> unsupported Content-Range format: '<value>'".
std::uint64_t nextRangeStart(const std::string& contentRange, const char* what);
// The same after a page that began at `start`, refused with a runtime error when it does not move
// past `start`: the listing would fetch the same page for ever.
std::uint64_t nextPageStart(const std::string& contentRange, const char* what, std::uint64_t start);

// Lazy: nothing is sent until the range is iterated. Instances for QFSObject and nlohmann::json.
template <typename T> GenRange<T> getFiles(const QFSObject& folder, ForEachFilesParams params);
// The page generator behind getFiles: each call passes one page to the sink, nothing at the end.
template <typename T>
typename GenRange<T>::Generator filesGenerator(const QFSObject& folder, ForEachFilesParams params);

using VersionCallback = std::function<void(const QFSObject&)>;
void forEachVersions(const QFSObject& file, const VersionCallback& callback,
                     std::optional<std::time_t> lastModified = std::nullopt);

// ---- File content

enum TokenMethod : std::int32_t {
    TokenNone = 0,
    TokenUnknown = 1,
    TokenX500KCompressed = 2,
    TokenX500K = 3,
    TokenNoneCompressed = 4,
};

enum CryptoMethod : std::int32_t {
    CryptoUnknown = 0,
    CryptoNone = 1,
    CryptoUserBin3DESKey = 2,
    CryptoUserBinKey = 3,
    CryptoQVV3DESKey = 4,
    CryptoQuovaBinKey = 5,
};

const std::string& tokenMethodToString(TokenMethod method);
const std::string& cryptoMethodToString(CryptoMethod method);
TokenMethod stringToTokenMethod(const std::string& text);
CryptoMethod stringToCryptoMethod(const std::string& text);
bool isCompressed(TokenMethod method);
// Bytes per token; 0 when the stream is one unit. Throws for TokenUnknown and unknown codes.
std::uint64_t getTokenSize(TokenMethod method);

struct CreateInfo {
    explicit CreateInfo(const QFSObject& value) : object(value) {}

    const QFSObject& object;
    std::uint64_t encryptedSize = 0;
    TokenMethod tokenMethod = TokenNone;
    CryptoMethod cryptoMethod = CryptoUnknown;
    ByteString encryptedHashKey;
    ByteString sha1Signature;
    std::string parentShareToken;
    std::string eTag;
    std::string multipartETag;
};

struct CommitCreateInfo {
    explicit CommitCreateInfo(const QFSObject& value) : object(value) {}

    const QFSObject& object;
    std::uint64_t size = 0;
    std::string eTag;
    std::string multipartETag;
};

struct FileDownloadInfo {
    std::string url;
    std::optional<std::chrono::microseconds> delay;
    ByteString decryptionKey;
    CryptoMethod cryptoMethod = CryptoUnknown;
    TokenMethod tokenMethod = TokenNone;
    bool frozen = false;

    bool isPlain() const { return cryptoMethod == CryptoNone; }
    bool isPersonalKey() const
    {
        return cryptoMethod == CryptoUserBin3DESKey || cryptoMethod == CryptoUserBinKey;
    }
    bool isNeedPlainPassword() const { return cryptoMethod == CryptoUserBinKey; }
    bool is3Des() const { return cryptoMethod == CryptoUserBin3DESKey || cryptoMethod == CryptoQVV3DESKey; }
    bool isCompressed() const { return rest::isCompressed(tokenMethod); }
    std::uint64_t getTokenSize() const { return rest::getTokenSize(tokenMethod); }
};

// The body of POST /files.
nlohmann::json createInfoBody(const CreateInfo& info);
CreateResponse postFile(const CreateInfo& info);
CommitCreateResponse putFile(const CommitCreateInfo& info);
std::string getMultipartToken(const QFSObject& object);
// Reads a download information reply (202 frozen or the description of the stored content).
FileDownloadInfo readFileDownloadInfo(const RestReply& reply, QfsId id);
FileDownloadInfo getFileDownloadInfo(const QFSObject& object);

// ---- Devices, account, reports, configurations, events and shares

namespace DeviceActionTypes {
enum DeviceActionType : std::int32_t {
    StopBackup = 0,
    StartBackup = 1,
    BreakClientCache = 10,
    BreakClientDatabase = 11,
    BackupConfigModified = 20,
    DeviceRemoved = 50,
    StopSync = 60,
    StartSync = 70,
    DeviceConfigModified = 80,
    RestartClient = 100,
    EnableNetlog = 500,
    SubmitLog = 1000,
    Invoke = 1100,
};
std::string toString(std::int32_t code);
} // namespace DeviceActionTypes

struct SyncShare {
    // Interpreted by the sync restorer; kept as received.
    enum State : std::int32_t {};

    std::int64_t id = 0;
    std::int64_t sharedObjectId = 0;
    std::int32_t permissions = 0;
    State state{};
    std::string shareeEmail;
    std::string message;
    std::string xShareToken;
    std::string objectName;
    std::string updated;
    bool isOwner = false;
};

SyncShare jsonToSyncShare(const nlohmann::json& json);
SyncEvent jsonToSyncEvent(const nlohmann::json& json);

nlohmann::json getDeviceById(std::int64_t deviceId);
nlohmann::json getDeviceByHostName(const std::string& hostName);
nlohmann::json getDevices();
nlohmann::json getAccountSubscriptionLimits();
nlohmann::json getAccountUsage();
nlohmann::json getAccountSubscription();
nlohmann::json getAccountInformation();
nlohmann::json getBackupConfig(std::int64_t deviceId);
nlohmann::json getDeviceConfig(std::int64_t deviceId);

nlohmann::json postDevice(const nlohmann::json& deviceInfo);
void putDevice(const nlohmann::json& deviceInfo);
nlohmann::json putBackupConfig(std::int64_t deviceId, const nlohmann::json& configuration);
nlohmann::json putDeviceConfig(std::int64_t deviceId, const nlohmann::json& configuration);
void putJobReportsCurrent(const nlohmann::json& report);
void putJobReport(const std::string& jobId, const nlohmann::json& report);
void putJobReportError(const std::string& jobId, const nlohmann::json& report);
nlohmann::json postLogInformation();
nlohmann::json postDevicesLogentries(const nlohmann::json& entries);

nlohmann::json getDevicesReportingLatest();
nlohmann::json getDeviceActionEvents(std::int64_t deviceId);
std::optional<SyncEvent> getDevicesEventsSyncLatest();
std::vector<SyncEvent> getDevicesEventsSync(std::int64_t lastEventId);
// Throws when the service answers with no list.
void forEachSyncShares(const std::function<void(const SyncShare&, const nlohmann::json&)>& callback);

// Routes whose callers live in the account information.
nlohmann::json getFilesMetadataDefault();
nlohmann::json getAccountSecurityKeychain();
nlohmann::json getServiceConfiguration();

} // namespace rest
} // namespace qv
