// The state behind one MultipartSink, shared by the sources that implement its stream side
// (AmazonS3Client.cpp) and its requests to object storage (AmazonS3Requests.cpp). Used by the
// sink's worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "aws_sdk_adaptor/AwsSdkAdaptor.h"
#include "core/AmazonS3Client.h"
#include "utils/FileDescriptor.h"
#include "utils/HashInterface.h"

namespace qv::http {
class Client;
}

namespace qv::amazons3client {

// Parts up to this size are gathered in memory: a file per small upload would cost a create, an
// unlink and a round of writes and reads each, and the workers together hold at most a few MiB.
inline constexpr std::uint64_t MEMORY_PART_LIMIT = 1024 * 1024;

// The part now being gathered, kept so that a failed send can repeat it: in memory when the part
// is small, else a private file in the temporary folder, rewritten for each part and removed on
// every way out.
class PartBuffer {
public:
    PartBuffer() = default;
    PartBuffer(const PartBuffer&) = delete;
    PartBuffer& operator=(const PartBuffer&) = delete;
    ~PartBuffer();

    bool isOpen() const { return m_inMemory || m_fd.has_value(); }
    // Starts a part of at most `limit` bytes: in memory up to MEMORY_PART_LIMIT, else in the
    // file, created on first use and emptied after.
    void startPart(std::uint64_t limit);
    void append(const char* data, std::size_t size);
    // Bytes of the part from `offset`; 0 at its end.
    std::size_t read(std::uint64_t offset, char* buffer, std::size_t size) const;
    void remove();

private:
    std::string m_path;
    std::optional<util::FileDescriptor> m_fd;
    bool m_inMemory = false;
    std::vector<char> m_memory;
};

// What a reply or result asks of the loop that sent the request: go on, try again (a failure that
// counts against the tries), or send again with the credentials just renewed.
enum class Verdict { DONE, RETRY, RENEWED };

// Repeats on credentials and ETags are bounded: a store that keeps refusing them fails the upload.
inline constexpr int MAX_RENEWALS = 5;
inline constexpr int MAX_ETAG_MISMATCHES = 5;
inline constexpr int TRIES = 3;
// Questions about the stored object (HEAD) whose answer may pass are asked this many times in all,
// with back-off, before the store's word counts as unknown.
inline constexpr int HEAD_TRIES = 5;
// A gone upload (NoSuchUpload) whose completion was sent is joined or aborted, and the store may
// still be at its join: it is asked this many times in all, with the usual back-off (about five
// minutes, the silence a completion may keep), before the upload counts as aborted.
inline constexpr int JOIN_QUESTIONS = 7;

struct MultipartSink::Impl {
    Impl(MultipartSink& owner, const std::string& bucket, const std::string& key, const std::string& accessKeyId,
         const std::string& secretAccessKey, std::uint64_t totalSize, const QFSObject& object);

    // ---- Requests (AmazonS3Requests.cpp)
    std::string initUpload();
    void uploadNextPart();
    // Completes the upload. An answer that is lost (a dropped or timed-out request, a 5xx, an
    // error document after a 200, a 200 without a readable result document) or that says the
    // upload is gone is never acted on before the store is asked for the object (HEAD): when its
    // ETag is the completion's, the upload is done. JoinUnknown when the tries end and the store
    // may have joined the parts.
    void finalize();
    enum class Completion { DONE, RENEWED, LOST, GONE };
    // One completion request; `lost` gets the failure's text.
    Completion sdkCompletion(const std::string& expected, int& tries, int& renewals, std::string& lost);
    Completion restCompletion(const std::string& expected, int& renewals, std::string& lost);
    // Whether the store holds the completed object; none when it would not say.
    std::optional<bool> storeHolds(const std::string& expected);
    // The same, asked again with back-off while the store holds no such object (MultipartSink::awaitJoin).
    std::optional<bool> awaitJoin(const std::string& expected);
    bool stopRequested() const;
    // The stored object's bare ETag, none when there is none (MultipartSink::storedETag).
    std::optional<std::string> headObject();
    // False when the attempt is to be repeated.
    bool sdkPart(int partNumber, int& tries, int& renewals, int& mismatches);
    bool restPart(int partNumber, int& tries, int& renewals, int& mismatches);
    Verdict jsonCheck(const nlohmann::json& result, const char* context, int& renewals);
    // The JSON check plus the SDK's own tries: the SDK path is given up after TRIES retryable
    // failures, or at once for a skewed clock.
    Verdict sdkCheck(const nlohmann::json& result, const char* context, int& tries, int& renewals);
    Verdict httpCheck(const http::reply& reply, const char* context, int& renewals);
    // Sends one signature-2 request. A dropped connection counts against the tries and asks for a
    // repeat (false), at once or when the network is back; other failures pass through.
    bool sendRest(http::Client& client, int& tries, const char* context, bool atOnce);
    // Drops bytes of the stored parts, checking each finished part against its ETag.
    void skip(const char* data, std::uint64_t size);
    void disableAwsSdk();
    void waitForNetwork();
    AwsSdkAdaptor& sdk();
    std::string resource(const std::string& query) const;
    void sign(http::request& request, const std::string& method, const std::string& query) const;
    std::string expectedMultipartETag() const;

    MultipartSink& owner;
    std::string bucket;
    std::string key;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::optional<std::string> sessionToken;
    std::string encodedKey;
    std::string baseUrl;
    // Names the upload in log lines.
    std::string objectName;
    std::string uploadId;
    std::uint64_t partSize = MIN_PART_SIZE;
    std::uint64_t totalSize;
    bool multipart = true;
    bool useSdk;
    std::shared_ptr<AwsSdkAdaptor> adaptor;
    PartBuffer buffer;
    std::uint64_t partBytes = 0;
    std::unique_ptr<crypto::HashInterface> partMd5;
    std::vector<std::string> eTags;
    std::uint64_t toSkip = 0;
    std::unique_ptr<crypto::HashInterface> skipMd5;
    std::uint64_t uploadedSize = 0;
    std::string finalETag;
    bool closed = false;
    bool broken = false;
    std::uint64_t lastChunk = 0;
    std::function<void()> stopCheck;
};

// An upload id goes into queries and signed resources as it is, so only the characters stores use
// in them are accepted.
bool isSafeUploadId(const std::string& uploadId);

} // namespace qv::amazons3client
