// The write end of an upload pipeline: the stored stream of one object goes in, is cut into parts
// kept in a private buffer file, and reaches object storage as a multipart (or single) upload,
// through the AWS SDK adaptor or through the sink's own requests signed with AWS signature 2.
// A sink belongs to the one worker thread that runs its upload: its slots run on that thread
// (progress of an SDK part excepted, see signalProgress), and write and close block it on the
// network. The process-wide pause of the SDK path after a failure is the only shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/CoreModule.h"
#include "http/Message.h"

namespace qv {

class QFSObject;

namespace amazons3client {

// A refusal of object storage. Its code and message come from the storage's error document,
// shortened and stripped of control characters, since the reply is not ours to trust. From a REST reply: the context, ". HTTP status <n>" unless 200,
// and ". (<Code>) <Message>" when the body names a message. From an SDK result: "<context>:
// (<ExceptionName>) <ExceptionMessage>".
class S3Error : public http::HttpError {
public:
    S3Error(const http::reply& reply, const std::string& context);
    S3Error(const nlohmann::json& result, const std::string& context);

    const std::string& s3code() const { return m_code; }
    const std::string& s3message() const { return m_message; }

private:
    std::string m_code;
    std::string m_message;
};

// Whether the store joined the parts of an upload is unknown: the completion's answers were lost,
// or the store would not say whether it holds the object (every question failed in a way that may
// pass: a 5xx, throttling, no answer, asked again with back-off a bounded number of times). The
// parts may have been joined: the upload is neither aborted nor started over, and its resume
// record stays for the next try, which asks again.
class JoinUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MultipartSink {
public:
    using char_type = char;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    // The smallest part object storage accepts and the most parts of one upload.
    static constexpr std::uint64_t MIN_PART_SIZE = 5242880;
    static constexpr std::uint64_t MAX_PARTS = 10000;

    // `totalSize` is the stored stream's length, the limit of a single-part upload; the object
    // only names the upload in log lines.
    MultipartSink(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                  const std::string& secretAccessKey, std::uint64_t totalSize, const QFSObject& object);
    MultipartSink(const MultipartSink&) = delete;
    MultipartSink& operator=(const MultipartSink&) = delete;
    ~MultipartSink();

    // Each replaces a credential (the token decoded) and drops the SDK adaptor made with the old ones.
    MultipartSink& amazonAccessKey(const std::string& accessKeyId);
    MultipartSink& amazonSecretAccessKey(const std::string& secretAccessKey);
    MultipartSink& amazonSecureToken(const std::string& sessionToken);
    // At least MIN_PART_SIZE.
    MultipartSink& chunkSize(std::uint64_t bytes);
    // Off: the stream goes up in one request (through the SDK adaptor's single upload, or the
    // signature-2 PUT), with no upload id and no parts.
    MultipartSink& multipart(bool value);
    bool isMultipart() const;
    bool usesAwsSdk() const;
    // Run while the sink waits for the network after a dropped connection; throwing (a stopped
    // job) leaves the wait at once.
    MultipartSink& stopCheck(std::function<void()> check);

    // Starts a multipart upload and returns its id.
    std::string init();
    // Resumes an upload whose first parts are stored: the bytes of those parts are skipped
    // (count them in parts of chunkSize, so call chunkSize first) and numbering continues.
    void reInit(const std::string& uploadId, std::uint64_t uploadedSize, const std::vector<std::string>& eTags);

    std::streamsize write(const char* data, std::streamsize n);
    // Sends what is left, deletes the buffer file and completes the upload; once. JoinUnknown when
    // the completion's answers were lost and the store would not say what became of them.
    void close();
    bool is_open() const;
    // The S3 ETag of the stored stream, after close.
    const std::string& getETagMd5() const;
    // The bare ETag of the object the store holds under the sink's key (HEAD), none when it holds
    // none. A failure that may pass is asked again with back-off, and JoinUnknown ends the tries;
    // an S3Error for a refusal (another 4xx). Tells a completed upload from one still open.
    std::optional<std::string> storedETag();
    // Whether the store joined the upload's parts into the object whose ETag is `expected`, asked
    // after the upload was found gone (NoSuchUpload) once its completion was sent: joined or aborted.
    // The store may still be at the join, so one that holds no such object is asked again with
    // back-off, a bounded number of times, before the answer is false. None when it would not say.
    std::optional<bool> awaitJoin(const std::string& expected);

    boost::signals2::signal<void(MultipartSink&)> signalTokenExpired;
    boost::signals2::signal<void(MultipartSink&)> signalFailed;
    // Bytes sent. During an SDK part it may come from a thread of the SDK; an exception of a slot
    // is then kept and raised on the worker thread when the part's call returns.
    boost::signals2::signal<void(std::uint64_t)> signalProgress;
    // (uploaded size, ETags of the stored parts): where the resume record is kept up to date.
    boost::signals2::signal<void(std::uint64_t, const std::vector<std::string>&)> signalPartUploaded;
    boost::signals2::signal<void(MultipartSink&)> signalPartRetry;

    // How long the process stays on the sink's own requests after an SDK failure (30 minutes);
    // tests shorten it.
    static void setAwsSdkPauseLength(std::chrono::milliseconds length);
    static bool isAwsSdkPaused();

    struct Impl;

private:
    PImpl<Impl> m_impl;
};

// One PUT of a whole file to a pre-signed address (the service's log uploads); a status above 299
// is an S3Error under "S3 presigned URL upload". Blocks the calling thread for the transfer.
void putFilePresignedUrl(const std::filesystem::path& localPath, const std::string& url,
                         const std::string& contentType);

// Abandons a multipart upload at the store (DELETE "?uploadId="), so that its stored parts stop
// taking room. Best effort: one request, a failure is logged and nothing else. Blocks on the network.
void abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                          const std::string& secretAccessKey, const std::string& sessionToken,
                          const std::string& uploadId) noexcept;

// Deletes the object under the key (DELETE "/<bucket>/<key>"); a store answers 204 whether or not
// it held one. An S3Error when the store refuses. Blocks on the network.
void deleteObject(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                  const std::string& secretAccessKey, const std::string& sessionToken);

// Signature 2 of one request: "Date" (the service's clock) and "Authorization", and the
// security token when there is one. `resource` is "/<bucket>/<encoded key><sub-resource>".
void signRequest(http::request& request, const std::string& method, const std::string& resource,
                 const std::string& accessKeyId, const std::string& secretAccessKey,
                 const std::string& sessionToken);

} // namespace amazons3client
} // namespace qv
