// The requests of a multipart sink: create, each part (or the single upload) and completion,
// through the SDK adaptor or signed with signature 2, with their tries, the checks of each reply
// and the SDK pause.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <streambuf>

#include <boost/assert.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AmazonS3ClientImpl.h"
#include "core/Log.h"
#include "core/RestShared.h"
#include "core/Scheduler.h"
#include "core/WatchDog.h"
#include "http/Backoff.h"
#include "http/Client.h"
#include "utils/Error.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv::amazons3client {

namespace {

// Shared by the sinks of the whole process and cleared by a scheduler task, possibly on another
// thread, hence atomic. It only tells that a pause is on; whether a given sink uses the SDK is its
// own useSdk.
std::atomic<bool> awsSdkPaused{false};
// Kept as a plain count of milliseconds so that it fits a lock-free style atomic; 30 minutes is
// stored as 1800000.
std::atomic<std::chrono::milliseconds::rep> awsSdkPauseMs{std::chrono::milliseconds(std::chrono::minutes(30)).count()};

constexpr const char* EXPIRED_TOKEN = "ExpiredToken";
constexpr const char* INVALID_TOKEN = "InvalidToken";
constexpr const char* NO_SUCH_UPLOAD = "NoSuchUpload";

// Codes answered by renewing the credentials, which is counted apart from the tries.
bool isTokenRefusal(const std::string& code)
{
    return code == EXPIRED_TOKEN || code == INVALID_TOKEN;
}

// Errors of a store that may pass: the request may be sent again.
bool isPassingFailure(const std::string& code)
{
    // The search compares text because `code` is a std::string; with a plain char pointer it would
    // compare addresses. These codes matter beside the status test, since an error document may
    // follow a 200.
    static const std::array<const char*, 5> codes{"InternalError", "ServiceUnavailable", "SlowDown", "RequestTimeout",
                                                  "Throttling"};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The body of an SDK part: the buffer file, read in the SDK's pace. Every read reports its bytes;
// a slot that throws is not asked again, and its exception waits for the worker thread.
class PartStreamBuf : public std::streambuf {
public:
    // The buffer, the sink and `kept` are held by reference and must outlive the stream. The chunk
    // is as large as the part but within 1 to 65536 bytes, so it is never an empty vector.
    PartStreamBuf(const PartBuffer& buffer, std::uint64_t size, MultipartSink& sink, std::exception_ptr& kept)
        : m_buffer(buffer), m_size(size), m_sink(sink), m_kept(kept),
          m_chunk(std::size_t(std::clamp<std::uint64_t>(size, 1, 65536)))
    {
    }

protected:
    // Refills the chunk from the part buffer. A part of 150000 bytes is read as 65536, 65536 and
    // 18928 bytes, then the offset equals the size and the stream ends.
    int_type underflow() override
    {
        if (m_offset >= m_size)
            return traits_type::eof();
        const std::size_t want = std::size_t(std::min<std::uint64_t>(m_chunk.size(), m_size - m_offset));
        std::size_t got = 0;
        try {
            got = m_buffer.read(m_offset, m_chunk.data(), want);
        } catch (...) {
            // std::istream swallows an exception thrown here and only sets its bad bit, so the
            // first one is kept aside for sdkPart() to throw again.
            if (!m_kept)
                m_kept = std::current_exception();
            throw;
        }
        if (got == 0)
            return traits_type::eof();
        m_offset += got;
        setg(m_chunk.data(), m_chunk.data(), m_chunk.data() + got);
        // Once a slot has thrown, the remaining bytes are still delivered but no longer reported;
        // sdkPart() raises the kept exception when the SDK call returns.
        if (!m_kept) {
            try {
                m_sink.signalProgress(got);
            } catch (...) {
                m_kept = std::current_exception();
            }
        }
        // The conversion keeps a byte of 0xFF apart from eof; returning the char itself could end
        // the body in the middle of the data.
        return traits_type::to_int_type(m_chunk.front());
    }

private:
    const PartBuffer& m_buffer;
    std::uint64_t m_size;
    MultipartSink& m_sink;
    std::exception_ptr& m_kept;
    std::vector<char> m_chunk;
    std::uint64_t m_offset = 0;
};

// The istream base is built before m_buf exists, so it starts without a buffer and gets it in the
// constructor's body. rdbuf() also clears the bad bit that the null buffer had set.
class PartStream : public std::istream {
public:
    PartStream(const PartBuffer& buffer, std::uint64_t size, MultipartSink& sink, std::exception_ptr& kept)
        : std::istream(nullptr), m_buf(buffer, size, sink, kept)
    {
        rdbuf(&m_buf);
    }

private:
    PartStreamBuf m_buf;
};

} // namespace

// ---- The SDK pause

void MultipartSink::setAwsSdkPauseLength(std::chrono::milliseconds length)
{
    // Takes effect for pauses that begin later; one already scheduled keeps the length it started
    // with.
    awsSdkPauseMs = length.count();
}

bool MultipartSink::isAwsSdkPaused()
{
    return awsSdkPaused;
}

// Moves this sink to its own signed requests by clearing useSdk, and starts the process-wide
// pause. The adaptor may be destroyed here, so a reference got from sdk() must not be used
// afterwards.
void MultipartSink::Impl::disableAwsSdk()
{
    useSdk = false;
    adaptor.reset();
    // exchange() lets just the caller that turns the flag on schedule the task that clears it.
    // Sinks failing during the same pause would otherwise each add a timer, and an early one could
    // end a later pause.
    if (!awsSdkPaused.exchange(true)) {
        svc<Scheduler>()->schedule(ShTask([] {
                                       awsSdkPaused = false;
                                       QV_INFO("Enable back AWS SDK");
                                   }).timeout(std::chrono::milliseconds(awsSdkPauseMs.load())));
    }
    QV_WARNING("AWS SDK failure. Fallback to internal implementation for 30min");
}

AwsSdkAdaptor& MultipartSink::Impl::sdk()
{
    // Created on first use with the credentials held at that moment; an absent session token is
    // passed as an empty string.
    if (!adaptor)
        adaptor = AwsSdkAdaptor::create(accessKeyId, secretAccessKey, sessionToken.value_or(""));
    return *adaptor;
}

// ---- Shared steps

void abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                          const std::string& secretAccessKey, const std::string& sessionToken,
                          const std::string& uploadId) noexcept
{
    // The function is noexcept, so each failure ends in the log and the caller gets no sign of it.
    try {
        // The id is put into the address and the signed resource without encoding, so it is
        // checked before either is built.
        if (!isSafeUploadId(uploadId))
            QV_THROW(std::runtime_error("Invalid multi-part upload id"));
        const std::string encodedKey = http::urlEncode(key);
        const std::string query = "?uploadId=" + uploadId;
        http::Client client;
        client.setMaxBodyInMemory(rest::MAX_JSON_REPLY_BYTES);
        client.request.method = "DELETE";
        client.request.uri = s3::objectUrl(bucket, encodedKey) + query;
        // Signing happens in the hook, not once up front, so each try the client makes carries a
        // fresh signature.
        client.beforeTry = [&](std::uint64_t) {
            signRequest(client.request, "DELETE", "/" + bucket + "/" + encodedKey + query, accessKeyId,
                        secretAccessKey, sessionToken);
        };
        client.execute();
        const int status = int(client.reply.status);
        // 404: the store already dropped it.
        if (status != 204 && status != 200 && status != 404)
            QV_THROW(S3Error(client.reply, "Abort multi-part upload"));
        QV_TRACE("Aborted multi-part upload of {}", key);
    } catch (...) {
        QV_TRACE("Abort multi-part upload of {} failed due {}", key, currentExceptionWhat());
    }
}

// Unlike the abort above, a failure is thrown to the caller, and a 404 counts as one.
void deleteObject(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                  const std::string& secretAccessKey, const std::string& sessionToken)
{
    const std::string encodedKey = http::urlEncode(key);
    http::Client client;
    client.setMaxBodyInMemory(rest::MAX_JSON_REPLY_BYTES);
    client.request.method = "DELETE";
    client.request.uri = s3::objectUrl(bucket, encodedKey);
    client.beforeTry = [&](std::uint64_t) {
        signRequest(client.request, "DELETE", "/" + bucket + "/" + encodedKey, accessKeyId, secretAccessKey,
                    sessionToken);
    };
    client.execute();
    const int status = int(client.reply.status);
    if (status != 204 && status != 200)
        QV_THROW(S3Error(client.reply, "Delete object"));
    QV_TRACE("Deleted the stored object {}", key);
}

// The path that gets signed: bucket, encoded key and query must match the request's address, or
// the store computes another signature. With bucket "b", encoded key "a%20b" and "?uploads" it is
// "/b/a%20b?uploads".
std::string MultipartSink::Impl::resource(const std::string& query) const
{
    return "/" + bucket + "/" + encodedKey + query;
}

// Reads the credential members at the time of the call, so a request signed after a renewal uses
// whatever they hold by then.
void MultipartSink::Impl::sign(http::request& request, const std::string& method, const std::string& query) const
{
    signRequest(request, method, resource(query), accessKeyId, secretAccessKey, sessionToken.value_or(""));
}

void MultipartSink::Impl::waitForNetwork()
{
    http::Client::testConnection(s3::endpointOrigin(), stopCheck);
    QV_TRACE("Test network connection successful");
}

// Sorts an SDK result by its fields; without ExceptionName it is a success. RETRY leaves the
// counting to sdkCheck(). ShouldRetry is looked at before the token codes, so a token error marked
// as retryable costs a try and not a renewal.
Verdict MultipartSink::Impl::jsonCheck(const nlohmann::json& result, const char* context, int& renewals)
{
    if (!result.contains("ExceptionName"))
        return Verdict::DONE;
    const std::string name = result.value("ExceptionName", "");
    if (result.value("ShouldRetry", false) && name != "RequestTimeTooSkewed") {
        QV_TRACE("{} {}: ({}) {}", context, objectName, name, result.value("ExceptionMessage", ""));
        return Verdict::RETRY;
    }
    if (isTokenRefusal(name)) {
        // A store that refuses every renewal ends this attempt; the upload may resume later.
        if (++renewals > MAX_RENEWALS)
            QV_THROW(S3Error(result, context));
        // An exception from the renewal handler leaves here as it is, whereas httpCheck() turns it
        // into a failed upload.
        owner.signalTokenExpired(owner);
        return Verdict::RENEWED;
    }
    // Whatever is neither retryable nor a token refusal gives the upload up: the failure is
    // signalled first, then thrown.
    owner.signalFailed(owner);
    QV_THROW(S3Error(result, context));
}

Verdict MultipartSink::Impl::sdkCheck(const nlohmann::json& result, const char* context, int& tries, int& renewals)
{
    // Signature 4 carries this device's clock; when the store finds it skewed, the sink's own
    // requests, which carry the service's time, take over.
    if (result.value("ExceptionName", "") == "RequestTimeTooSkewed") {
        // A repeat through the SDK would carry the same clock, so the switch comes at once. The
        // tries start afresh for the other path, and RETRY sends the caller's loop round to find
        // useSdk cleared.
        disableAwsSdk();
        tries = TRIES;
        return Verdict::RETRY;
    }
    const Verdict verdict = jsonCheck(result, context, renewals);
    // With 3 tries, two retryable failures leave 2 and then 1; the third reaches 0, drops the SDK
    // and gives the signature-2 path 3 tries of its own.
    if (verdict == Verdict::RETRY && --tries <= 0) {
        disableAwsSdk();
        tries = TRIES;
    }
    return verdict;
}

// Returns DONE or RENEWED and throws for the rest, a 5xx included, so callers may treat anything
// but DONE as "go round again". Only status 200 is a success.
Verdict MultipartSink::Impl::httpCheck(const http::reply& reply, const char* context, int& renewals)
{
    if (reply.status == http::reply::ok)
        return Verdict::DONE;
    S3Error error(reply, context);
    if (isTokenRefusal(error.s3code())) {
        // Five refusals are answered with a renewal; the sixth throws without signalling the
        // upload as failed.
        if (++renewals > MAX_RENEWALS)
            QV_THROW(error);
        // When the renewal itself fails, the upload is given up and the store's refusal is thrown
        // in place of the handler's exception.
        try {
            owner.signalTokenExpired(owner);
        } catch (...) {
            owner.signalFailed(owner);
            QV_THROW(error);
        }
        return Verdict::RENEWED;
    }
    // These answers would be the same on a later resume, so the upload is signalled as failed;
    // others, such as a 503, throw without that signal.
    if (reply.status == http::reply::not_found || error.s3code() == "InvalidPart" ||
        error.s3code() == "InvalidAccessKeyId")
        owner.signalFailed(owner);
    QV_THROW(error);
}

bool MultipartSink::Impl::sendRest(http::Client& client, int& tries, const char* context, bool atOnce)
{
    try {
        client.execute();
        // True means only that a reply came; its status is still to be judged by httpCheck().
        return true;
    } catch (const http::BreakExecution&) {
        throw;
    } catch (const std::exception& e) {
        // Failures other than a dropped connection go to the caller without using up a try.
        if (!http::isSocketDisconnected(e))
            throw;
        QV_TRACE("S3 upload {} failed due {}", objectName, e.what());
        // Starting from 3, two drops ask for a repeat and the third throws.
        if (--tries <= 0)
            QV_THROW(std::runtime_error(fmt::format("{}: {}", context, e.what())));
        if (!atOnce)
            waitForNetwork();
        return false;
    }
}

// ---- Create

std::string MultipartSink::Impl::initUpload()
{
    // The backoff and the counters live outside the loop, so they hold across the change from the
    // SDK to signed requests, which can happen between two passes.
    http::BackoffDelayObject backoff;
    int tries = TRIES;
    int renewals = 0;
    while (true) {
        backoff.wait();
        if (useSdk) {
            const auto result = sdk().CreateMultipartUpload(bucket, key);
            if (sdkCheck(result, "AWS SDK Init multi-part upload", tries, renewals) != Verdict::DONE)
                continue;
            // The id is checked before it is handed out, because later queries and signed
            // resources contain it unencoded.
            const std::string id = result.value("uploadId", "");
            if (!isSafeUploadId(id))
                QV_THROW(S3Error(nlohmann::json{{"ExceptionName", "InvalidUploadId"}}, "AWS SDK Init multi-part upload"));
            return id;
        }
        http::Client client;
        client.setMaxBodyInMemory(rest::MAX_JSON_REPLY_BYTES);
        client.request.method = http::Methods::POST;
        client.request.uri = baseUrl + "?uploads";
        client.beforeTry = [&](std::uint64_t) { sign(client.request, http::Methods::POST, "?uploads"); };
        try {
            client.execute();
        } catch (const http::BreakExecution&) {
            throw;
        } catch (const std::exception& e) {
            QV_TRACE("S3 upload {} failed due {}", objectName, e.what());
            // Any failed request counts as a try and is repeated here, not just a dropped
            // connection as in sendRest().
            if (--tries <= 0)
                QV_THROW(std::runtime_error(fmt::format("Init multi-part upload: {}", e.what())));
            waitForNetwork();
            continue;
        }
        if (httpCheck(client.reply, "Init multi-part upload", renewals) != Verdict::DONE)
            continue;
        const std::string id = s3::xmlText(client.reply.content, "UploadId");
        if (!isSafeUploadId(id))
            QV_THROW(S3Error(client.reply, "Init multi-part upload"));
        return id;
    }
}

// ---- Parts

void MultipartSink::Impl::uploadNextPart()
{
    http::BackoffDelayObject backoff;
    int tries = TRIES;
    int renewals = 0;
    int mismatches = 0;
    for (bool first = true;; first = false) {
        backoff.wait();
        // The failed attempt may have reported its bytes through signalProgress() already, so the
        // repeat is announced before they are reported a second time.
        if (!first)
            owner.signalPartRetry(owner);
        // The number follows from the ETags gathered so far: with two stored, this is part 3. A
        // repeat keeps its number, since an ETag is added only on success.
        const std::uint64_t partNumber = eTags.size() + 1;
        BOOST_ASSERT_MSG(partNumber <= MAX_PARTS, "Part number out of bounds");
        svc<WatchDog>()->updateThread(fmt::format("S3 upload part {} of {}", partNumber, objectName));
        // useSdk is read on each pass, so a part that used up its SDK tries is repeated from the
        // same buffer through a signed request.
        const bool done = useSdk ? sdkPart(int(partNumber), tries, renewals, mismatches)
                                 : restPart(int(partNumber), tries, renewals, mismatches);
        if (done)
            break;
    }
    // The hash is needed until here, as each repeat checks its ETag against it. The totals are
    // updated before the signal, so its receivers see this part included.
    partMd5.reset();
    uploadedSize += partBytes;
    partBytes = 0;
    owner.signalPartUploaded(uploadedSize, eTags);
}

bool MultipartSink::Impl::sdkPart(int partNumber, int& tries, int& renewals, int& mismatches)
{
    std::exception_ptr kept;
    // Each attempt gets a new stream, which reads the buffer from offset 0 again.
    auto body = std::make_shared<PartStream>(buffer, partBytes, owner, kept);
    const auto result =
        multipart ? sdk().UploadPart(body, partBytes, bucket, key, partNumber, uploadId, partMd5->digest())
                  : sdk().PutObject(body, partBytes, bucket, key, partMd5->digest());
    // Comes before the result is judged: a failed buffer read or a throwing slot would otherwise
    // look like an SDK failure and be retried.
    if (kept)
        std::rethrow_exception(kept);
    if (sdkCheck(result, "AWS SDK Put part", tries, renewals) != Verdict::DONE)
        return false;
    const std::string eTag = result.value("ETag", "");
    // The ETag of a part or a plain upload is compared with the MD5 of the bytes sent. digest() is
    // called several times per part, so it must leave the hash usable.
    if (s3::bareETag(eTag) != partMd5->digest().toHexString()) {
        if (++mismatches > MAX_ETAG_MISMATCHES)
            QV_THROW(S3Error(nlohmann::json{{"ExceptionName", "BadDigest"}, {"ExceptionMessage", "ETag mismatch"}},
                             "AWS SDK Put part"));
        return false;
    }
    // A part's ETag is kept as the store sent it, to be returned in the completion; a single
    // upload has no completion, so its bare ETag is already the final one.
    if (multipart)
        eTags.push_back(eTag);
    else
        finalETag = s3::bareETag(eTag);
    return true;
}

bool MultipartSink::Impl::restPart(int partNumber, int& tries, int& renewals, int& mismatches)
{
    // The same text goes into the address and the signature. Signature 2 wants its sub-resources
    // in alphabetical order, so partNumber must stay ahead of uploadId.
    const std::string query = multipart ? fmt::format("?partNumber={}&uploadId={}", partNumber, uploadId) : "";
    http::Client client;
    client.setMaxBodyInMemory(rest::MAX_JSON_REPLY_BYTES);
    client.request.method = http::Methods::PUT;
    client.request.uri = baseUrl + query;
    // chunkSource must deliver exactly this many bytes; it stops at partBytes for that reason.
    client.request.insertOrUpdateHeader({http::headers::CONTENT_LENGTH, std::to_string(partBytes)});
    std::uint64_t offset = 0;
    // The client may try more than once within one execute(): each try must send the body from its
    // start, and a chunk left over from the broken try must not be reported.
    client.beforeTry = [&](std::uint64_t) {
        sign(client.request, http::Methods::PUT, query);
        offset = 0;
        lastChunk = 0;
    };
    client.chunkSource = [&](char* into, std::uint64_t count) -> std::uint64_t {
        // A chunk is reported when the next one is asked for. With chunks of 100 and 50 bytes the
        // first two calls report 0 and 100; the last 50 are reported by a further call or after
        // the request.
        owner.signalProgress(lastChunk);
        const std::size_t got = buffer.read(offset, into, std::size_t(std::min(count, partBytes - offset)));
        offset += got;
        lastChunk = got;
        return got;
    };
    // After a dropped connection the part waits for the network before its repeat, which
    // uploadNextPart() makes.
    if (!sendRest(client, tries, "Put part", false))
        return false;
    owner.signalProgress(lastChunk);
    if (httpCheck(client.reply, "Put part", renewals) != Verdict::DONE)
        return false;
    // A 200 without an ETag leaves nothing to check or to complete with, so it throws and is not
    // repeated.
    const auto values = client.reply.findHeader("ETag");
    if (values.empty())
        QV_THROW(S3Error(client.reply, "Put part. ETag not found"));
    if (s3::bareETag(values.front()) != partMd5->digest().toHexString()) {
        // Mismatches have their own count and leave the tries alone: five are repeated, the sixth
        // throws.
        if (++mismatches > MAX_ETAG_MISMATCHES)
            QV_THROW(S3Error(client.reply, "Put part. ETag mismatch"));
        return false;
    }
    if (multipart)
        eTags.push_back(values.front());
    else
        finalETag = s3::bareETag(values.front());
    return true;
}

// ---- Completion

std::string MultipartSink::Impl::expectedMultipartETag() const
{
    // A multipart ETag is a hash over the parts' binary MD5 digests in part order, followed by a
    // dash and their number, so the hex text is decoded first. Three parts give an ETag ending in
    // "-3".
    std::vector<crypto::Vstring> digests;
    digests.reserve(eTags.size());
    for (const auto& eTag : eTags)
        digests.push_back(crypto::Vstring::fromHexString(s3::bareETag(eTag)));
    return crypto::multipartETag(digests);
}

// Turns the throwing stop check into a yes or no for the adaptor's cancel callback. The exception
// is dropped here; sdkCompletion() calls the check again to let it out.
bool MultipartSink::Impl::stopRequested() const
{
    if (!stopCheck)
        return false;
    try {
        stopCheck();
        return false;
    } catch (...) {
        return true;
    }
}

void MultipartSink::Impl::finalize()
{
    // A completion needs at least one stored part; without one the upload is given up.
    if (eTags.empty()) {
        owner.signalFailed(owner);
        QV_THROW(std::runtime_error("No parts data for finalize upload"));
    }
    // Worked out from the parts before anything is sent, so a join can be recognised by HEAD even
    // when its answer never arrives.
    const std::string expected = expectedMultipartETag();
    http::BackoffDelayObject backoff;
    int tries = TRIES;
    int renewals = 0;
    for (bool first = true;; first = false) {
        backoff.wait();
        if (!first && stopCheck)
            stopCheck();
        svc<WatchDog>()->updateThread(fmt::format("S3 finalize upload of {}", objectName));
        // Remembered because sdkCheck() may clear useSdk during the call. Reading useSdk
        // afterwards would charge the SDK's last failure to the fresh tries of the signed
        // requests.
        const bool throughSdk = useSdk;
        std::string lost;
        const Completion completion =
            throughSdk ? sdkCompletion(expected, tries, renewals, lost) : restCompletion(expected, renewals, lost);
        if (completion == Completion::DONE) {
            finalETag = expected;
            return;
        }
        // The store refused the credentials and so did not take up the request; it is sent again
        // without asking for the object.
        if (completion == Completion::RENEWED)
            continue;
        // The answer is lost, or the upload is gone: the store may have joined the parts all the
        // same (a first request whose answer never came), or still be at it (a gone upload is
        // joined or aborted). Sending the completion again, or giving the upload up, waits for the
        // store's word on the object.
        const std::optional<bool> stored =
            completion == Completion::GONE ? awaitJoin(expected) : storeHolds(expected);
        if (stored.value_or(false)) {
            QV_TRACE("Multi-part upload of {} was completed: its answer was lost ({})", objectName, lost);
            finalETag = expected;
            return;
        }
        // Without the store's word, or while it may still be at work, the upload is neither given
        // up nor started over.
        if (completion == Completion::GONE) {
            // No word from the store throws JoinUnknown without signalling failure. Only a "no"
            // that lasted through all of awaitJoin()'s questions gives the upload up.
            if (!stored)
                QV_THROW(JoinUnknown(fmt::format("Finalize multi-part upload: {}; the store would not say "
                                                 "whether it holds the object",
                                                 lost)));
            owner.signalFailed(owner);
            QV_THROW(S3Error(nlohmann::json{{"ExceptionName", "NoSuchUpload"}, {"ExceptionMessage", lost}},
                             "Finalize multi-part upload"));
        }
        // SDK failures were counted in sdkCheck() already, so only signed requests are counted
        // here; the third lost one ends the loop.
        if (!throughSdk && --tries <= 0)
            QV_THROW(JoinUnknown(fmt::format("Finalize multi-part upload: {}", lost)));
    }
}

MultipartSink::Impl::Completion MultipartSink::Impl::sdkCompletion(const std::string& expected, int& tries,
                                                                   int& renewals, std::string& lost)
{
    // This local name hides the member. sdkCheck() below may destroy the object it refers to, so
    // it must not be used after that call.
    auto& adaptor = sdk();
    adaptor.cancelWhen([this] { return stopRequested(); });
    const auto result = adaptor.CompleteMultipartUpload(eTags, bucket, key, uploadId);
    const std::string name = result.value("ExceptionName", "");
    // A stop that cut the request short ends here, before its result could give the upload up.
    if (!name.empty() && stopCheck)
        stopCheck();
    lost = fmt::format("({}) {}", name, result.value("ExceptionMessage", ""));
    // Must come before sdkCheck(), which would signal the upload as failed and throw, though the
    // parts may have been joined.
    if (name == NO_SUCH_UPLOAD)
        return Completion::GONE;
    switch (sdkCheck(result, "AWS SDK Finalize multi-part upload", tries, renewals)) {
    case Verdict::DONE:
        // A clear answer with another ETag is not a lost one: it throws at once, with no HEAD and
        // no repeat.
        if (s3::bareETag(result.value("ETag", "")) != expected)
            QV_THROW(std::runtime_error("ETag mismatch"));
        return Completion::DONE;
    case Verdict::RENEWED:
        return Completion::RENEWED;
    case Verdict::RETRY:
        break;
    }
    return Completion::LOST;
}

MultipartSink::Impl::Completion MultipartSink::Impl::restCompletion(const std::string& expected, int& renewals,
                                                                    std::string& lost)
{
    const std::string query = "?uploadId=" + uploadId;
    http::Client client;
    client.setMaxBodyInMemory(rest::MAX_JSON_REPLY_BYTES);
    client.request.method = http::Methods::POST;
    client.request.uri = baseUrl + query;
    client.request.body = s3::completeMultipartUploadXml(eTags);
    client.beforeTry = [&](std::uint64_t) { sign(client.request, http::Methods::POST, query); };
    try {
        client.execute();
    } catch (const http::BreakExecution&) {
        throw;
    } catch (const std::exception& e) {
        // The request may have reached the store before the failure, so this counts as a lost
        // answer. The tries are left to finalize().
        lost = e.what();
        QV_TRACE("Finalize multi-part upload of {} failed due {}", objectName, lost);
        return Completion::LOST;
    }
    const http::reply& reply = client.reply;
    // A store that worked on it for long has sent blanks before the document, and after its 200
    // it can only tell a failure in the body.
    const bool errorBody = reply.content.find("<Error>") != std::string::npos;
    // Status 200 alone proves nothing here, so the body must also be free of an error document.
    if (reply.status == http::reply::ok && !errorBody) {
        const std::string eTag = s3::bareETag(s3::xmlText(reply.content, "ETag"));
        // A body that ends before its result document is whole says nothing of the join.
        if (eTag.empty()) {
            lost = "No ETag in the reply";
            QV_TRACE("Finalize multi-part upload of {}: {}", objectName, lost);
            return Completion::LOST;
        }
        if (eTag != expected)
            QV_THROW(std::runtime_error("ETag mismatch"));
        return Completion::DONE;
    }
    const S3Error error(reply, "Finalize multi-part upload");
    lost = error.what();
    QV_TRACE("{} {}", lost, objectName);
    // Tested ahead of httpCheck(), which would take the 404 that comes with this code as the end
    // of the upload.
    if (error.s3code() == NO_SUCH_UPLOAD)
        return Completion::GONE;
    // The code is tested as well as the status: a 200 whose body says InternalError is a lost
    // answer, although 200 is below 500.
    if (int(reply.status) >= 500 || isPassingFailure(error.s3code()))
        return Completion::LOST;
    // httpCheck() would return DONE for a 200, which the line below would turn into LOST, so an
    // error document with a lasting code is thrown here.
    if (reply.status == http::reply::ok)
        QV_THROW(error);
    // For a status other than 200 httpCheck() returns RENEWED or throws, so a lasting refusal
    // leaves through its exception.
    return httpCheck(reply, "Finalize multi-part upload", renewals) == Verdict::RENEWED ? Completion::RENEWED
                                                                                      : Completion::LOST;
}

// Gives three answers: true for the expected ETag, false for no object or one with another ETag,
// and none when the question failed, a refusal such as 403 included.
std::optional<bool> MultipartSink::Impl::storeHolds(const std::string& expected)
{
    try {
        const auto stored = headObject();
        return stored && *stored == expected;
    } catch (const http::BreakExecution&) {
        throw;
    } catch (...) {
        QV_TRACE("Stored object of {} unknown: {}", objectName, currentExceptionWhat());
        return std::nullopt;
    }
}

// Repeats the question only while the answer is a firm "no".
std::optional<bool> MultipartSink::Impl::awaitJoin(const std::string& expected)
{
    http::BackoffDelayObject backoff;
    for (int asked = 0; asked < JOIN_QUESTIONS; ++asked) {
        backoff.wait(stopCheck);
        const std::optional<bool> stored = storeHolds(expected);
        // value_or(true) makes "yes" and "unknown" both return at once; an unknown has already
        // used up headObject()'s own repeats or met a refusal.
        if (stored.value_or(true))
            return stored;
        QV_TRACE("The store holds no joined object of {} yet", objectName);
    }
    return false;
}

// ---- The stored object

std::optional<std::string> MultipartSink::storedETag()
{
    // Unlike awaitJoin(), this lets JoinUnknown and refusals through as exceptions, so an empty
    // result means the store answered 404.
    return m_impl->headObject();
}

std::optional<bool> MultipartSink::awaitJoin(const std::string& expected)
{
    return m_impl->awaitJoin(expected);
}

std::optional<std::string> MultipartSink::Impl::headObject()
{
    http::BackoffDelayObject backoff;
    // Holds the reason of the latest unanswered try for the exception at the end.
    std::string silence;
    for (int tries = 0; tries < HEAD_TRIES; ++tries) {
        backoff.wait(stopCheck);
        http::Client client;
        client.setMaxBodyInMemory(rest::MAX_JSON_REPLY_BYTES);
        client.request.method = "HEAD";
        client.request.uri = baseUrl;
        client.beforeTry = [&](std::uint64_t) { sign(client.request, "HEAD", ""); };
        try {
            client.execute();
        } catch (const http::BreakExecution&) {
            throw;
        } catch (const std::exception& e) {
            silence = e.what();
            QV_TRACE("Head object of {} failed due {}", objectName, silence);
            continue;
        }
        const http::reply& reply = client.reply;
        // A 404 is a firm answer and ends the questions at once, before any error is built from
        // the reply.
        if (reply.status == http::reply::not_found)
            return std::nullopt;
        const auto values = reply.findHeader("ETag");
        const std::string eTag = values.empty() ? std::string() : s3::bareETag(values.front());
        if (reply.status == http::reply::ok && !eTag.empty())
            return eTag;
        // A HEAD reply has no body, so an error code may be missing and the status must decide:
        // 403 throws, while 429, 503 or a 200 without an ETag is asked again.
        const S3Error error(reply, reply.status == http::reply::ok ? "Head object. ETag not found" : "Head object");
        // A refusal is an answer; a failure that may pass, or a 200 that names no object, is none.
        if (reply.status != http::reply::ok && int(reply.status) < 500 && int(reply.status) != 429 &&
            !isPassingFailure(error.s3code()))
            QV_THROW(error);
        silence = error.what();
        QV_TRACE("Head object of {}: {}", objectName, silence);
    }
    QV_THROW(JoinUnknown(fmt::format("The store would not say whether it holds {}: {}", objectName, silence)));
}

} // namespace qv::amazons3client
