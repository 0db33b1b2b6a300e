// The transfer loop of one file: resume or create, send the stored stream to object storage
// through the multipart sink (renewing its credentials), commit the object and record it.
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/ref.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/AmazonS3Client.h"
#include "core/CoreSettings.h"
#include "core/Lifecycle.h"
#include "core/LocalCopy.h"
#include "core/Logger.h"
#include "core/MultiThreadExecutor.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/ScopeLifeTime.h"
#include "core/Signals.h"
#include "core/UploaderImpl.h"
#include "core/UploaderJob.h"
#include "core/WatchDog.h"
#include "aws_sdk_adaptor/AwsSdkAdaptor.h"
#include "http/Backoff.h"
#include "http/Client.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/IostreamsFilterCrypto.h"
#include "utils/TextUtil.h"

namespace io = boost::iostreams;

namespace qv {

namespace {

constexpr std::uint64_t TRANSFER_MIB = 1048576;
constexpr const char* NO_SUCH_UPLOAD = "NoSuchUpload";
constexpr std::size_t TRANSFER_BUFFER_SIZE = 16384;

// Every part of the stream is stored, the last one short or not: the upload was completed, or
// only its completion is missing.
bool allPartsStored(const db::MultipartUploadDAO::MultipartTask& record, std::uint64_t partSize)
{
    const std::uint64_t parts = record.eTags.size();
    return parts > 0 && record.uploadedSize == record.size && (parts - 1) * partSize < record.size &&
           parts * partSize >= record.size;
}

// The sink skips the stored parts counted in parts of today's size: a record of parts of another
// size (the setting changed, or the file's size made the passes grow it) is stale.
bool partsFit(const db::MultipartUploadDAO::MultipartTask& record, std::uint64_t partSize)
{
    const bool someStored =
        record.uploadedSize == std::uint64_t(record.eTags.size()) * partSize && record.uploadedSize < record.size;
    return someStored || allPartsStored(record, partSize);
}

// The ETag the store gives the object it joins from the record's parts.
std::string joinedETag(const db::MultipartUploadDAO::MultipartTask& record)
{
    std::vector<crypto::Vstring> digests;
    for (const auto& part : record.eTags)
        digests.push_back(crypto::Vstring::fromHexString(s3::bareETag(part)));
    return crypto::multipartETag(digests);
}

// Every byte of the stream is in stored parts: the completion may have been sent, and the store
// may have joined them.
bool everyByteStored(const db::MultipartUploadDAO::MultipartTask& record)
{
    return !record.uploadId.empty() && !record.eTags.empty() && record.uploadedSize == record.size;
}

double transferSeconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The console shows which credentials an upload uses, never their secret parts.
void printCredentials(const std::string& keyId)
{
    if (batchPrint.empty())
        return;
    batchPrint(nlohmann::json(fmt::format("AWS_ACCESS_KEY_ID=\"{}\"", keyId)));
    batchPrint(nlohmann::json("AWS_SECRET_ACCESS_KEY=\"<hidden>\""));
    batchPrint(nlohmann::json("AWS_SESSION_TOKEN=\"<hidden>\""));
}

} // namespace

// ---- The transfer loop

void Uploader::Impl::asyncUpload(const Ptr& self)
{
    auto& impl = *self->m_impl;
    WatchDogHelper watch(*svc<WatchDog>(), BOOST_CURRENT_FUNCTION);
    const QFSObject started = *impl.object;
    signalFileUpload(true, started.getLocalPath());
    QV_UPLOAD_LOG(impl, logs::INFO, "Starting upload file {} -> {} ({}) ...", started.getLocalPath(),
                  started.getTrunkPath(), util::humanReadableSize(double(started.getSize())));
    const ActiveObject active{started.getLocalPath(), started.getTrunkPath(), "PreparationPass1", 0, started.getSize()};
    if (impl.set)
        impl.set->setActiveObject(active);
    ScopeLifeTime ending([&impl, active](std::chrono::nanoseconds) {
        // Recorded in the mirror by now, or never committed: the process may end.
        impl.commitHold.reset();
        signalFileUpload(false, active.localPath);
        if (impl.set)
            impl.set->resetActiveObject(active);
    });
    try {
        const std::uint64_t maxSize = svc<AccountInfo>()->getMaxFileSize();
        if (maxSize < impl.object->getSize())
            impl.jobError(fmt::format("File size ({}) is larger than the maximum allowable object size ({})",
                                      util::humanReadableSize(double(impl.object->getSize())),
                                      util::humanReadableSize(double(maxSize))));
        impl.transferStart = std::chrono::steady_clock::now();
        if (const auto twin = svc<QFSObjectSource>()->findTwin(*impl.object)) {
            QV_UPLOAD_LOG(impl, logs::INFO, "Found twin for {} it's {}", impl.object->getTrunkPath(), twin->getTrunkPath());
            std::optional<QFSObject> copied;
            impl.holdCommit();
            try {
                copied = svc<QFSObjectSource>()->copy(*twin, impl.parentObject,
                                                      impl.object->getTrunkPath().filename().string());
            } catch (const std::exception&) {
                QV_UPLOAD_LOG(impl, logs::WARNING, "Unable to copy the cloud object {} -> {}", twin->getTrunkPath(),
                              impl.object->getTrunkPath());
            }
            if (copied) {
                impl.object->setId(copied->getId());
                impl.object->setUploaded(copied->getUploaded());
                impl.object->setLastChanged(copied->getLastChanged());
                impl.object->setXShareToken(copied->getXShareToken());
                impl.finalizeUpload(self, 0, false);
                return;
            }
        }
        http::BackoffDelayObject backoff;
        int lostBudget = UPLOAD_LOST_BUDGET;
        int restarts = 0;
        while (true) {
            // Whatever the last round sent committed nothing: no wait holds the process's end.
            impl.commitHold.reset();
            backoff.wait();
            std::string contentLocation;
            std::int64_t versionId = 0;
            if (impl.resumeSaved()) {
                contentLocation = impl.savedRecord->createMessage;
            } else {
                // Passes already run for a refused resume or a lost upload are not run again.
                if (!impl.prepared)
                    impl.prepareContent();
                // A create of content the cloud holds already is its commit as well.
                impl.holdCommit();
                const rest::CreateResponse response = impl.createRequest();
                if (response.overLimit) {
                    impl.overLimit(self);
                    return;
                }
                impl.object->setId(response.objectId);
                impl.object->setXShareToken(response.xShareToken);
                if (response.commit) {
                    impl.object->setUploaded(response.commit->uploaded);
                    impl.object->setLastChanged(response.commit->uploaded);
                    versionId = response.commit->versionId;
                } else if (response.contentLocation) {
                    contentLocation = *response.contentLocation;
                    // The content goes first; its commit holds again.
                    impl.commitHold.reset();
                } else {
                    impl.jobError("Service error. Missing expected upload metadata: neither 'Content-Location' nor "
                                  "'CommitResponse'",
                                  logs::ERROR);
                }
            }
            svc<WatchDog>()->updateThread(BOOST_CURRENT_FUNCTION);
            if (contentLocation.empty()) {
                batchPrint(nlohmann::json(fmt::format("Created {}", impl.object->getTrunkPath().generic_string())));
                impl.finalizeUpload(self, versionId, false);
                return;
            }
            impl.transferStart = std::chrono::steady_clock::now();
            const rest::CommitCreateResponse reply = impl.createS3Object(contentLocation);
            if (reply.uploadBroken) {
                if (--lostBudget <= 0)
                    QV_THROW(std::runtime_error("Service error (broken upload)"));
                impl.uploadLost = false;
                continue;
            }
            if (impl.uploadLost) {
                impl.uploadLost = false;
                // A stream that differed from its passes is prepared again from the file.
                impl.prepared = false;
                if (++restarts > UPLOAD_MAX_IDLE_FAILURES)
                    QV_THROW(std::runtime_error("Service error (broken upload)"));
                continue;
            }
            if (impl.set && impl.set->isPauseTime()) {
                impl.postUpload([self] { asyncUpload(self); }, std::nullopt);
                return;
            }
            if (reply.overLimit) {
                impl.overLimit(self);
                return;
            }
            impl.object->setUploaded(reply.uploaded);
            impl.object->setLastChanged(reply.uploaded);
            impl.finalizeUpload(self, reply.versionId, true);
            return;
        }
    } catch (...) {
        impl.doBreakExecution(self);
    }
}

bool Uploader::Impl::resumeSaved()
{
    auto& dao = *svc<db::MultipartUploadDAO>();
    savedRecord = dao.getUploadByLocalPath(object->getLocalPath());
    if (!savedRecord)
        return false;
    const auto& path = object->getLocalPath();
    QV_UPLOAD_LOG(*this, logs::TRACE, "Saved multi-part upload found for {}", path);
    compressed = isCompressibleFile(path, object->getSize());
    rest::CreateInfo current(*object);
    fillRecipe(current);
    const auto& saved = savedRecord->object;
    const auto stat = fileStat();
    // The modification time to the nanosecond: a rewrite within the same second is a change.
    // A record an older version stored names no stream and is never trusted.
    bool same = saved.getLastModified() == object->getLastModified() && saved.getSize() == object->getSize() &&
                stat && stat->second == savedRecord->modifiedNs && !savedRecord->streamMd5.empty() &&
                savedRecord->tokenMethod == rest::tokenMethodToString(current.tokenMethod) &&
                savedRecord->cryptoMethod == rest::cryptoMethodToString(current.cryptoMethod) &&
                !savedRecord->uploadId.empty();
    if (same) {
        // The record keeps no key, cipher or part size: the passes give them again. The stream
        // must be the one the create request announced: a plain object's stored parts are the
        // file's own bytes, which a change beyond them leaves as they were.
        prepareContent();
        same = storedSize == savedRecord->size && streamMd5 == savedRecord->streamMd5 &&
               partsFit(*savedRecord, partSize);
    }
    if (!same) {
        abandonSavedRecord();
        QV_UPLOAD_LOG(*this, logs::INFO,
                      "Saved multi-part upload of {} is for another version of the file or part size; starting over",
                      path);
        return false;
    }
    const std::string localPath = object->getLocalPath().string();
    object = savedRecord->object;
    object->setLocalPath(localPath);
    storedSize = savedRecord->size;
    return true;
}

std::optional<std::string> Uploader::Impl::completedETag(amazons3client::MultipartSink& sink) const
{
    const std::string expected = joinedETag(*savedRecord);
    std::optional<std::string> stored;
    try {
        stored = sink.storedETag();
    } catch (const amazons3client::S3Error&) {
        // The store refused the question: the upload is taken as open; should it be gone, its last
        // part is refused and the store asked again (joinedMeanwhile). A store that would not say
        // (JoinUnknown) leaves the upload as it is.
        QV_UPLOAD_LOG(*this, logs::TRACE, "Stored object of {} unknown: {}", object->getLocalPath(),
                      currentExceptionWhat());
    }
    // Another object under the key (or none) leaves the record's upload to be completed.
    if (stored && *stored == expected)
        return expected;
    return std::nullopt;
}

bool Uploader::Impl::joinedMeanwhile(amazons3client::MultipartSink& sink)
{
    // The refusal waits for the store's word: a stop meanwhile keeps the upload and its record.
    uploadLost = false;
    const auto joined = sink.awaitJoin(joinedETag(*savedRecord));
    // The store would not say: the upload and its record stay for the next try, which asks again.
    if (!joined)
        QV_THROW(amazons3client::JoinUnknown(
            fmt::format("The store would not say whether it joined the upload of {}", object->getLocalPath())));
    uploadLost = !*joined;
    return *joined;
}

void Uploader::Impl::dropSavedRecord()
{
    if (savedRecord)
        svc<db::MultipartUploadDAO>()->remove(savedRecord->object);
    savedRecord.reset();
}

void Uploader::Impl::abandonSavedRecord()
{
    if (savedRecord && !savedRecord->uploadId.empty()) {
        // The parts of an upload nobody will complete would take room in storage until it expires.
        try {
            const auto location = readContentLocation(savedRecord->createMessage);
            if (!location)
                QV_THROW(std::runtime_error("Unrecognized ContentLocation"));
            if (everyByteStored(*savedRecord))
                removeUncommittedJoin(*location);
            amazons3client::abortMultipartUpload(location->bucket, location->key, location->accessKeyId,
                                                 location->secretAccessKey,
                                                 crypto::unbase64(location->sessionToken).toString(),
                                                 savedRecord->uploadId);
        } catch (...) {
            QV_UPLOAD_LOG(*this, logs::TRACE, "Saved multi-part upload of {} not aborted: {}",
                          object->getLocalPath(), currentExceptionWhat());
        }
    }
    dropSavedRecord();
}

void Uploader::Impl::removeUncommittedJoin(const ContentLocation& location)
{
    const auto& record = *savedRecord;
    const auto& path = object->getLocalPath();
    try {
        // Credentials say nothing of a commit: a service may renew them for the object's id
        // whatever became of its create. They only let the store be asked and the key be removed.
        const auto renewed = readContentLocation(rest::getMultipartToken(record.object));
        if (!renewed || renewed->bucket != location.bucket || renewed->key != location.key)
            QV_THROW(std::runtime_error("The service names another upload"));
        const std::string token = crypto::unbase64(renewed->sessionToken).toString();
        amazons3client::MultipartSink sink(renewed->bucket, renewed->key, renewed->accessKeyId,
                                           renewed->secretAccessKey, record.size, record.object);
        sink.amazonSecureToken(token);
        const auto stored = sink.storedETag();
        if (!stored || *stored != joinedETag(record))
            return;
        // The service's own view of the create decides: an object it shows under the id (the
        // commit made, its answer lost) holds these bytes. Only "no such object" lets them go.
        if (rest::findFileMetadata(record.object.getId(), record.object.getXShareToken(), QFSObject()))
            QV_THROW(std::runtime_error("The service holds the object as committed"));
        amazons3client::deleteObject(renewed->bucket, renewed->key, renewed->accessKeyId, renewed->secretAccessKey,
                                     token);
        QV_UPLOAD_LOG(*this, logs::INFO, "Removed the stored object of an upload of {} that was given up", path);
    } catch (...) {
        // Committed (the service shows the object, or hands out no credentials for it), or no word
        // from the service or the store: the object stays.
        QV_UPLOAD_LOG(*this, logs::INFO, "The stored object of an upload of {} that was given up stays: {}", path,
                      currentExceptionWhat());
    }
}

db::MultipartUploadDAO::MultipartTask Uploader::Impl::newRecord(const std::string& contentLocation) const
{
    rest::CreateInfo info(*object);
    fillRecipe(info);
    db::MultipartUploadDAO::MultipartTask record;
    record.object = *object;
    record.tokenMethod = rest::tokenMethodToString(info.tokenMethod);
    record.cryptoMethod = rest::cryptoMethodToString(info.cryptoMethod);
    record.size = storedSize;
    record.createMessage = contentLocation;
    record.streamMd5 = streamMd5;
    const auto stat = preparedStat ? preparedStat : fileStat();
    record.modifiedNs = stat ? stat->second : 0;
    return record;
}

// ---- Content transfer

std::optional<Uploader::Impl::ContentLocation> Uploader::Impl::readContentLocation(const std::string& text)
{
    std::vector<std::string> fields;
    boost::algorithm::split(fields, text, [](char c) { return c == '|'; }, boost::algorithm::token_compress_on);
    if (fields.size() < 7 || fields.front() != "MULTI_PART")
        return std::nullopt;
    ContentLocation location{fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], {}};
    if (fields.size() == 8)
        location.f7 = fields[7];
    return location;
}

Uploader::Impl::ContentLocation Uploader::Impl::parseContentLocation(const std::string& text) const
{
    if (auto location = readContentLocation(text))
        return *location;
    // The text carries credentials: the error shows the tag, the bucket and the key, never more.
    std::vector<std::string> fields;
    boost::algorithm::split(fields, text, [](char c) { return c == '|'; });
    std::string shown = fmt::format("<{} characters hidden>", text.size());
    if (fields.front() == "MULTI_PART") {
        fields.resize(std::min<std::size_t>(fields.size(), 4));
        fields.push_back("<hidden>");
        shown = boost::algorithm::join(fields, "|");
    }
    jobError(fmt::format("Unrecognized ContentLocation format: '{}'", shown));
}

rest::CommitCreateResponse Uploader::Impl::createS3Object(const std::string& contentLocation)
{
    rest::CommitCreateResponse result;
    std::optional<ContentLocation> location;
    try {
        checkInterruption();
        fileEvent(QFSObject::uploading, "", 0);
        setActive("Uploading", 0);
        location = parseContentLocation(contentLocation);
    } catch (const http::BreakExecution&) {
        throw;
    } catch (...) {
        jobError(fmt::format("S3 upload failed: {}", currentExceptionWhat()));
    }
    http::BackoffDelayObject backoff;
    int idleFailures = 0;
    storedInFull = false;
    joinUnknown = false;
    for (bool first = true; !uploadLost; first = false) {
        backoff.wait();
        // An attempt that ends before its first part (a store that would not say) sent nothing.
        attemptSent = 0;
        try {
            const std::string token = crypto::unbase64(location->sessionToken).toString();
            if (!batchPrint.empty()) {
                batchPrint(nlohmann::json(fmt::format("Multi-part uploading to s3://{}/{}", location->bucket, location->key)));
                printCredentials(location->accessKeyId);
            }
            bool lastPartAgain = false;
            amazons3client::MultipartSink sink(location->bucket, location->key, location->accessKeyId,
                                               location->secretAccessKey, storedSize, *object);
            sink.chunkSize(partSize).amazonSecureToken(token).stopCheck([this] { checkInterruption(); });
            sink.signalTokenExpired.connect([this](amazons3client::MultipartSink& s) { tokenExpired(s); });
            sink.signalPartRetry.connect([this](amazons3client::MultipartSink&) {
                if (transferProgress)
                    transferProgress->rollback();
            });
            sink.signalProgress.connect([this](std::uint64_t n) { progressCallback(n); });
            sink.multipart(storedSize > std::uint64_t(confMultipartSinceSize.getInt()) * TRANSFER_MIB);
            const auto& path = object->getLocalPath();
            if (first)
                QV_UPLOAD_LOG(*this, logs::TRACE, "{} S3 uploading {} ...",
                              sink.isMultipart() ? "Multi-part" : "Single-part", path);
            if (sink.isMultipart()) {
                if (!savedRecord)
                    savedRecord = newRecord(contentLocation);
                sink.signalPartUploaded.connect([this](std::uint64_t uploaded, const std::vector<std::string>& eTags) {
                    savedRecord->uploadedSize = uploaded;
                    savedRecord->eTags = eTags;
                    svc<db::MultipartUploadDAO>()->update(*savedRecord);
                    if (transferProgress)
                        transferProgress->commit();
                });
                // The record is given up once the failure is known: a gone upload whose last part
                // goes again may have been joined.
                sink.signalFailed.connect([this](amazons3client::MultipartSink&) { uploadLost = true; });
                if (savedRecord->uploadId.empty()) {
                    savedRecord->uploadId = sink.init();
                    try {
                        svc<db::MultipartUploadDAO>()->insert(*savedRecord);
                    } catch (...) {
                        // Parts sent under an upload no record names could never be resumed: this
                        // one is given up, and the next try begins another, recorded from its start.
                        abandonSavedRecord();
                        throw;
                    }
                } else if (!allPartsStored(*savedRecord, partSize)) {
                    sink.reInit(savedRecord->uploadId, savedRecord->uploadedSize, savedRecord->eTags);
                } else if (const auto completed = completedETag(sink)) {
                    // Ended between the store's completion and the commit: the object is stored,
                    // only its commit is missing.
                    QV_UPLOAD_LOG(*this, logs::TRACE, "Multi-part upload of {} was completed; committing it", path);
                    storedInFull = true;
                    checkObjectChanges(true);
                    eTag = *completed;
                    break;
                } else {
                    // Still open: its last part goes again, so that the sink has a part to send
                    // before it completes the upload.
                    auto parts = savedRecord->eTags;
                    parts.pop_back();
                    sink.reInit(savedRecord->uploadId, std::uint64_t(parts.size()) * partSize, parts);
                    lastPartAgain = true;
                }
            }
            bool written = false;
            try {
                written = writeS3(sink);
            } catch (const amazons3client::S3Error& refusal) {
                // A completion was sent before: an upload the store no longer knows is joined or
                // aborted, and the join may still be under way.
                if (!lastPartAgain || refusal.s3code() != NO_SUCH_UPLOAD || !joinedMeanwhile(sink))
                    throw;
                QV_UPLOAD_LOG(*this, logs::TRACE, "Multi-part upload of {} was joined meanwhile; committing it", path);
                storedInFull = true;
                checkObjectChanges(true);
                eTag = joinedETag(*savedRecord);
                break;
            }
            if (!written) {
                // The file changed under the transfer without its size or time showing it. The
                // stream was never completed in storage.
                QV_UPLOAD_LOG(*this, logs::WARNING, "Upload {} read other bytes than it prepared; starting over", path);
                abandonSavedRecord();
                uploadLost = true;
                return result;
            }
            storedInFull = true;
            checkObjectChanges(true);
            eTag = sink.getETagMd5();
            break;
        } catch (...) {
            if (uploadLost) {
                abandonSavedRecord();
                QV_UPLOAD_LOG(*this, logs::WARNING, "Upload {} was given up at the store; starting over: {}",
                              object->getLocalPath(), currentExceptionWhat());
                return result;
            }
            if (set && set->isPauseTime())
                return result;
            if (transferBreak)
                QV_THROW(http::BreakExecution(currentExceptionWhat(), ""));
            logs::isClientTemporaryNetlog = true;
            const std::string what = currentExceptionWhat();
            bool storageRefusal = false;
            try {
                throw;
            } catch (const amazons3client::JoinUnknown&) {
                joinUnknown = true;
            } catch (const amazons3client::S3Error&) {
                storageRefusal = true;
            } catch (...) {
            }
            if (storageRefusal)
                jobError(fmt::format("S3 upload failed: {}", what));
            QV_UPLOAD_LOG(*this, logs::TRACE, "S3 upload {} failed due {}", object->getLocalPath(), what);
            idleFailures = attemptSent > 0 ? 0 : idleFailures + 1;
            if (idleFailures >= UPLOAD_MAX_IDLE_FAILURES)
                jobError(fmt::format("S3 upload failed: {}", what));
            try {
                // The store's own address: the probe never leaves for an outside site.
                http::Client::testConnection(s3::endpointOrigin(), [this] { checkInterruption(); });
                QV_UPLOAD_LOG(*this, logs::TRACE, "Test network connection successful");
            } catch (const http::BreakExecution&) {
                throw;
            } catch (...) {
                jobError(fmt::format("S3 upload failed: {}", currentExceptionWhat()));
            }
        }
    }
    if (uploadLost)
        return result;
    // The record stays until the commit is done: a stop, a kill or a refusal before then leaves the
    // next try to ask the store and go straight to the commit. An upload waiting for room keeps it
    // too; one the service lost starts over.
    result = commitWithRetries();
    if (!result.overLimit) {
        dropSavedRecord();
        storedInFull = false;
    }
    if (result.uploadBroken) {
        QV_UPLOAD_LOG(*this, logs::WARNING, "Upload {} broken or not found on server; starting over",
                      object->getLocalPath());
        uploadLost = true;
    } else {
        logs::isClientTemporaryNetlog = false;
    }
    return result;
}

rest::CommitCreateResponse Uploader::Impl::commitWithRetries()
{
    holdCommit();
    // The content is complete in storage: a refused commit never sends it again.
    const auto stop = [this] { checkInterruption(); };
    const rest::StopCheck stopped(stop);
    http::BackoffDelayObject backoff;
    for (int tries = 1;; ++tries) {
        backoff.wait(stop);
        try {
            return finalizeUpload();
        } catch (const http::BreakExecution&) {
            throw;
        } catch (...) {
            const std::string what = currentExceptionWhat();
            QV_UPLOAD_LOG(*this, logs::TRACE, "Commit of {} failed due {}", object->getLocalPath(), what);
            if (tries >= UPLOAD_COMMIT_TRIES)
                QV_THROW(std::runtime_error(fmt::format("Service error (broken upload): {}", what)));
        }
        checkInterruption();
    }
}

bool Uploader::Impl::writeS3(amazons3client::MultipartSink& sink)
{
    const std::string localPath = object->getLocalPath().string();
    ScopeLifeTime timer([this, localPath](std::chrono::nanoseconds elapsed) {
        QV_UPLOAD_LOG(*this, logs::TRACE, "Upload {} put on s3 in {:.3f}s", localPath,
                      std::chrono::duration<double>(elapsed).count());
    });
    transferProgress = std::make_shared<PassProgress>(*this, "Uploading", storedSize, true);
    ScopeLifeTime release([this](std::chrono::nanoseconds) { transferProgress.reset(); });
    crypto::HashFilter md5(crypto::MD5);
    crypto::HashFilter plainMd5(crypto::MD5);
    io::filtering_istream chain;
    chain.push(boost::ref(md5), std::streamsize(TRANSFER_BUFFER_SIZE));
    if (encrypted) {
        chain.push(crypto::CryptoFilter(crypto::objectCipherProps(true, recipe().cryptoMethod, hashKey), tokenSize),
                   std::streamsize(TRANSFER_BUFFER_SIZE));
        chain.push(boost::ref(plainMd5), std::streamsize(TRANSFER_BUFFER_SIZE));
    }
    signalPassStarted(object->getLocalPath(), "Uploading");
    try {
        pushPlainStored(chain);
    } catch (...) {
        transferBreak = true;
        throw;
    }
    chain.exceptions(std::ios::badbit);
    std::vector<char> buffer(TRANSFER_BUFFER_SIZE);
    std::uint64_t sent = 0;
    while (true) {
        const std::streamsize got = io::read(chain, buffer.data(), std::streamsize(buffer.size()));
        if (got <= 0)
            break;
        // Longer than the prepared stream: the file changed under the transfer. None of it goes on.
        if (sent + std::uint64_t(got) > storedSize)
            return false;
        sink.write(buffer.data(), got);
        sent += std::uint64_t(got);
    }
    sentSize = sent;
    sentMd5 = md5.digest().toHexString();
    // Checked before the sink completes the upload: a stream other than the prepared one (the
    // key is the digest of its plain side) never becomes an object in storage.
    if (sentSize != storedSize || sentMd5 != streamMd5 || (encrypted && plainMd5.digest() != hashKey))
        return false;
    sink.close();
    return true;
}

void Uploader::Impl::progressCallback(std::uint64_t n)
{
    attemptSent += n;
    if (transferProgress)
        transferProgress->updateProgress(n);
    if (!set)
        return;
    set->doThrottleByNetworkSpeed(n);
    if (set->isPauseTime())
        QV_THROW(std::runtime_error("pauseTime"));
}

void Uploader::Impl::tokenExpired(amazons3client::MultipartSink& sink)
{
    QV_UPLOAD_LOG(*this, logs::TRACE, "Upload time window expired. Renew multi-part token...");
    try {
        // A single-part upload keeps no record but renews its credentials all the same.
        const std::string text = rest::getMultipartToken(*object);
        // One job error for a failed renewal: a text that does not parse is not reported apart.
        const auto parsed = readContentLocation(text);
        if (!parsed)
            QV_THROW(std::runtime_error("Unrecognized renewed ContentLocation"));
        const ContentLocation& renewed = *parsed;
        const std::string token = crypto::unbase64(renewed.sessionToken).toString();
        printCredentials(renewed.accessKeyId);
        sink.amazonAccessKey(renewed.accessKeyId).amazonSecretAccessKey(renewed.secretAccessKey).amazonSecureToken(token);
        if (savedRecord && !savedRecord->uploadId.empty()) {
            savedRecord->createMessage = text;
            svc<db::MultipartUploadDAO>()->update(*savedRecord);
        }
    } catch (...) {
        jobError("Multi-part upload expired");
    }
}

// ---- Commit

void Uploader::Impl::holdCommit()
{
    if (commitHold)
        return;
    commitHold.emplace();
    if (commitHold->held())
        return;
    commitHold.reset();
    // The upload keeps what it has, as for a stop: the next run asks and commits.
    QV_THROW(http::BreakExecution("The process ends", ""));
}

rest::CommitCreateResponse Uploader::Impl::finalizeUpload()
{
    const std::string localPath = object->getLocalPath().string();
    ScopeLifeTime timer([this, localPath](std::chrono::nanoseconds elapsed) {
        QV_UPLOAD_LOG(*this, logs::TRACE, "Upload {} finalized on service on s3 in {:.3f}s", localPath,
                      std::chrono::duration<double>(elapsed).count());
    });
    rest::CommitCreateInfo info(*object);
    info.size = storedSize;
    info.eTag = eTag;
    return rest::putFile(info);
}

void Uploader::Impl::finalizeUpload(const Ptr& self, std::int64_t versionId, bool contentUploaded)
{
    checkObjectChanges();
    if (object->isFile()) {
        std::optional<QFSObject> replaced;
        if (versionId != 0)
            replaced = svc<QFSObjectSource>()->getObject(versionId, parentObject.getXShareToken(), parentObject);
        if (replaced) {
            replaced->setState(QFSObject::VERSION);
            replaced->setLastChanged(object->getUploaded());
            if (set && set->getVersionCutoffNumber() == 0) {
                svc<QFSObjectSource>()->changeObjectState(sourceJob, *replaced, QFSObject::LOCAL_DELETED_PURGED);
                QV_UPLOAD_LOG(*this, logs::TRACE, "The version of {} (last changed {}, uploaded {}) was purged",
                              object->getLocalPath(), replaced->getLastChanged(), replaced->getUploaded());
            } else {
                QV_UPLOAD_LOG(*this, logs::TRACE, "The object  was turned to version {} (last changed {}, uploaded {})",
                              object->getLocalPath(), replaced->getLastChanged(), replaced->getUploaded());
                svc<db::QFSDAO>()->store(*replaced);
            }
        }
        const double seconds = transferSeconds(transferStart);
        std::string tail = ". File duplication detected. Created by reference";
        if (contentUploaded)
            tail = fmt::format(" ({}B, {})", object->getSize(),
                               util::humanReadableSpeed(seconds > 0 ? double(storedSize) * 8 / seconds : 0));
        const std::string summary =
            fmt::format("{} {} -> {}{} in {:.3f}s{}", replaced ? "Uploaded replacement for file" : "Uploaded new file",
                        object->getLocalPath().string(), object->getTrunkPath().generic_string(),
                        set ? fmt::format(" sent by {}", set->getName().str()) : std::string(), seconds, tail);
        QV_UPLOAD_LOG(*this, logs::INFO, "{}", summary);
        batchPrint(nlohmann::json(summary));
        fileEvent(QFSObject::uploaded, "", 0);
        // No longer remaining before it counts as transferred, and a report reads the transferred
        // files first: no report counts the file twice.
        if (set) {
            set->growRemaining(countedSize.value_or(object->getSize()), true);
            set->growTransferred(*object, false);
            if (replaced)
                set->growTransferred(*replaced, true);
        }
    }
    object->setWaitForUpload(false);
    // The copy it replaced may be another device's that this one never had a row for: its own
    // older row at the path must not stay beside the new one.
    if (object->isFile() && object->isSync())
        svc<db::QFSDAO>()->place(*object);
    else
        svc<db::QFSDAO>()->store(*object);
    if (object->isFile() && preparedStamp)
        recordKnownCopy(*object, *preparedStamp);
    complete(self);
}

} // namespace qv
