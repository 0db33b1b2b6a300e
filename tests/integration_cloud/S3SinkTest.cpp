/*
 * Drives the upload sink against an emulated object store over two request paths: the AWS SDK
 * adaptor with signature 4, and requests with signature 2. A test first makes a SinkPath, which
 * picks the path and clears old faults, then a SinkUpload, which announces a file to the service
 * and keeps its credentials. A multi-part sink goes through init or reInit, writes and close,
 * while a single-part one needs no init. Faults planted in the emulator stand for failures of the
 * store, and results are judged by ETag, request log and content read back after a commit.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "aws_sdk_adaptor/AwsSdkAdaptor.h"
#include "core/AmazonS3Client.h"
#include "core/Log.h"
#include "core/Signals.h"
#include "core/QvRestClientAccount.h"
#include "http/Backoff.h"
#include "http/Client.h"
#include "integration_cloud/CloudSupport.h"
#include "utils/HashInterface.h"
#include "utils/IostreamsFilterCrypto.h"

using namespace qv;
using namespace qv::test;
using amazons3client::MultipartSink;
using amazons3client::S3Error;
namespace bdata = boost::unit_test::data;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr const char* SINK_BUCKET = "qv-emulator-objects";

// Where one upload goes and the temporary credentials that sign it, as read from the service's
// location string.
struct SinkTarget {
    std::string bucket;
    std::string key;
    std::string accessKeyId;
    std::string secret;
    std::string token;
};

// Splits a location at each |. Field 0 must be MULTI_PART; fields 2 to 5 are bucket, key, access
// key id and secret, and field 6 is the token in base64. Field 1 is not read. Fewer than seven
// fields end the test before an index goes out of range.
SinkTarget parseSinkTarget(const std::string& location)
{
    std::vector<std::string> fields;
    boost::split(fields, location, [](char c) { return c == '|'; });
    BOOST_REQUIRE(fields.size() >= 7u);
    BOOST_REQUIRE(fields[0] == "MULTI_PART");
    return {fields[2], fields[3], fields[4], fields[5], crypto::unbase64(fields[6]).toString()};
}

// Repeatable bytes: the same size and seed give the same data. The generator fills eight bytes at
// a time and up to seven at the end stay zero, so with MIB + 1 the last byte is 0.
std::string sinkBytes(std::uint64_t size, std::uint32_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

std::string md5Hex(std::string_view data)
{
    crypto::HashInterface md5(crypto::MD5);
    md5.update(data.data(), data.size());
    return md5.digest().toHexString();
}

// Works out the expected ETag of a multi-part object from the plain data: one MD5 per part, then
// the combination of them. 25 MiB in parts of 10 MiB gives digests over 10, 10 and 5 MiB and an
// ETag ending in -3.
std::string partsETag(const std::string& data, std::uint64_t partSize)
{
    std::vector<crypto::Vstring> digests;
    for (std::uint64_t at = 0; at < data.size(); at += partSize) {
        crypto::HashInterface md5(crypto::MD5);
        md5.update(data.data() + at, std::min<std::uint64_t>(partSize, data.size() - at));
        digests.push_back(md5.digest().clone());
    }
    return crypto::multipartETag(digests);
}

// The suite's object-storage settings, and the path (the SDK adaptor or signature 2) a test asks for.
class SinkPath {
public:
    explicit SinkPath(bool sdk)
    {
        // Runs once per process, at the first SinkPath; later ones reuse the result. The settings
        // come before AwsSdkAdaptor::init, which is called last.
        static const bool configured = [] {
            setSetting("S3Endpoint", emulator().baseUrl());
            setSetting("LogDir", (scratchDir() / "log").string());
            setSetting("AwsSdkLogLevel", "TRACE");
            setSetting("UseAwsSdk", "true");
            MultipartSink::setAwsSdkPauseLength(std::chrono::seconds(2));
            // Repeats follow at once: the tests count them, they need not wait for them.
            http::BackoffDelayObject::setSleeper([](std::int64_t) {});
            return AwsSdkAdaptor::init();
        }();
        BOOST_REQUIRE(configured);
        // Static, so it keeps the real factory as it was at the first construction. Each later
        // SinkPath can then restore it after a test that put in an empty one.
        static const AwsSdkAdaptor::Factory factory = AwsSdkAdaptor::create;
        // With an empty factory a sink does not use the SDK and signs with signature 2.
        AwsSdkAdaptor::create = sdk ? factory : AwsSdkAdaptor::Factory();
        // Two separate fault lists: one in the emulated store, one for HTTP replies in general.
        // Both are emptied, as an earlier test may leave faults unused.
        emulator().control("DELETE", "/objectstore/faults");
        emulator().control("DELETE", "/faults");
    }
    // The pause is shared by the whole process, so a test that set it off must not hand it to the
    // next.
    ~SinkPath() { waitForSdkPauseEnd(); }

    // Polls for at most 200 times 50 ms, about 10 seconds, well above the 2 second pause set
    // above, and returns even if the pause still holds.
    static void waitForSdkPauseEnd()
    {
        for (int i = 0; i < 200 && MultipartSink::isAwsSdkPaused(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

// One announced file with fresh upload credentials.
struct SinkUpload {
    // Announces the file so that the service hands out a place and credentials. The folder must
    // exist first, because its id and path go into the object; along.back() is the last entry on
    // the way to /sink, the folder itself.
    explicit SinkUpload(const std::string& name, std::uint64_t size)
    {
        makeTree("/sink");
        const auto along = rest::getFileMetadata("/sink");
        BOOST_REQUIRE(!along.empty());
        object.setType(QFSObject::FILE);
        object.setState(QFSObject::SUPER_COMPLETE);
        object.setParentId(along.back().getId());
        object.setTrunkPath(along.back().getTrunkPathBased(name));
        object.setLocalPath("/home/u/" + name);
        object.setSize(size);
        rest::CreateInfo info(object);
        info.encryptedSize = size;
        info.tokenMethod = rest::TokenNone;
        info.cryptoMethod = rest::CryptoNone;
        const auto response = rest::postFile(info);
        BOOST_REQUIRE(response.contentLocation);
        // The id from the service is needed later: renew and committedContent pass this object to
        // it.
        object.setId(response.objectId);
        target = parseSinkTarget(*response.contentLocation);
    }

    // Makes a sink with the credentials held at this moment. It is not opened: the caller connects
    // its slots and then calls init, reInit or multipart(false).
    std::unique_ptr<MultipartSink> sink(std::uint64_t totalSize, std::uint64_t partSize = 10 * MIB) const
    {
        auto made = std::make_unique<MultipartSink>(target.bucket, target.key, target.accessKeyId, target.secret,
                                                    totalSize, object);
        made->chunkSize(partSize).amazonSecureToken(target.token);
        return made;
    }

    // Renews the credentials through the service, as the uploader's slot does.
    void renew(MultipartSink& sink)
    {
        // All three parts of the credentials are replaced together, since a new token does not
        // match an old secret. Bucket and key of the sink stay as they were.
        target = parseSinkTarget(rest::getMultipartToken(object));
        sink.amazonAccessKey(target.accessKeyId).amazonSecretAccessKey(target.secret).amazonSecureToken(target.token);
        ++renewals;
    }

    // Commits the object and reads it back through its download address.
    std::string committedContent(const std::string& eTag, std::uint64_t size)
    {
        // The commit comes first, as the download address is asked for the finished file. The ETag
        // passed here has to be that of the closed sink.
        rest::CommitCreateInfo commit(object);
        commit.size = size;
        commit.eTag = eTag;
        const auto committed = rest::putFile(commit);
        BOOST_REQUIRE(!committed.uploadBroken);
        const auto info = rest::getFileDownloadInfo(object);
        const auto file = scratchDir() / "tmp" / ("download-" + std::to_string(object.getId()));
        http::Client::getFile(file.string(), info.url, {});
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QFSObject object;
    SinkTarget target;
    int renewals = 0;
};

// The default write size does not divide the part sizes used here, so writes cross part borders:
// with 10 MiB parts the eleventh write begins in part 1 and ends in part 2.
void writeAll(MultipartSink& sink, const std::string& data, std::size_t writeSize = 1'000'003)
{
    for (std::size_t at = 0; at < data.size(); at += writeSize)
        sink.write(data.data() + at, std::streamsize(std::min(writeSize, data.size() - at)));
}

// The object-storage requests since `seq`, as (method, path with query, auth kind).
std::vector<std::string> storageCalls(std::int64_t since)
{
    std::vector<std::string> calls;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path");
        // rfind with start 0 tests for a prefix, which keeps the service's own requests out.
        if (path.rfind(std::string("/") + SINK_BUCKET, 0) == 0)
            calls.push_back(fmt::format("{} {} {}", call.at("method").get<std::string>(), path,
                                        call.at("auth").get<std::string>()));
    }
    return calls;
}

std::size_t countWith(const std::vector<std::string>& calls, const std::string& text)
{
    return std::size_t(std::count_if(calls.begin(), calls.end(),
                                     [&](const std::string& call) { return call.find(text) != std::string::npos; }));
}

// The .ucache files in the temporary folder are where sinks buffer large parts; an empty list
// after close shows that the buffer was removed.
std::vector<std::filesystem::path> partBufferFiles()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator((scratchDir() / "tmp").string())) {
        if (entry.path().extension() == ".ucache")
            files.push_back(entry.path());
    }
    return files;
}

const std::vector<bool> BOTH_PATHS{true, false};

} // namespace

BOOST_AUTO_TEST_SUITE(s3_sink)

BOOST_DATA_TEST_CASE(stream_goes_up_in_ten_mib_parts, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(25 * MIB, 1);
    SinkUpload upload(fmt::format("big-{}.bin", sdk), data.size());
    const auto since = emulator().lastSeq();
    auto sink = upload.sink(data.size());
    BOOST_TEST(sink->usesAwsSdk() == sdk);
    std::vector<std::uint64_t> uploaded;
    std::uint64_t progress = 0;
    // This signal reports the total stored so far, not the size of one part, whereas
    // signalProgress reports increments, which therefore have to be added up.
    sink->signalPartUploaded.connect([&](std::uint64_t size, const std::vector<std::string>&) { uploaded.push_back(size); });
    sink->signalProgress.connect([&](std::uint64_t bytes) { progress += bytes; });
    BOOST_TEST(!sink->init().empty());
    BOOST_TEST(sink->is_open());
    writeAll(*sink, data);
    // The last full-size part waits for close.
    BOOST_TEST(uploaded == (std::vector<std::uint64_t>{10 * MIB, 20 * MIB}));
    sink->close();
    BOOST_TEST(!sink->is_open());
    BOOST_TEST(uploaded.back() == data.size());
    BOOST_TEST(progress == data.size());
    BOOST_TEST(sink->getETagMd5() == partsETag(data, 10 * MIB));
    BOOST_TEST(boost::algorithm::ends_with(sink->getETagMd5(), "-3"));
    const auto calls = storageCalls(since);
    BOOST_TEST(countWith(calls, "partNumber=") == 3u);
    // Every request of the upload carries the same kind of signature, so neither path falls back
    // on the other unnoticed.
    BOOST_TEST(countWith(calls, sdk ? " aws4" : " aws2") == calls.size());
    BOOST_TEST(partBufferFiles().empty());
    BOOST_TEST((upload.committedContent(sink->getETagMd5(), data.size()) == data));
}

BOOST_DATA_TEST_CASE(resumed_upload_sends_only_missing_parts, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(25 * MIB, 2);
    SinkUpload upload(fmt::format("resume-{}.bin", sdk), data.size());
    std::string uploadId;
    std::uint64_t uploadedSize = 0;
    std::vector<std::string> eTags;
    {
        auto first = upload.sink(data.size());
        uploadId = first->init();
        // The slot keeps the stored size and the ETags. Together with the upload id they are what
        // reInit needs to go on with the upload in another sink.
        first->signalPartUploaded.connect([&](std::uint64_t size, const std::vector<std::string>& stored) {
            uploadedSize = size;
            eTags = stored;
        });
        // Two parts are stored when the first byte of the third arrives; then the attempt ends.
        writeAll(*first, data.substr(0, 20 * MIB + 1));
    }
    BOOST_REQUIRE(eTags.size() == 2u);
    BOOST_TEST(partBufferFiles().empty());

    // The unfinished upload is what ListMultipartUploads shows.
    http::Client lister;
    lister.request.method = "GET";
    lister.request.uri = emulator().baseUrl() + "/" + upload.target.bucket + "?uploads";
    amazons3client::signRequest(lister.request, "GET", "/" + upload.target.bucket + "?uploads",
                                upload.target.accessKeyId, upload.target.secret, upload.target.token);
    lister.execute();
    BOOST_TEST(lister.reply.content.find("<UploadId>" + uploadId + "</UploadId>") != std::string::npos);

    const auto since = emulator().lastSeq();
    auto second = upload.sink(data.size());
    second->reInit(uploadId, uploadedSize, eTags);
    BOOST_TEST(second->is_open());
    // The whole stream is written again from byte 0. The sink passes over the 20 MiB that are
    // stored and sends the last 5 MiB as part 3.
    writeAll(*second, data, 777'777);
    second->close();
    const auto calls = storageCalls(since);
    BOOST_TEST(countWith(calls, "partNumber=3") == 1u);
    BOOST_TEST(countWith(calls, "partNumber=") == 1u);
    BOOST_TEST(second->getETagMd5() == partsETag(data, 10 * MIB));
    BOOST_TEST((upload.committedContent(second->getETagMd5(), data.size()) == data));
}

BOOST_DATA_TEST_CASE(expired_credentials_are_renewed_and_the_upload_goes_on, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(12 * MIB, 3);
    SinkUpload upload(fmt::format("expired-{}.bin", sdk), data.size());
    auto sink = upload.sink(data.size());
    // The slot runs between two tries and has to put new credentials into the sink before it
    // returns.
    sink->signalTokenExpired.connect([&](MultipartSink& s) { upload.renew(s); });
    std::vector<std::string> logged;
    const auto logging = logs::addDefaultLog.connect([&](const LogEntry& entry) { logged.push_back(entry.message()); });
    sink->init();
    // Planted after init, and limited to part requests, so creating the upload is not affected. It
    // strikes once, hence the single renewal.
    emulator().control("POST", "/objectstore/faults", {{"code", "ExpiredToken"}, {"operation", "part"}});
    writeAll(*sink, data);
    sink->close();
    logging.disconnect();
    BOOST_TEST(upload.renewals == 1);
    BOOST_TEST(sink->getETagMd5() == partsETag(data, 10 * MIB));
    for (const auto& line : logged) {
        BOOST_TEST(line.find(upload.target.secret) == std::string::npos);
        BOOST_TEST(line.find(upload.target.token) == std::string::npos);
    }
    BOOST_TEST((upload.committedContent(sink->getETagMd5(), data.size()) == data));
}

BOOST_DATA_TEST_CASE(endless_expiry_ends_the_upload, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    SinkUpload upload(fmt::format("endless-{}.bin", sdk), 100);
    auto sink = upload.sink(100);
    int renewals = 0;
    // Counts but renews nothing. The fault would answer 50 times, so the end comes from the sink,
    // which gives up with the store's error after five calls of this slot.
    sink->signalTokenExpired.connect([&](MultipartSink&) { ++renewals; });
    emulator().control("POST", "/objectstore/faults", {{"code", "ExpiredToken"}, {"count", 50}});
    BOOST_CHECK_EXCEPTION(sink->init(), S3Error, [](const S3Error& e) { return e.s3code() == "ExpiredToken"; });
    BOOST_TEST(renewals == 5);
}

BOOST_DATA_TEST_CASE(wrong_signature_is_refused, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    SinkUpload upload(fmt::format("forged-{}.bin", sdk), 100);
    // Built by hand, since upload.sink would pass the right secret.
    MultipartSink sink(upload.target.bucket, upload.target.key, upload.target.accessKeyId, "not the secret", 100,
                       upload.object);
    sink.amazonSecureToken(upload.target.token);
    int failed = 0;
    sink.signalFailed.connect([&](MultipartSink&) { ++failed; });
    BOOST_CHECK_EXCEPTION(sink.init(), S3Error,
                          [](const S3Error& e) { return e.s3code() == "SignatureDoesNotMatch"; });
    // Signature 4 refusals come back as an SDK error that cannot be resumed from.
    BOOST_TEST(failed == (sdk ? 1 : 0));
}

BOOST_DATA_TEST_CASE(part_with_a_foreign_etag_is_sent_again, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(6 * MIB, 4);
    SinkUpload upload(fmt::format("etag-{}.bin", sdk), data.size());
    auto sink = upload.sink(data.size(), 5 * MIB);
    int retries = 0;
    sink->signalPartRetry.connect([&](MultipartSink&) { ++retries; });
    sink->init();
    // The emulator answers one part with 200 and a made-up ETag. The sink compares the answer with
    // the MD5 of what it sent, so the part does not count as stored and goes up again.
    emulator().control("POST", "/faults",
                       {{"method", "PUT"},
                        {"pathRegex", std::string("^/") + SINK_BUCKET + "/"},
                        {"status", 200},
                        {"body", ""},
                        {"headers", {{"ETag", "\"00000000000000000000000000000000\""}}}});
    writeAll(*sink, data);
    sink->close();
    BOOST_TEST(retries == 1);
    BOOST_TEST(sink->getETagMd5() == partsETag(data, 5 * MIB));
}

BOOST_AUTO_TEST_CASE(dropped_connection_is_tried_again)
{
    SinkPath path(false);
    const std::string data = sinkBytes(6 * MIB, 5);
    SinkUpload upload("dropped.bin", data.size());
    auto sink = upload.sink(data.size(), 5 * MIB);
    int retries = 0;
    sink->signalPartRetry.connect([&](MultipartSink&) { ++retries; });
    sink->init();
    // The connection ends without any reply, so there is no status to judge; the part is still
    // sent a second time.
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", std::string("^/") + SINK_BUCKET + "/"}, {"drop", true}});
    writeAll(*sink, data);
    sink->close();
    BOOST_TEST(retries == 1);
    BOOST_TEST(sink->getETagMd5() == partsETag(data, 5 * MIB));
}

BOOST_AUTO_TEST_CASE(sdk_failures_move_the_process_to_signature_2_for_a_while)
{
    SinkPath path(true);
    const std::string data = sinkBytes(6 * MIB, 6);
    SinkUpload upload("fallback.bin", data.size());
    auto sink = upload.sink(data.size(), 5 * MIB);
    BOOST_REQUIRE(sink->usesAwsSdk());
    const auto since = emulator().lastSeq();
    // Three failures in a row on creating the upload are enough: init then goes on with signature
    // 2 in the same call and starts the pause for the whole process.
    emulator().control("POST", "/objectstore/faults", {{"code", "InternalError"}, {"operation", "create"}, {"count", 3}});
    sink->init();
    BOOST_TEST(!sink->usesAwsSdk());
    BOOST_TEST(MultipartSink::isAwsSdkPaused());
    BOOST_TEST(!upload.sink(data.size())->usesAwsSdk());
    writeAll(*sink, data);
    sink->close();
    const auto calls = storageCalls(since);
    BOOST_TEST(countWith(calls, "?uploads= aws4") == 3u);
    BOOST_TEST(countWith(calls, "partNumber=2") == 1u);
    // Apart from the three refused creations, each request has the older signature, including the
    // creation that worked.
    BOOST_TEST(countWith(calls, " aws2") == calls.size() - 3);
    BOOST_TEST(sink->getETagMd5() == partsETag(data, 5 * MIB));
    SinkPath::waitForSdkPauseEnd();
    BOOST_TEST(!MultipartSink::isAwsSdkPaused());
    BOOST_TEST(upload.sink(data.size())->usesAwsSdk());
}

BOOST_AUTO_TEST_CASE(sdk_errors_that_cannot_be_retried_are_reported_as_documents)
{
    SinkPath path(true);
    SinkUpload upload("invalid-part.bin", 100);
    // Calls the adaptor without a sink, to see its raw answer: failures come back as JSON fields
    // and not as exceptions.
    const auto adaptor =
        AwsSdkAdaptor::create(upload.target.accessKeyId, upload.target.secret, upload.target.token);
    const auto created = adaptor->CreateMultipartUpload(upload.target.bucket, upload.target.key);
    BOOST_REQUIRE(created.contains("uploadId"));
    emulator().control("POST", "/objectstore/faults", {{"code", "InvalidPart"}, {"operation", "part"}});
    auto body = std::make_shared<std::istringstream>(std::string(100, 'x'));
    const auto md5 = crypto::HashInterface::hash(crypto::MD5, crypto::Vstring(std::string(100, 'x')));
    const auto result = adaptor->UploadPart(body, 100, upload.target.bucket, upload.target.key, 1,
                                            created.at("uploadId").get<std::string>(), md5);
    BOOST_TEST(result.value("ExceptionName", "") == "InvalidPart");
    BOOST_TEST(result.contains("ExceptionMessage"));
    // The default is true, so an answer that lacks the field fails this check.
    BOOST_TEST(!result.value("ShouldRetry", true));
    BOOST_TEST(!result.contains("ETag"));
}

// A 200 whose body is a refusal: the parts were not joined, and sending the same list again
// cannot help.
BOOST_AUTO_TEST_CASE(completion_answer_holding_an_error_fails)
{
    SinkPath path(false);
    const std::string data = sinkBytes(MIB, 7);
    SinkUpload upload("error-body.bin", data.size());
    auto sink = upload.sink(data.size(), 5 * MIB);
    sink->init();
    writeAll(*sink, data);
    // Planted after init, because creating the upload is a POST as well. The 1 MiB part is still
    // held at this point and goes up as a PUT during close, which the fault lets pass.
    emulator().control("POST", "/faults",
                       {{"method", "POST"},
                        {"pathRegex", std::string("^/") + SINK_BUCKET + "/"},
                        {"status", 200},
                        {"body", "<Error><Code>InvalidPart</Code><Message>One or more of the specified parts could "
                                 "not be found.</Message></Error>"}});
    BOOST_CHECK_EXCEPTION(sink->close(), S3Error, [](const S3Error& e) {
        return e.s3code() == "InvalidPart" &&
               std::string(e.what()).rfind("Finalize multi-part upload. (InvalidPart)", 0) == 0;
    });
    BOOST_TEST(partBufferFiles().empty());
    // Closed is closed: nothing is sent again.
    const auto since = emulator().lastSeq();
    sink->close();
    BOOST_TEST(storageCalls(since).empty());
}

// The store answers 200, sends blanks while it works, then an error that may pass (its parts not
// joined): the sink asks the store for the object, finds none, and completes the upload again.
BOOST_DATA_TEST_CASE(completion_failing_after_its_200_is_asked_about_and_sent_again, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(6 * MIB, 8);
    SinkUpload upload("late-error.bin", data.size());
    auto sink = upload.sink(data.size(), 5 * MIB);
    sink->init();
    writeAll(*sink, data);
    emulator().control("POST", "/objectstore/faults",
                       {{"operation", "complete"}, {"code", "InternalError"}, {"late", true}, {"holdMs", 1500}});
    // Part 1 was sent during writeAll, so from here on the log shows part 2, the failed
    // completion, the HEAD and the second completion.
    const auto since = emulator().lastSeq();
    sink->close();
    const auto calls = storageCalls(since);
    BOOST_TEST(countWith(calls, "POST /" + std::string(SINK_BUCKET)) == 2u);
    BOOST_TEST(countWith(calls, "HEAD ") == 1u);
    BOOST_TEST(countWith(calls, "partNumber=") == 1u);
    BOOST_TEST(sink->getETagMd5() == partsETag(data, 5 * MIB));
    BOOST_TEST(upload.committedContent(sink->getETagMd5(), data.size()) == data);
}

// A single-part upload is one request on either path: no upload id, no parts, no completion.
BOOST_DATA_TEST_CASE(single_part_upload, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(3 * MIB, 8);
    SinkUpload upload(fmt::format("single-{}.bin", sdk), data.size());
    auto sink = upload.sink(data.size());
    BOOST_TEST(sink->usesAwsSdk() == sdk);
    // Set before the first write, with no init after it: the object goes up as one PUT at close.
    sink->multipart(false);
    BOOST_TEST(!sink->isMultipart());
    const auto since = emulator().lastSeq();
    writeAll(*sink, data);
    sink->close();
    // Here the ETag is the MD5 of the content itself, without a part count.
    BOOST_TEST(sink->getETagMd5() == md5Hex(data));
    const auto calls = storageCalls(since);
    BOOST_REQUIRE(calls.size() == 1u);
    BOOST_TEST(calls.front().find("PUT /") == 0u);
    BOOST_TEST(calls.front().find('?') == std::string::npos);
    BOOST_TEST(calls.front().find(sdk ? " aws4" : " aws2") != std::string::npos);
    BOOST_TEST((upload.committedContent(sink->getETagMd5(), data.size()) == data));
    // A stream longer than announced would store another object than the one committed.
    SinkUpload other(fmt::format("single-long-{}.bin", sdk), 10);
    auto longer = other.sink(10);
    longer->multipart(false);
    BOOST_CHECK_THROW(longer->write(data.data(), 11), std::ios_base::failure);
}

// A small part is gathered in memory: a file in the temporary folder per small file would cost a
// create, writes, reads and an unlink each. A part above the limit still goes to a private file.
BOOST_AUTO_TEST_CASE(a_small_part_is_gathered_in_memory_a_large_one_in_a_private_file)
{
    SinkPath path(false);
    struct Row {
        std::uint64_t size;
        bool multipart;
        std::size_t files;
    };
    // The limit is inclusive: 1 MiB stays in memory and one byte more goes to a file. Of the 12
    // MiB, part 1 has been sent when the files are counted, and the remaining 2 MiB wait in the
    // one file.
    for (const Row& row :
         {Row{4096, false, 0}, Row{MIB, false, 0}, Row{MIB + 1, false, 1}, Row{12 * MIB, true, 1}}) {
        BOOST_TEST_CONTEXT("size " << row.size)
        {
            const std::string data = sinkBytes(row.size, 11);
            SinkUpload upload(fmt::format("gathered-{}.bin", row.size), data.size());
            auto sink = upload.sink(data.size());
            sink->multipart(row.multipart);
            if (row.multipart)
                sink->init();
            writeAll(*sink, data);
            // Counted before close, while the last part is still held; close sends it and removes
            // the file.
            BOOST_TEST(partBufferFiles().size() == row.files);
            sink->close();
            BOOST_TEST(partBufferFiles().empty());
            const std::string eTag = row.multipart ? partsETag(data, 10 * MIB) : md5Hex(data);
            BOOST_TEST(sink->getETagMd5() == eTag);
            BOOST_TEST((upload.committedContent(sink->getETagMd5(), data.size()) == data));
        }
    }
}

// A store's reply is held in memory under the same cap as the service's replies (16 MiB).
BOOST_AUTO_TEST_CASE(a_store_reply_beyond_the_memory_cap_fails_the_part)
{
    SinkPath path(false);
    const std::string data = sinkBytes(MIB, 13);
    SinkUpload upload("bloated.bin", data.size());
    auto sink = upload.sink(data.size());
    sink->multipart(false);
    // 1 MiB repeated 20 times makes a reply of 20 MiB, above the 16 MiB (16777216 bytes) that the
    // message names.
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", std::string("^/") + SINK_BUCKET + "/"}, {"status", 500},
                        {"body", std::string(MIB, 'x')}, {"bodyRepeat", 20}});
    writeAll(*sink, data);
    BOOST_CHECK_EXCEPTION(sink->close(), std::exception, [](const std::exception& e) {
        return std::string(e.what()).find("Reply body exceeds 16777216 bytes") != std::string::npos;
    });
    emulator().control("DELETE", "/faults");
}

BOOST_AUTO_TEST_CASE(a_stop_from_a_progress_slot_breaks_the_sink)
{
    SinkPath path(false);
    const std::string data = sinkBytes(12 * MIB, 9);
    SinkUpload upload("stopped.bin", data.size());
    auto sink = upload.sink(data.size(), 5 * MIB);
    sink->signalProgress.connect([](std::uint64_t bytes) {
        // A report of 0 bytes passes; the first real progress throws from inside the request. The
        // writer sees this as std::ios_base::failure, not as BreakExecution.
        if (bytes > 0)
            throw http::BreakExecution("Stop requested", "");
    });
    sink->init();
    const auto before = emulator().lastSeq();
    BOOST_CHECK_THROW(writeAll(*sink, data), std::ios_base::failure);
    // The stopped part reaches the emulator's log only once it saw the connection end: wait for it,
    // refused as the incomplete body it is, so that it is not taken for a request of close().
    BOOST_TEST(eventually([&] {
        // The & after the number keeps parts such as 10 from matching. A request found with
        // another status gives false and is looked at again later.
        for (const auto& call : emulator().callsSince(before))
            if (call.at("path").get<std::string>().find("partNumber=1&") != std::string::npos)
                return call.at("status") == 400;
        return false;
    }));
    const auto since = emulator().lastSeq();
    sink->close();
    BOOST_TEST(storageCalls(since).empty());
    BOOST_TEST(partBufferFiles().empty());
    // The connection the stop left mid-body is not handed to the next request.
    SinkUpload next("after-stop.bin", 10);
    BOOST_TEST(next.object.getId() != 0);
}

// Each file's requests go over the connections the files before it left open, on either path and
// from several threads at once: a thread opens at most one connection, for its first file.
BOOST_DATA_TEST_CASE(files_reuse_the_connections_of_the_files_before, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    constexpr std::size_t FILES = 4;
    const std::string data = sinkBytes(MIB, 11);
    for (const std::size_t threads : {1, 2}) {
        std::vector<std::unique_ptr<SinkUpload>> uploads;
        // Announced before the connections are counted and before the threads start, so these
        // calls to the service stay out of the figure.
        for (std::size_t i = 0; i < threads * FILES; ++i)
            uploads.push_back(
                std::make_unique<SinkUpload>(fmt::format("reuse-{}-{}-{}.bin", sdk, threads, i), data.size()));
        const auto before = emulator().acceptedConnections();
        std::vector<std::string> eTags(uploads.size());
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // The threads share out the files by stride: with two threads, thread 1 handles
                // files 1, 3, 5 and 7. No element of eTags is shared, so no lock is needed.
                for (std::size_t i = t; i < uploads.size(); i += threads) {
                    // An exception leaving a thread would end the program. Its text goes into the
                    // ETag's place, where the comparison below shows it.
                    try {
                        auto sink = uploads[i]->sink(data.size(), 5 * MIB);
                        sink->init();
                        writeAll(*sink, data);
                        sink->close();
                        eTags[i] = sink->getETagMd5();
                    } catch (const std::exception& e) {
                        eTags[i] = e.what();
                    }
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
        BOOST_TEST_CONTEXT("threads " << threads)
        {
            // The second count's own connection is the one more.
            BOOST_TEST(emulator().acceptedConnections() - before - 1 <= std::int64_t(threads));
            BOOST_TEST(eTags == std::vector<std::string>(eTags.size(), partsETag(data, 5 * MIB)));
        }
    }
}

// A kept connection that the store closed while it waited is not tried: the next file goes over a
// new one, without a failed try.
BOOST_DATA_TEST_CASE(connections_the_store_closed_are_replaced, bdata::make(BOTH_PATHS), sdk)
{
    SinkPath path(sdk);
    const std::string data = sinkBytes(MIB, 12);
    for (int i = 0; i < 2; ++i) {
        SinkUpload upload(fmt::format("closed-{}-{}.bin", sdk, i), data.size());
        // The announcement just made left at least one open connection, so there is one to close
        // even in the first round. The upload that follows has to notice this by itself.
        BOOST_TEST(emulator().control("POST", "/connections/close-idle").at("closed").get<int>() >= 1);
        auto sink = upload.sink(data.size(), 5 * MIB);
        int retries = 0;
        sink->signalPartRetry.connect([&](MultipartSink&) { ++retries; });
        sink->init();
        writeAll(*sink, data);
        sink->close();
        BOOST_TEST(retries == 0);
        BOOST_TEST(sink->getETagMd5() == partsETag(data, 5 * MIB));
    }
}

BOOST_AUTO_TEST_CASE(sdk_log_never_holds_secrets)
{
    SinkPath path(true);
    SinkUpload upload("logged.bin", 6 * MIB);
    auto sink = upload.sink(6 * MIB, 5 * MIB);
    sink->init();
    writeAll(*sink, sinkBytes(6 * MIB, 10));
    sink->close();
    std::string text;
    // The SDK log lies in the LogDir that SinkPath set, at level TRACE. Logs that earlier tests
    // left in the folder are read too.
    for (const auto& entry : std::filesystem::directory_iterator((scratchDir() / "log").string())) {
        if (entry.path().string().ends_with(".s3.log")) {
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    // Shows that the log was written at all; without this, an empty text would pass the two checks
    // for secrets.
    BOOST_TEST(text.find("CompleteMultipartUpload") != std::string::npos);
    BOOST_TEST(text.find(upload.target.secret) == std::string::npos);
    BOOST_TEST(text.find(upload.target.token) == std::string::npos);
    BOOST_TEST(text.find("Authorization: ***") != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
