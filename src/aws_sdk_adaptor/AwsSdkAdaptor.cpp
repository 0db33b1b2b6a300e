/*
 * Sends S3 uploads through libcurl and turns each outcome into a JSON object, holding either the
 * values asked for or ExceptionName, ExceptionMessage and ShouldRetry. AwsSdkAdaptor::init() must
 * run first: it opens the log and installs the factory. Each operation describes itself in a
 * CurlRequest and ends in perform(), which sets the options, runs the transfer while callbacks
 * fill a CurlReply, and then classifies the result. The two streaming PUTs pass through
 * putChecked() on the way. The log state is shared by the threads behind one mutex.
 */
#include "aws_sdk_adaptor/AwsSdkAdaptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "aws_sdk_adaptor/CurlHandles.h"
#include "core/CoreSettings.h"
#include "core/Log.h"
#include "core/Redact.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/HttpConfig.h"
#include "http/Message.h"
#include "http/TrustStore.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/HashInterface.h"

namespace qv {

// Empty until init() installs the libcurl implementation. A factory set before that is kept, and
// one still empty afterwards means that the adaptor is switched off.
AwsSdkAdaptor::Factory AwsSdkAdaptor::create;

AwsSdkAdaptor::~AwsSdkAdaptor() = default;

namespace {

// ---- The SDK log

enum class SdkLevel { OFF, ERROR, WARN, INFO, DEBUG, TRACE };

// Lives from awsInit() to awsShutdown(). While there is none, sdkLogs() answers false and sdkLog()
// drops its text, so requests can run before and after that span.
struct AwsState {
    std::ofstream log;
    SdkLevel level = SdkLevel::OFF;
};

// Guards the pointer from awsState() and what it points to. It is not recursive, so code that
// holds it must not call sdkLog() or sdkLogs().
std::mutex& awsStateMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<AwsState>& awsState()
{
    static std::unique_ptr<AwsState> state;
    return state;
}

// Upper or lower case does not matter, but the word must match in full: "warning" gives WARN,
// while "warn", like other unknown text, turns the log off.
SdkLevel sdkLevelOf(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    static const std::array<std::pair<const char*, SdkLevel>, 5> names{{{"ERROR", SdkLevel::ERROR},
                                                                         {"WARNING", SdkLevel::WARN},
                                                                         {"INFO", SdkLevel::INFO},
                                                                         {"DEBUG", SdkLevel::DEBUG},
                                                                         {"TRACE", SdkLevel::TRACE}}};
    for (const auto& [name, level] : names) {
        if (text == name)
            return level;
    }
    return SdkLevel::OFF;
}

// The levels grow more talkative with their number, so a message passes when its level is not
// above the configured one: at WARN (2), ERROR (1) passes and INFO (3) does not.
bool sdkLogs(SdkLevel level)
{
    std::lock_guard lock(awsStateMutex());
    const auto& state = awsState();
    return state && level <= state->level;
}

// The lock spans both the check and the write, so lines of parallel uploads do not mix and
// awsShutdown() cannot destroy the stream in between. The labels are indexed by the enum's value
// and must keep its order.
void sdkLog(SdkLevel level, const std::string& text)
{
    static constexpr std::array<const char*, 6> labels{"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(awsStateMutex());
    const auto& state = awsState();
    if (!state || level > state->level || !state->log)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    state->log << "[" << labels[std::size_t(level)] << "] " << stamp << " [S3 client] " << text << '\n';
    // Flushed line by line, so that a process that ends abruptly leaves its last requests in the
    // log.
    state->log.flush();
}

// ---- One request through libcurl

constexpr std::size_t MAX_REPLY_BODY = 1024 * 1024;
// Counts the header bytes of a whole request, interim replies such as "100 Continue" included,
// because headBytes is not reset between them.
constexpr std::size_t MAX_REPLY_HEAD = 64 * 1024;
constexpr const char* CONTENT_SHA256 = "x-amz-content-sha256";
// Stands in the signed header where the body's hash would be, so a stream can be sent without
// being read once beforehand to hash it. The Content-MD5 header covers its content instead.
constexpr const char* UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

// A store may take minutes to join the parts of a large object; it keeps the connection alive
// with blanks while it works, or says nothing at all. The completion is given this long without
// a byte (never less than the request time-out), and this long in all.
constexpr long COMPLETION_SILENCE_SECONDS = 300;
constexpr long COMPLETION_TOTAL_SECONDS = 1800;

// The key is held unencoded, while the query is already encoded and brings its own "?". A set
// stream decides for PUT and makes body unused; without one, body goes out as a POST. The method
// text serves the log only, so changing it alone does not change the request.
struct CurlRequest {
    const char* operation = "";
    std::string method;
    std::string bucket;
    std::string key;
    std::string query;
    std::vector<std::string> headers{};
    std::string body{};
    std::shared_ptr<std::istream> stream{};
    std::uint64_t streamLength = 0;
    // Limits of the whole request instead of the request time-out of data transfer (0: none).
    long silenceSeconds = 0;
    long totalSeconds = 0;
    // Asked about once a second while the request runs; true ends it.
    std::function<bool()> cancelled{};
};

// Filled by the callbacks during the transfer and by perform() after it. The status stays 0 when
// no reply arrived, and eTag holds the header's value, not one from a result document.
struct CurlReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string eTag;
    std::size_t headBytes = 0;
    std::string error;
    bool bodyTooLarge = false;
};

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR. The flag lets
// transportFailure() tell this limit from other write errors. A chunk that would pass the limit is
// dropped whole; a body of exactly the limit is still accepted.
std::size_t curlWriteBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& reply = *static_cast<CurlReply*>(user);
    const std::size_t bytes = size * count;
    if (reply.body.size() + bytes > MAX_REPLY_BODY) {
        reply.bodyTooLarge = true;
        return 0;
    }
    reply.body.append(data, bytes);
    return bytes;
}

// libcurl delivers one complete header line per call, line end included. The value loses its
// surrounding blanks and line end but keeps its quotes, so an ETag line ending in ' "ab"' and a
// line break yields "ab" with the quotes. A later ETag line replaces an earlier one.
std::size_t curlWriteHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& reply = *static_cast<CurlReply*>(user);
    const std::size_t bytes = size * count;
    reply.headBytes += bytes;
    if (reply.headBytes > MAX_REPLY_HEAD)
        return 0;
    const std::string_view line(data, bytes);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && http::iequals(line.substr(0, colon), "ETag")) {
        std::string value(line.substr(colon + 1));
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        reply.eTag = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
    return bytes;
}

// Only badbit counts as an error, because a short last read sets eofbit and failbit in the normal
// course. With 100 bytes left and a larger buffer, this call returns 100 and a further one returns
// 0, which libcurl takes as the end. An abort surfaces as RequestAborted, which is not retried.
std::size_t curlReadBody(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& stream = *static_cast<std::istream*>(user);
    try {
        stream.read(buffer, std::streamsize(size * count));
        if (stream.bad())
            return CURL_READFUNC_ABORT;
        return std::size_t(stream.gcount());
    } catch (...) {
        // Nothing may unwind through libcurl; the owner of the stream keeps its own cause.
        return CURL_READFUNC_ABORT;
    }
}

// An exception must not cross libcurl's C frames, so it ends here. A failed load is traced, and
// the handshake goes on with the certificates that the context holds by then.
CURLcode curlSslContext(CURL*, void* context, void*)
{
    try {
        http::initTrustStore(static_cast<SSL_CTX*>(context));
    } catch (const std::exception& e) {
        QV_TRACE("Unable load PEM: {}", e.what());
    }
    return CURLE_OK;
}

// Body data matches none of the branches, so neither object contents nor result documents are
// logged from here. The data has no terminating NUL, hence the view with an explicit size.
int curlTrace(CURL*, curl_infotype type, char* data, std::size_t size, void*)
{
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT)
        sdkLog(SdkLevel::DEBUG, "Sent: " + redact::lines(text));
    else if (type == CURLINFO_HEADER_IN)
        sdkLog(SdkLevel::DEBUG, "Received: " + redact::lines(text));
    else if (type == CURLINFO_TEXT)
        sdkLog(SdkLevel::TRACE, redact::text(text));
    return 0;
}

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which transportFailure()
// reports as RequestAborted without a retry. A question that throws counts as a yes. The function
// behind the pointer must outlive the transfer.
int curlProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
    try {
        return cancelled() ? 1 : 0;
    } catch (...) {
        // Nothing may unwind through libcurl.
        return 1;
    }
}

// Rounds milliseconds up to whole seconds and never gives 0, which libcurl would read as no limit:
// 1500 becomes 2499 / 1000 = 2, and 0 becomes 1.
long timeoutSeconds(const Setting& setting)
{
    return std::max(1L, (long(setting.getInt()) + 999) / 1000);
}

// perform() calls this first and then overrides single options for special requests, so that order
// matters. libcurl copies the strings, which lets the local ones go out of scope, but it keeps the
// bare address of reply, which must live until the transfer ends.
void setCommonOptions(CURL* handle, CurlReply& reply, const std::string& accessKeyId, const std::string& secret)
{
    // Without this, libcurl may use signals for its time-outs, which does not suit a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(handle, CURLOPT_USERNAME, accessKeyId.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, secret.c_str());
    // Region and service are spelled out because libcurl would otherwise derive them from the host
    // name, which a custom endpoint need not follow. Region "eu-west-1" gives
    // "aws:amz:eu-west-1:s3".
    const std::string sigv4 = "aws:amz:" + confS3Region.get() + ":s3";
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(confAwsSdkConnectionTimeout.getInt()));
    // The request time-out is the longest spell without progress, as the SDK's own client reads
    // it; a limit on the whole request would cut every large part on a slow line.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeoutSeconds(confAwsSdkRequestTimeout));
    // Drops the CA file and directory that libcurl was built with, which leaves it to
    // curlSslContext() to supply the trusted certificates.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, curlSslContext);
    const bool verify = http::config::verifyServer();
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    const std::string proxy = http::config::httpProxy();
    // An empty string has its own meaning here: libcurl then uses no proxy, even if the
    // environment variables name one.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curlWriteBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, curlWriteHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    if (sdkLogs(SdkLevel::DEBUG)) {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, curlTrace);
    }
}

// ---- Result documents

bool isRetryable(long status, const std::string& code)
{
    // These codes must count by themselves, because they can come with a status below 500. A 200
    // reply that carries an error document is one such case: InternalError in it is retried
    // although the status says success.
    static const std::array<const char*, 7> retryable{"InternalError", "ServiceUnavailable", "SlowDown",
                                                      "RequestTimeout", "RequestTimeTooSkewed", "Throttling",
                                                      "ThrottlingException"};
    return status >= 500 || status == 429 ||
           std::find(retryable.begin(), retryable.end(), code) != retryable.end();
}

// The presence of ExceptionName is what marks a failure, for logResult() too, so a success object
// must not use that key.
nlohmann::json failure(const std::string& name, const std::string& message, bool retry)
{
    return {{"ExceptionName", name}, {"ExceptionMessage", message}, {"ShouldRetry", retry}};
}

// Covers transfers that libcurl itself ended. Aborts from the callbacks and an oversized body are
// final; time-outs and connection trouble, and by default codes not listed here, may be retried.
// The detailed text from the error buffer is preferred to libcurl's general one.
nlohmann::json transportFailure(const CurlReply& reply)
{
    const std::string message = reply.error.empty() ? curl_easy_strerror(reply.code) : reply.error;
    switch (reply.code) {
    case CURLE_OPERATION_TIMEDOUT:
        return failure("RequestTimeout", message, true);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
        return failure("RequestAborted", message, false);
    case CURLE_WRITE_ERROR:
        if (reply.bodyTooLarge)
            return failure("InvalidResponse", "Reply body too large", false);
        return failure("NetworkConnection", message, true);
    default:
        return failure("NetworkConnection", message, true);
    }
}

// Uses the error document when there is one and makes up a code from the status when there is not:
// a bare 503 becomes InternalError and is retried, a bare 404 becomes HttpStatus404 and is not.
nlohmann::json storeFailure(const CurlReply& reply)
{
    std::string code = s3::xmlText(reply.body, "Code");
    if (code.empty())
        code = reply.status >= 500 ? "InternalError" : fmt::format("HttpStatus{}", reply.status);
    std::string message = s3::xmlText(reply.body, "Message");
    if (message.empty())
        message = fmt::format("HTTP status {}", reply.status);
    return failure(code, message, isRetryable(reply.status, code));
}

void logResult(const CurlRequest& request, const CurlReply& reply, const nlohmann::json& result,
               std::chrono::steady_clock::duration took)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    const std::string target = request.bucket + "/" + request.key + request.query;
    if (!result.contains("ExceptionName")) {
        sdkLog(SdkLevel::INFO, fmt::format("{} {} {}: HTTP {} in {} ms", request.operation, request.method, target,
                                           reply.status, ms));
        return;
    }
    const bool retry = result.value("ShouldRetry", false);
    sdkLog(retry ? SdkLevel::WARN : SdkLevel::ERROR,
           fmt::format("{} {} failed{}: ({}) {}", request.operation, target, retry ? ", may be retried" : "",
                       result.value("ExceptionName", ""), result.value("ExceptionMessage", "")));
}

std::string sha256Hex(const std::string& body)
{
    return crypto::HashInterface::hash(crypto::SHA256, crypto::Vstring(body)).toHexString();
}

// Lower-case letters, digits, dots and hyphens, 3 to 63 of them, a letter or digit at each end:
// a name that is safe as a host label and as a path segment.
bool isBucketName(const std::string& bucket)
{
    const auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (bucket.size() < 3 || bucket.size() > 63 || !edge(bucket.front()) || !edge(bucket.back()))
        return false;
    return std::all_of(bucket.begin(), bucket.end(), [&](char c) { return edge(c) || c == '.' || c == '-'; });
}

} // namespace

// ---- Process-wide set-up

void awsInit()
{
    // Held for the whole set-up, so a second caller waits and then finds the state in place.
    std::lock_guard lock(awsStateMutex());
    auto& state = awsState();
    if (state)
        return;
    curl::globalInit();
    auto fresh = std::make_unique<AwsState>();
    const auto& settings = *svc<SettingsManager>();
    const auto file = settings.getLogDir(true) / (settings.getApplicationName() + ".s3.log");
    // Made private before the stream opens it: the requests it records name the device's files.
    if (const util::FileDescriptor made(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        made)
        ::fchmod(made.get(), 0600);
    // Opening a file that exists keeps its mode, and trunc starts the log anew on each set-up. If
    // opening fails, the state is installed all the same: sdkLog() tests the stream and drops its
    // lines, and uploads are unaffected.
    fresh->log.open(file.string(), std::ios::out | std::ios::trunc);
    if (!fresh->log)
        QV_WARNING("Unable open AWS SDK log file {}", file.string());
    fresh->level = sdkLevelOf(confAwsSdkLogLevel.get());
    state = std::move(fresh);
}

void awsShutdown()
{
    std::lock_guard lock(awsStateMutex());
    // libcurl itself stays: uploads on worker threads may still be inside a request while the
    // process ends, and the process ends right after.
    awsState().reset();
}

// The decision is made once per process: callers arriving meanwhile wait for it, and a later
// change of confUseAwsSdk has no effect. If the set-up throws, the next call tries again. The
// factory is assigned last, so it is not there before libcurl and the log are ready.
bool AwsSdkAdaptor::init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!confUseAwsSdk.getBool() || create)
            return;
        awsInit();
        applicationShutdown.connect(SHUTDOWN_GROUP_DEFAULT, [](bool) { awsShutdown(); }, boost::signals2::at_back);
        create = &AwsSdkAdaptorImpl::create;
    });
    return bool(create);
}

// ---- The adaptor

struct AwsSdkAdaptorImpl::Impl {
    Impl(const std::string& id, const std::string& secret, const std::string& token)
        : accessKeyId(id), secretAccessKey(secret), sessionToken(token)
    {
    }

    nlohmann::json perform(CurlRequest& request, const std::function<nlohmann::json(const CurlReply&)>& success);
    // A PUT of one stream (a part or a whole object) with its MD5, which the store checks; the
    // payload itself stays unsigned. The answer must carry the stored ETag.
    nlohmann::json putChecked(CurlRequest& request, std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                              const crypto::Vstring& md5);

    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    // Copied into the request by CompleteMultipartUpload() alone; parts and whole objects run
    // without asking it.
    std::function<bool()> cancelled;
};

// Runs the request on the calling thread and blocks until it ends. The success function is called
// only for a finished transfer with status 200 and no error document, and it may still return a
// failure if the reply lacks what it needs. The request must stay alive and unchanged meanwhile,
// since libcurl reads its body, stream and cancel function in place.
nlohmann::json AwsSdkAdaptorImpl::Impl::perform(CurlRequest& request,
                                                const std::function<nlohmann::json(const CurlReply&)>& success)
{
    // Checked before a handle is taken; objectUrl() would throw for the same name, whereas this
    // path returns an ordinary failure.
    if (!isBucketName(request.bucket))
        return failure("InvalidBucketName", "The bucket name is not valid", false);
    const curl::Handle handle = curl::takeHandle();
    CURL* curl = handle.get();
    CurlReply reply;
    // Zeroed so that it reads as an empty string if libcurl writes nothing, in which case
    // transportFailure() falls back to the general text.
    std::array<char, CURL_ERROR_SIZE> errorText{};
    setCommonOptions(curl, reply, accessKeyId, secretAccessKey);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText.data());
    const std::string url = s3::objectUrl(request.bucket, s3::uriEncode(request.key, true)) + request.query;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Temporary credentials are valid only together with their token, and as a header added before
    // the transfer it becomes part of what libcurl signs.
    if (!sessionToken.empty())
        request.headers.push_back("x-amz-security-token: " + sessionToken);
    SlistPtr headers(nullptr, curl_slist_free_all);
    for (const auto& line : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            QV_THROW(std::bad_alloc());
        // The append usually returns the same head pointer that is already owned. Without the
        // release, reset() would free the list that was just extended. On a failed append the old
        // list is still owned and is freed as the exception leaves.
        headers.release();
        headers.reset(grown);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Replaces the value from setCommonOptions() with the larger of the two: a silence of 300 s
    // wins over a request time-out of 30 s, but a time-out of 600 s stays.
    if (request.silenceSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         std::max(request.silenceSeconds, timeoutSeconds(confAwsSdkRequestTimeout)));
    if (request.totalSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.totalSeconds);
    if (request.cancelled) {
        // libcurl skips the progress callback unless this is switched to 0.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, curlProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.cancelled);
    }
    if (request.stream) {
        // Makes the request a PUT. The size given next becomes its Content-Length; without it
        // libcurl could not announce the length beforehand.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.streamLength));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, curlReadBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, request.stream.get());
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The explicit size keeps libcurl from measuring the text up to its first NUL and lets an
        // empty body go out as a POST of length 0. The body is not copied, so it has to outlive
        // the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    svc<WatchDog>()->updateThread(fmt::format("Before AWS SDK {}", request.operation));
    const auto started = std::chrono::steady_clock::now();
    reply.code = curl_easy_perform(curl);
    const auto took = std::chrono::steady_clock::now() - started;
    svc<WatchDog>()->updateThread(fmt::format("After AWS SDK {}", request.operation));
    reply.error = errorText.data();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The transport result comes first, because a status of 200 may have arrived before the body
    // broke off. The store can also report an error inside a 200 reply when it completes an
    // upload, so the body is searched before success is believed.
    nlohmann::json result;
    if (reply.code != CURLE_OK)
        result = transportFailure(reply);
    else if (reply.status != 200 || reply.body.find("<Error>") != std::string::npos)
        result = storeFailure(reply);
    else
        result = success(reply);
    logResult(request, reply, result, took);
    return result;
}

// Takes over the stream and replaces the request's headers; perform() adds the session token
// afterwards. The length must match what the stream will deliver. The digest is passed as raw
// bytes, since Content-MD5 carries their base64 form: 16 bytes become 24 characters.
nlohmann::json AwsSdkAdaptorImpl::Impl::putChecked(CurlRequest& request, std::shared_ptr<std::istream> body,
                                                   std::uint64_t contentLength, const crypto::Vstring& md5)
{
    request.headers = {"Content-MD5: " + crypto::base64(md5), "Content-Type: application/octet-stream",
                       fmt::format("{}: {}", CONTENT_SHA256, UNSIGNED_PAYLOAD)};
    request.stream = std::move(body);
    request.streamLength = contentLength;
    return perform(request, [](const CurlReply& reply) -> nlohmann::json {
        if (reply.eTag.empty())
            return failure("InvalidResponse", "No ETag in the reply", false);
        return {{"ETag", reply.eTag}};
    });
}

std::shared_ptr<AwsSdkAdaptor> AwsSdkAdaptorImpl::create(const std::string& accessKeyId,
                                                          const std::string& secretAccessKey,
                                                          const std::string& sessionToken)
{
    return std::make_shared<AwsSdkAdaptorImpl>(accessKeyId, secretAccessKey, sessionToken);
}

AwsSdkAdaptorImpl::AwsSdkAdaptorImpl(const std::string& accessKeyId, const std::string& secretAccessKey,
                                     const std::string& sessionToken)
    : m_impl(accessKeyId, secretAccessKey, sessionToken)
{
}

AwsSdkAdaptorImpl::~AwsSdkAdaptorImpl() = default;

// Affects completions started afterwards, as each takes its own copy. The function is called on
// the thread that runs the request, and an empty one switches the question off.
void AwsSdkAdaptorImpl::cancelWhen(std::function<bool()> cancelled)
{
    m_impl->cancelled = std::move(cancelled);
}

// Opens a multipart upload with an empty body, hence the hash of an empty string. The returned
// uploadId ties the following parts and the completion together, so a reply without one is a
// failure.
nlohmann::json AwsSdkAdaptorImpl::CreateMultipartUpload(const std::string& bucket, const std::string& key)
{
    // libcurl signs the query as it is written, so it is written in canonical form.
    CurlRequest request{.operation = "CreateMultipartUpload", .method = "POST", .bucket = bucket, .key = key,
                        .query = "?uploads="};
    request.headers = {"Content-Type: application/octet-stream", fmt::format("{}: {}", CONTENT_SHA256, sha256Hex(""))};
    return m_impl->perform(request, [](const CurlReply& reply) -> nlohmann::json {
        const std::string uploadId = s3::xmlText(reply.body, "UploadId");
        if (uploadId.empty())
            return failure("InvalidResponse", "No UploadId in the reply", false);
        return {{"uploadId", uploadId}};
    });
}

// Part numbers start at 1. The caller has to keep the ETag of each part in number order, because
// the completion derives the numbers from the positions. The query names partNumber before
// uploadId, the sorted order that the signature expects.
nlohmann::json AwsSdkAdaptorImpl::UploadPart(std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                                             const std::string& bucket, const std::string& key, int partNumber,
                                             const std::string& uploadId, const crypto::Vstring& md5)
{
    CurlRequest request{.operation = "UploadPart", .method = "PUT", .bucket = bucket, .key = key,
                        .query = fmt::format("?partNumber={}&uploadId={}", partNumber, s3::uriEncode(uploadId))};
    return m_impl->putChecked(request, std::move(body), contentLength, md5);
}

nlohmann::json AwsSdkAdaptorImpl::PutObject(std::shared_ptr<std::istream> body, std::uint64_t contentLength,
                                            const std::string& bucket, const std::string& key,
                                            const crypto::Vstring& md5)
{
    CurlRequest request{.operation = "PutObject", .method = "PUT", .bucket = bucket, .key = key};
    return m_impl->putChecked(request, std::move(body), contentLength, md5);
}

nlohmann::json AwsSdkAdaptorImpl::CompleteMultipartUpload(const std::vector<std::string>& eTags,
                                                          const std::string& bucket, const std::string& key,
                                                          const std::string& uploadId)
{
    CurlRequest request{.operation = "CompleteMultipartUpload", .method = "POST", .bucket = bucket, .key = key,
                        .query = fmt::format("?uploadId={}", s3::uriEncode(uploadId)),
                        .silenceSeconds = COMPLETION_SILENCE_SECONDS, .totalSeconds = COMPLETION_TOTAL_SECONDS,
                        .cancelled = m_impl->cancelled};
    // Set before the headers, whose hash must be taken over exactly these bytes.
    request.body = s3::completeMultipartUploadXml(eTags);
    request.headers = {"Content-Type: application/xml",
                       fmt::format("{}: {}", CONTENT_SHA256, sha256Hex(request.body))};
    return m_impl->perform(request, [](const CurlReply& reply) -> nlohmann::json {
        // The store may have joined the parts before its body ended short of the document: the
        // answer is lost, not a refusal.
        const std::string eTag = s3::xmlText(reply.body, "ETag");
        // Quotes alone, plain or as entities, count as no ETag. The value is returned as the
        // document wrote it, so a caller comparing it needs bareETag().
        if (s3::bareETag(eTag).empty())
            return failure("IncompleteResponse", "No result document with an ETag in the 200 reply", true);
        return {{"ETag", eTag}};
    });
}

// ---- Pieces of the S3 protocol

namespace s3 {

// An endpoint that names a scheme keeps it and gets the bucket as the first path segment. A bare
// host name gets https and the bucket as a label in front of it. Trailing slashes are removed
// first, so that no empty segment ends up in the signed path.
std::string objectUrl(const std::string& bucket, const std::string& encodedKey)
{
    if (!isBucketName(bucket))
        QV_THROW(std::invalid_argument("Invalid bucket name"));
    std::string endpoint = confS3Endpoint.get();
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
    if (endpoint.find("://") != std::string::npos)
        return endpoint + "/" + bucket + "/" + encodedKey;
    return "https://" + bucket + "." + endpoint + "/" + encodedKey;
}

// Gives scheme, host and port without a path or bucket. The search for the path starts three
// characters after the scheme's colon, or the slashes of "://" would be taken for it: with https
// the colon is at 5 and the search starts at 8. Without a path the whole text is returned.
std::string endpointOrigin()
{
    const std::string endpoint = confS3Endpoint.get();
    const auto scheme = endpoint.find("://");
    if (scheme == std::string::npos)
        return "https://" + endpoint.substr(0, endpoint.find('/'));
    return endpoint.substr(0, endpoint.find('/', scheme + 3));
}

// An object key keeps its slashes as path separators. Query values such as an upload ID use the
// stricter form, in which a slash is encoded too.
std::string uriEncode(std::string_view text, bool keepSlash)
{
    return http::urlEncode(text, keepSlash ? "-_.~/" : "-_.~");
}

// The position decides the part number, so eTags[0] is part 1 and eTags[1] part 2. A missing or
// swapped entry would name the wrong parts to the store.
std::string completeMultipartUploadXml(const std::vector<std::string>& eTags)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < eTags.size(); ++i) {
        std::string eTag;
        // Quotes stay as the store returned them; markup characters cannot.
        for (const char c : eTags[i]) {
            if (c == '<')
                eTag += "&lt;";
            else if (c == '>')
                eTag += "&gt;";
            else if (c == '&')
                eTag += "&amp;";
            else
                eTag += c;
        }
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, eTag);
    }
    return xml + "</CompleteMultipartUpload>";
}

// A plain text search, not a parser: it takes the last opening and the last closing tag, does not
// match a tag with attributes, and leaves entities as they are. For "<ETag>x</ETag>" the tags are
// at 0 and 7, and 7 - 0 - 6 leaves one character. A missing tag and an empty element both give an
// empty string.
std::string xmlText(std::string_view body, std::string_view tag)
{
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto start = body.rfind(open);
    const auto end = body.rfind(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start + open.size())
        return {};
    return std::string(body.substr(start + open.size(), end - start - open.size()));
}

// Brings ETags from headers and result documents to one form for comparison: no quotes, lower
// case, no blanks at the ends. Both "AB" in quotes and &quot;AB&quot; become ab.
std::string bareETag(std::string_view eTag)
{
    static constexpr std::string_view QUOTE_ENTITY = "&quot;";
    std::string bare;
    for (std::size_t i = 0; i < eTag.size(); ++i) {
        // A result document may write the quotes as entities.
        if (eTag.substr(i, QUOTE_ENTITY.size()) == QUOTE_ENTITY) {
            // Adds 5 of the entity's 6 characters; the loop's own increment adds the last.
            i += QUOTE_ENTITY.size() - 1;
            continue;
        }
        if (eTag[i] != '"')
            bare += char(std::tolower(static_cast<unsigned char>(eTag[i])));
    }
    // Trimmed after the quotes are gone, so blanks just inside them go as well. Text of nothing
    // but quotes and blanks ends up empty.
    const auto first = bare.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return bare.substr(first, bare.find_last_not_of(" \t") - first + 1);
}

} // namespace s3
} // namespace qv
