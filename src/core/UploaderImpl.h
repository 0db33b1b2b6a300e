// The state of one upload, shared by the sources of the uploader: its life, events and failure
// path (Uploader.cpp), the preparation passes and the create request (UploaderPrepare.cpp), the
// content transfer and commit (UploaderTransfer.cpp) and tree uploads and cloud folders
// (UploaderTree.cpp). The tasks of one upload run one after another, so the fields need no lock;
// the interrupt flag and the tree's byte count are written from other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/filesystem/directory.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/operations.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/Log.h"
#include "core/MultipartUploadDAO.h"
#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"
#include "core/Uploader.h"
#include "core/VShadowFile.h"
#include "daemon/BackupSet.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/FileStamp.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv {

namespace amazons3client {
class MultipartSink;
}

class AsyncSemaphore;
class ObjectSourceJob;

// Logs one line of this upload, with its job and paths attached.
#define QV_UPLOAD_LOG(impl, level, ...)                                                            \
    ::qv::logs::emitDefaultLog(::qv::LogEntry()                                                    \
                                   .logLevel(level)                                                \
                                   .message(::fmt::format(__VA_ARGS__))                            \
                                   .sourceLocation(QV_SOURCE_LOCATION)                             \
                                   .extraFiller((impl).logFiller()))

// Fails a transfer attempt that made no progress this many times in a row (a full temporary
// folder, a part the store keeps refusing): the upload then ends with a job error.
inline constexpr int UPLOAD_MAX_IDLE_FAILURES = 10;
// A commit that reports the upload lost starts it over at most this many times.
inline constexpr int UPLOAD_LOST_BUDGET = 3;
// A commit the service refuses is sent again alone (the stored object is unchanged) this many
// times in all before the upload fails.
inline constexpr int UPLOAD_COMMIT_TRIES = 3;
// The passes are run again when the file changed under them without its size or time showing it;
// after this many rounds the upload fails as changed.
inline constexpr int UPLOAD_PREPARE_ROUNDS = 3;

struct Uploader::Impl {
    // Counts the bytes of one pass over the object; reports progress, runs the interruption and
    // change checks at most every 2 s. Held by reference in a pipeline.
    class PassProgress {
    public:
        using char_type = char;
        struct category : boost::iostreams::input_filter_tag, boost::iostreams::multichar_tag {};

        PassProgress(Impl& owner, std::string passName, std::uint64_t expected, bool transfer);

        template <typename Source> std::streamsize read(Source& source, char* buffer, std::streamsize n)
        {
            const std::streamsize got = boost::iostreams::read(source, buffer, n);
            if (got > 0)
                updateProgress(std::uint64_t(got));
            return got;
        }

        void updateProgress(std::uint64_t n);
        void commit();
        void rollback() { m_uncommitted = 0; }
        std::uint64_t getRead() const { return m_committed + m_uncommitted; }
        const std::string& passName() const { return m_passName; }

    private:
        Impl& m_owner;
        std::string m_passName;
        std::uint64_t m_committed = 0;
        std::uint64_t m_uncommitted = 0;
        std::uint64_t m_expected;
        bool m_transfer;
        std::int64_t m_lastReport = 0;
        bool m_reported = false;
        std::uint64_t m_lastPercent = 0;
    };

    struct PassDigests;

    // The upload target of a create reply or a renewed token.
    struct ContentLocation {
        std::string f1;
        std::string bucket;
        std::string key;
        std::string accessKeyId;
        std::string secretAccessKey;
        std::string sessionToken;
        std::string f7;
    };

    // The compressed stream of the first pass, kept so that LZMA runs once per upload: a private
    // file in the temporary folder, removed when the upload leaves it.
    class CompressedCache {
    public:
        CompressedCache();
        CompressedCache(const CompressedCache&) = delete;
        CompressedCache& operator=(const CompressedCache&) = delete;
        ~CompressedCache();

        const std::string& path() const { return m_path; }
        int fd() const { return m_fd; }
        // Room in the temporary folder for a compressed stream of a file of this size.
        static bool fits(std::uint64_t fileSize);

    private:
        std::string m_path;
        int m_fd = -1;
    };

    Impl(Uploader& owner, const SetPtr& set);

    // ---- Life, events, failure (Uploader.cpp)
    static void singleUpload(const Ptr& self);
    void checkInterruption();
    void fileEvent(QFSObject::Event event, const std::string& details, std::uint64_t progress);
    void overLimit(const Ptr& self);
    // Runs inside a catch block.
    void doBreakExecution(const Ptr& self);
    void complete(const Ptr& self);
    std::function<void(nlohmann::json&)> logFiller() const;
    [[noreturn]] void jobError(const std::string& message, logs::LogLevel level = logs::INFO) const;
    void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay);
    void setActive(const std::string& phase, std::uint64_t done);

    // ---- Preparation and create request (UploaderPrepare.cpp)
    rest::CreateResponse createQfsTrunkObject();
    // Passes, key, digests and stored size of a non-empty file; no request.
    void prepareContent();
    rest::CreateResponse createRequest();
    void fillRecipe(rest::CreateInfo& info) const;
    crypto::Recipe recipe() const;
    bool isCompressibleFile(const Path& localPath, std::uint64_t size) const;
    void makeShadowIfNeed();
    // `force` skips the once-per-5-s limit.
    void checkObjectChanges(bool force = false);
    Path getActualFilePath() const;
    void pass1();
    void encryptKey();
    // False when the plain side it encrypted is not the one pass 1 hashed into the key.
    bool pass2();
    // Size and modification time (ns) of the file as the first pass opened it.
    void notePreparedStat();
    // Size and modification time (ns) of the file now, read with the owner's rights.
    std::optional<std::pair<std::uint64_t, std::int64_t>> fileStat() const;
    // False when the file no longer gives the plain bytes pass 1 compressed into the kept stream.
    bool keptStreamFits();
    // The stored stream before encryption: the kept compressed stream, or the file through LZMA
    // when compressed, or the file itself.
    // `sourceMd5`, when given, hashes the file's own bytes on their way to LZMA.
    void pushPlainStored(boost::iostreams::filtering_istream& chain, crypto::HashFilter* sourceMd5 = nullptr);

    // ---- Transfer and commit (UploaderTransfer.cpp)
    static void asyncUpload(const Ptr& self);
    bool resumeSaved();
    // The completion's ETag when the record's upload is complete in storage; none when the store
    // holds no such object or refuses the question (the upload may still be open). JoinUnknown
    // when the store would not say.
    std::optional<std::string> completedETag(amazons3client::MultipartSink& sink) const;
    // After the record's last part, sent again, found the upload gone: whether the store joined
    // the parts meanwhile, asked again while it may still be at the join. JoinUnknown, with the
    // upload and the record kept, when the store would not say.
    bool joinedMeanwhile(amazons3client::MultipartSink& sink);
    rest::CommitCreateResponse createS3Object(const std::string& contentLocation);
    // A job error (credentials masked) when the text is not a content location.
    ContentLocation parseContentLocation(const std::string& text) const;
    static std::optional<ContentLocation> readContentLocation(const std::string& text);
    // False, with the sink left open, when the stream read is not the prepared one.
    bool writeS3(amazons3client::MultipartSink& sink);
    // The commit request, sent again alone while the service refuses it.
    rest::CommitCreateResponse commitWithRetries();
    void tokenExpired(amazons3client::MultipartSink& sink);
    void progressCallback(std::uint64_t n);
    rest::CommitCreateResponse finalizeUpload();
    void finalizeUpload(const Ptr& self, std::int64_t versionId, bool contentUploaded);
    db::MultipartUploadDAO::MultipartTask newRecord(const std::string& contentLocation) const;
    void dropSavedRecord();
    // Drops the record and aborts its multipart upload at the store, best effort, after removing
    // the object the store may have joined from its parts.
    void abandonSavedRecord();
    // Deletes the object the store joined from the record's parts, when the service still holds
    // its create open (nothing refers to the key) and the store holds it under the completion's
    // ETag; best effort: the object stays on any doubt.
    void removeUncommittedJoin(const ContentLocation& location);

    // ---- Trees and folders (UploaderTree.cpp)
    static void recursiveUpload(const Ptr& self, const Path& localPath);
    bool createCloudDir();
    void startChild(const Ptr& self, const Path& localPath, const QFSObject& folder);
    void recursiveUploadComplete(const Ptr& child);
    void printRecursiveJsonInfo(bool finished = false);
    void addTreeSize(std::uint64_t bytes);
    void reviveEntry(const QFSObject::Path& cloudPath, const Path& localPath, bool isFile, QFSObject::State state);
    QFSObject::Path treeCloudPath(const Path& localPath) const;
    void advanceWalk(boost::filesystem::recursive_directory_iterator& it) const;
    // Zero when the path stands as a regular file or folder for the upload's owner; otherwise why
    // the owner cannot look at it (ENOENT or ENOTDIR when nothing of the kind is there).
    int ownerLookError(const Path& path) const;
    // Whether the file is gone for the upload's owner: nothing at its name, or another kind of
    // thing. A look that fails otherwise is no deletion.
    bool goneForOwner(const Path& path) const;

    Uploader& owner;
    SetPtr set;
    std::optional<std::uint64_t> countedSize;
    std::shared_ptr<ObjectSourceJob> sourceJob;
    QFSObject parentObject;
    // The commit request's stored size and eTag (the store's ETag of the sent stream).
    std::uint64_t storedSize = 0;
    std::string eTag;
    // Hex MD5 of the stored stream, from the passes: the create request's eTag.
    std::string streamMd5;
    std::optional<QFSObject> object;
    std::exception_ptr error;
    std::uint64_t partSize;
    crypto::Vstring hashKey;
    crypto::Vstring encryptedKey;
    crypto::Vstring sha1Signature;
    std::string cipherName = "AES256";
    bool compressed = false;
    std::optional<db::MultipartUploadDAO::MultipartTask> savedRecord;
    std::atomic<std::uint64_t> treeUploaded{0};
    std::optional<QFSObject> rootObject;
    // The tree's error and root object, written by the walk and by the children's completions.
    std::mutex treeMutex;
    std::shared_ptr<AsyncSemaphore> treeSemaphore;
    std::atomic<bool> interruptFlag{false};
    bool transferBreak = false;
    std::int64_t lastChangeCheck = 0;
    std::optional<VShadowFile> shadowCopy;
    bool uploadLost = false;
    // The store holds the whole stream as an object: only the commit is missing, and the record
    // is kept until it is done, whatever ends this run.
    bool storedInFull = false;
    // The store may hold it so (a completion whose answers were lost, a store that would not say):
    // the record and the upload are kept alike, never aborted.
    bool joinUnknown = false;
    std::chrono::steady_clock::time_point transferStart = std::chrono::steady_clock::now();
    bool encrypted = true;
    std::uint64_t tokenSize = 512000;
    std::shared_ptr<PassProgress> transferProgress;
    std::unique_ptr<CompressedCache> compressedCache;
    // MD5 of the file's bytes that pass 1 compressed into the kept stream.
    crypto::Vstring keptSourceMd5;
    // What the last transfer sent, checked against the passes.
    std::string sentMd5;
    std::uint64_t sentSize = 0;
    // The file as the first pass opened it, to the nanosecond: a rewrite within the same second
    // counts as a change.
    std::optional<std::pair<std::uint64_t, std::int64_t>> preparedStat;
    // The very file the prepared content came from: once committed, the mirror knows that file.
    std::optional<util::FileStamp> preparedStamp;
    // Bytes the sink reported in the current attempt: an attempt that sent some is no idle failure.
    std::uint64_t attemptSent = 0;
    // The passes have run for the current object: a new create request needs no new passes.
    bool prepared = false;
    // Whose rights the local paths are used with; none: the daemon's.
    std::optional<util::FsIdentity> fileIdentity;
};

} // namespace qv
