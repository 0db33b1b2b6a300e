#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/CommitRefusal.h"
#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/Log.h"
#include "core/MultipartUploadDAO.h"
#include "core/Signals.h"
#include "core/Uploader.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/Throttle.h"
#include "integration_upload/UploadSupport.h"

using namespace qv;
using namespace qv::test;
namespace bdata = boost::unit_test::data;

namespace {

void uploadFault(const std::string& kind, int count, int skip = 0)
{
    emulator().control("POST", "/faults/upload", {{"kind", kind}, {"count", count}, {"skip", skip}});
}

// The states whSignal reported for one local path, in order.
class StateRecords {
public:
    explicit StateRecords(std::string localPath)
        : m_path(std::move(localPath)), m_connection(Uploader::whSignal.connect([this](const nlohmann::json& record) {
              if (record.value("localPath", "") != m_path)
                  return;
              std::lock_guard lock(m_mutex);
              m_states.push_back(record.at("state").get<std::string>());
          }))
    {
    }

    std::vector<std::string> states() const
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

private:
    std::string m_path;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_states;
    boost::signals2::scoped_connection m_connection;
};

// Whether the store still holds the multipart upload open.
bool uploadOpen(const std::string& uploadId)
{
    for (const auto& upload : emulator().control("GET", "/objectstore/uploads"))
        if (upload.at("uploadId") == uploadId)
            return true;
    return false;
}

// The completion requests (POST "?uploadId=") to the store after `since`.
std::size_t completionCalls(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& post : callsStartingWith(since, "POST", "/qv-emulator-objects/"))
        count += post.at("path").get<std::string>().find("uploadId=") != std::string::npos;
    return count;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(upload_faults, CleanFaults)

BOOST_AUTO_TEST_CASE(expired_multipart_token_is_renewed_and_the_upload_goes_on)
{
    const QFSObject folder = cloudFolder("/faults/token");
    const auto path = makeRandomFile("token.bin", 12 * MIB, 11);
    uploadFault("expired-token", 1, 1);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    const auto id = uploader->getObject()->getId();
    BOOST_TEST(callsOf(since, "GET", fmt::format("/files/metadata/multiparttoken/{}", id)).size() == 1U);
    const auto creates = callsOf(since, "POST", "/files");
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    BOOST_TEST(unpackStored(id, creates[0].at("json")) == readLocal(path));
}

// (commits answered 404, create requests expected, error text)
BOOST_DATA_TEST_CASE(lost_commit_recreates_the_object_at_most_three_times,
                     bdata::make({1, 3}) ^ bdata::make({2U, 3U}) ^
                         bdata::make({std::string(), std::string("Service error (broken upload)")}),
                     lostCommits, expectedCreates, expectedError)
{
    const QFSObject folder = cloudFolder(fmt::format("/faults/lost{}", lostCommits));
    const auto path = makeRandomFile(fmt::format("lost{}.bin", lostCommits), 200000, 20 + lostCommits);
    uploadFault("lost-upload", lostCommits);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_TEST(errorOf(uploader) == expectedError);
    BOOST_TEST(callsOf(since, "POST", "/files").size() == expectedCreates);
}

BOOST_AUTO_TEST_CASE(over_limit_without_a_job_fails_with_no_free_space)
{
    const QFSObject folder = cloudFolder("/faults/full");
    const auto path = makeRandomFile("full.bin", 5000, 31);
    uploadFault("over-limit", 1);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_TEST(errorOf(uploader) == "ERROR_NO_FREE_SPACE_LEFT");
    BOOST_TEST(callsStartingWith(since, "PUT", "/qv-emulator-objects/").empty());
}

BOOST_AUTO_TEST_CASE(over_limit_of_a_job_waits_in_the_queue_and_is_retried_later)
{
    const QFSObject folder = cloudFolder("/faults/later");
    const auto path = makeRandomFile("later.bin", 5000, 32);
    const StateRecords records(path.string());
    const auto job = backupJob("over limit");
    uploadFault("over-limit", 1);

    auto uploader = Uploader::create(job);
    std::atomic<bool> completed{false};
    uploader->signalComplete.connect([&](const Uploader::Ptr&) { completed = true; });
    std::vector<DelayedStep> retries;
    uploader->upload(path, folder);
    BOOST_REQUIRE(eventually([&] {
        auto taken = takeDelayedSteps();
        retries.insert(retries.end(), taken.begin(), taken.end());
        return !retries.empty();
    }));
    BOOST_REQUIRE_EQUAL(retries.size(), 1U);
    BOOST_TEST(retries[0].delay == std::chrono::minutes(5));
    BOOST_TEST(!completed);
    BOOST_TEST(job->getSkipped(SkipReason::NoAccountSpace) == 1U);
    const auto states = records.states();
    BOOST_TEST(std::count(states.begin(), states.end(), "uploadQueue") == 1);

    // The retry, as the throttle would run it five minutes on: the service has room again, and
    // another object of the job still waits, so this one is not the last one skipped for space.
    job->growRemaining(*uploader->getObject(), false);
    job->growRemaining(*uploader->getObject(), false);
    // The account was marked full until its information is read again.
    BOOST_TEST(svc<AccountInfo>()->getAccountFreeSize() == 0U);
    svc<AccountInfo>()->updateInfo(true);
    const auto since = emulator().lastSeq();
    retries[0].step();
    BOOST_REQUIRE(eventually([&] { return completed.load(); }, std::chrono::seconds(60)));
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    BOOST_TEST(job->getSkipped(SkipReason::NoAccountSpace) == 0U);
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    BOOST_TEST(records.states().back() == "uploaded");
}

BOOST_AUTO_TEST_CASE(stopped_upload_resumes_with_the_remaining_parts)
{
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder("/faults/resume");
    const auto path = makeRandomFile("resume.bin", 20 * MIB, 41);
    const auto job = backupJob("resume");
    const auto first = stopAfterParts(job, path, folder, 2);
    BOOST_TEST(errorOf(first) == "Interrupt occurred");
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);
    const std::uint64_t storedParts = record->eTags.size();
    const std::uint64_t allParts = (record->size + 5 * MIB - 1) / (5 * MIB);
    BOOST_TEST_MESSAGE("stored " << storedParts << " of " << allParts << " parts, " << record->uploadedSize << " bytes");
    BOOST_TEST(storedParts < allParts);

    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").empty());
    // No stored part goes up again; the part the stop cut off may show twice (the first run's
    // request may still be arriving when the second run starts).
    std::set<std::uint64_t> sentParts;
    for (const auto& put : callsStartingWith(since, "PUT", "/qv-emulator-objects/")) {
        const std::string path = put.at("path").get<std::string>();
        const auto at = path.find("partNumber=");
        BOOST_REQUIRE(at != std::string::npos);
        sentParts.insert(std::stoull(path.substr(at + 11)));
    }
    std::set<std::uint64_t> remaining;
    for (std::uint64_t part = storedParts + 1; part <= allParts; ++part)
        remaining.insert(part);
    BOOST_TEST(sentParts == remaining);
    BOOST_TEST(second->getObject()->getId() == record->object.getId());
    BOOST_TEST(restored(second, 0, "resume.bin") == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
}

// The record of a multipart upload's start is refused: parts sent under an upload no record names
// could never be resumed, so that upload is given up in storage and another begun, recorded from
// its start. A stop after some parts resumes from that record.
BOOST_AUTO_TEST_CASE(a_refused_record_of_the_start_begins_another_recorded_upload)
{
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder("/faults/unrecorded");
    const auto path = makeRandomFile("unrecorded.bin", 20 * MIB, 61);
    const auto job = backupJob("unrecorded");
    const auto since = emulator().lastSeq();
    svc<db::MultipartUploadDAO>().instantiate();
    std::optional<CommitRefusal> refusal(std::in_place, *svc<db::DAOService>()->getConnection(), "MultipartUpload");
    stopAfterParts(job, path, folder, 2);
    BOOST_TEST(refusal->refused() == 1);
    refusal.reset();
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);
    // Two starts, the first aborted.
    int starts = 0;
    for (const auto& post : callsStartingWith(since, "POST", "/qv-emulator-objects/"))
        starts += post.at("path").get<std::string>().find("?uploads") != std::string::npos;
    BOOST_TEST(starts == 2);
    BOOST_TEST(callsStartingWith(since, "DELETE", "/qv-emulator-objects/").size() == 1U);

    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(restored(second, 0, "unrecorded.bin") == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
}

BOOST_AUTO_TEST_CASE(file_changed_between_runs_starts_over)
{
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder("/faults/changed");
    const auto path = makeRandomFile("changed.bin", 12 * MIB, 51);
    const auto job = backupJob("changed");
    stopAfterParts(job, path, folder, 1);
    BOOST_REQUIRE(svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));

    makeRandomFile("changed.bin", 12 * MIB + 7, 52);
    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    const auto creates = callsOf(since, "POST", "/files");
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    BOOST_TEST(unpackStored(second->getObject()->getId(), creates[0].at("json")) == readLocal(path));
}

// A job stopped at once while the completion's answer is lost, as a kill between the store's
// completion and the record's removal leaves it: the record lists every part, the last one short.
// Whether the store performed the completion: a completed upload goes straight to the commit;
// one still open sends its last part again and completes.
BOOST_DATA_TEST_CASE(a_record_of_every_part_commits_without_sending_the_file_again, bdata::make({true, false}),
                     completed)
{
    static int round = 0;
    const std::string name = fmt::format("completed{}.bin", ++round);
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/completed{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 123, 70 + unsigned(round));
    const auto job = backupJob(name);
    // The store's POSTs of an upload: its start (let through), then the completion, slowed so that
    // the job is stopped meanwhile, its answer lost, and its repeats dropped.
    const nlohmann::json post = {{"method", "POST"}, {"pathRegex", "^/qv-emulator-objects/"}};
    auto first = post;
    first["count"] = 1;
    first["skip"] = 1;
    first["delayMs"] = 4000;
    if (completed)
        first["dropAfter"] = 0;
    else
        first["drop"] = true;
    auto repeats = post;
    repeats["count"] = 2;
    repeats["drop"] = true;
    for (const auto& fault : {first, repeats})
        emulator().control("POST", "/faults", fault);
    const auto start = emulator().lastSeq();
    const auto uploader = Uploader::create(job);
    std::atomic<bool> done{false};
    uploader->signalComplete.connect([&](const Uploader::Ptr&) { done = true; });
    uploader->upload(path, folder);
    BOOST_REQUIRE(eventually([&] { return completionCalls(start) >= 1 || done; }, std::chrono::seconds(120)));
    job->setStopImmediately(true);
    BOOST_REQUIRE(eventually([&] { return done.load(); }, std::chrono::seconds(60)));
    job->setStopImmediately(false);
    uploader->signalComplete.disconnect_all_slots();
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "Interrupt occurred");
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);
    BOOST_REQUIRE_EQUAL(record->eTags.size(), 3U);
    BOOST_REQUIRE_EQUAL(record->uploadedSize, record->size);
    BOOST_REQUIRE_EQUAL(uploadOpen(record->uploadId), !completed);
    CleanFaults::clear();

    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").empty());
    BOOST_TEST(sentPartNumbers(since) == (completed ? std::set<std::uint64_t>{} : std::set<std::uint64_t>{3}),
               boost::test_tools::per_element());
    BOOST_TEST(callsStartingWith(since, "DELETE", "/qv-emulator-objects/").empty());
    BOOST_TEST(callsStartingWith(since, "PUT", "/files/").size() == 1U);
    BOOST_TEST(second->getObject()->getId() == record->object.getId());
    BOOST_TEST(restored(second, start, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
    BOOST_TEST(!uploadOpen(record->uploadId));
}

namespace {

// One fault of the control API: its plain "faults" or the store's "objectstore/faults".
struct QueuedFault {
    const char* endpoint;
    nlohmann::json fault;
};

// How the store treats the first completion of an upload, and the questions after it.
struct CompletionFaultRow {
    const char* name;
    bool ownRequests;
    std::vector<QueuedFault> faults;
    std::size_t completions;
};

std::ostream& operator<<(std::ostream& out, const CompletionFaultRow& row)
{
    return out << row.name;
}

QueuedFault completionFault(nlohmann::json fields)
{
    fields.update({{"method", "POST"}, {"pathRegex", "^/qv-emulator-objects/"}, {"skip", 1}, {"count", 1}});
    return {"/faults", fields};
}

QueuedFault storeFault(nlohmann::json fields)
{
    return {"/objectstore/faults", fields};
}

// The next `count` questions about the stored object (HEAD) answered with `status` and no ETag.
QueuedFault headRefused(int status, int count)
{
    return {"/faults", {{"method", "HEAD"}, {"pathRegex", "^/qv-emulator-objects/"}, {"status", status},
                        {"count", count}}};
}

// The store joins the parts and answers 200, but its body ends without the result document, or
// in the middle of its ETag.
QueuedFault documentLost(const char* document)
{
    return storeFault({{"operation", "complete"}, {"document", document}});
}

const std::vector<CompletionFaultRow> COMPLETION_FAULTS = {
    // Held silent long past the 5 s without progress that a part may take (libcurl counts its
    // speed over the last seconds, so a hold of about ten seconds is needed to trip it).
    {"held beyond the request time-out", false, {completionFault({{"delayMs", 15000}})}, 1},
    // Joined by the store, its answer cut before a byte of the body.
    {"answer cut", false, {completionFault({{"dropAfter", 0}})}, 1},
    {"answer cut, own requests", true, {completionFault({{"dropAfter", 0}})}, 1},
    // A 200, blanks while the store works, then an error document: the parts were not joined.
    {"error after blanks", false,
     {storeFault({{"operation", "complete"}, {"code", "InternalError"}, {"late", true}, {"holdMs", 1500}})}, 2},
    // Joined, its answer cut, and the store's first answers to the question are failures that
    // pass: no word on the object, asked again.
    {"answer cut, questions failed", false, {completionFault({{"dropAfter", 0}}), headRefused(500, 3)}, 1},
    {"answer cut, questions failed, own requests", true,
     {completionFault({{"dropAfter", 0}}), headRefused(500, 3)}, 1},
    {"answer cut, questions slowed down", false, {completionFault({{"dropAfter", 0}}), headRefused(503, 3)}, 1},
    // Joined, and a 200 whose body ends without a readable result document: a lost answer.
    {"result document missing", false, {documentLost("none")}, 1},
    {"result document missing, own requests", true, {documentLost("none")}, 1},
    {"result document cut", false, {documentLost("cut")}, 1},
    {"result document cut, own requests", true, {documentLost("cut")}, 1},
    {"result document missing, question failed", false, {documentLost("none"), headRefused(500, 2)}, 1},
};

} // namespace

// A store that holds the completion long, loses its answer or fails it after its 200, or fails
// the questions about the object: the client asks the store for the object before it sends
// anything again, and never starts over.
BOOST_DATA_TEST_CASE(a_completion_held_or_lost_commits_the_object_once, bdata::make(COMPLETION_FAULTS), row)
{
    static int round = 0;
    const std::string name = fmt::format("held{}.bin", ++round);
    std::optional<SinkOwnRequests> ownRequests;
    if (row.ownRequests)
        ownRequests.emplace();
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/held{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 123, 90 + unsigned(round));
    for (const auto& queued : row.faults)
        emulator().control("POST", queued.endpoint, queued.fault);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(backupJob(name)), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    const auto puts = callsStartingWith(since, "PUT", "/qv-emulator-objects/");
    BOOST_TEST(puts.size() == 3U);
    BOOST_TEST(sentPartNumbers(since) == (std::set<std::uint64_t>{1, 2, 3}), boost::test_tools::per_element());
    BOOST_TEST(completionCalls(since) == row.completions);
    BOOST_TEST(callsStartingWith(since, "DELETE", "/qv-emulator-objects/").empty());
    BOOST_TEST(callsStartingWith(since, "PUT", "/files/").size() == 1U);
    BOOST_TEST(restored(uploader, since, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
    for (const auto& upload : emulator().control("GET", "/objectstore/uploads"))
        for (const auto& post : callsStartingWith(since, "POST", "/qv-emulator-objects/"))
            BOOST_TEST(post.at("path").get<std::string>().find(upload.at("uploadId").get<std::string>()) ==
                       std::string::npos);
}

// The completion's answer is lost and the store answers no question about the object: whether it
// joined the parts stays unknown, so the upload is neither given up nor started over. The next
// run finds the object stored and sends the commit alone.
BOOST_DATA_TEST_CASE(a_store_that_never_says_leaves_the_upload_to_the_next_run, bdata::make({false, true}),
                     own)
{
    static int round = 0;
    const std::string name = fmt::format("unknown{}.bin", ++round);
    std::optional<SinkOwnRequests> ownRequests;
    if (own)
        ownRequests.emplace();
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/unknown{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 45, 130 + unsigned(round));
    const auto job = backupJob(name);
    for (const auto& queued : {completionFault({{"dropAfter", 0}}), headRefused(500, 100000)})
        emulator().control("POST", queued.endpoint, queued.fault);
    const auto start = emulator().lastSeq();
    const auto first = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_TEST_MESSAGE("first run: " << errorOf(first));
    BOOST_REQUIRE_NE(errorOf(first), "");
    BOOST_TEST(callsStartingWith(start, "DELETE", "/qv-emulator-objects/").empty());
    BOOST_TEST(callsOf(start, "POST", "/files").size() == 1U);
    BOOST_TEST(sentPartNumbers(start) == (std::set<std::uint64_t>{1, 2, 3}), boost::test_tools::per_element());
    BOOST_TEST(callsStartingWith(start, "PUT", "/qv-emulator-objects/").size() == 3U);
    BOOST_TEST(!callsStartingWith(start, "HEAD", "/qv-emulator-objects/").empty());
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);
    BOOST_REQUIRE_EQUAL(record->eTags.size(), 3U);
    BOOST_TEST(!uploadOpen(record->uploadId));
    CleanFaults::clear();

    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").empty());
    BOOST_TEST(sentPartNumbers(since).empty());
    BOOST_TEST(completionCalls(since) == 0U);
    BOOST_TEST(callsStartingWith(since, "DELETE", "/qv-emulator-objects/").empty());
    BOOST_TEST(callsStartingWith(since, "PUT", "/files/").size() == 1U);
    BOOST_TEST(second->getObject()->getId() == record->object.getId());
    BOOST_TEST(restored(second, start, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
}

// An upload the store no longer knows (its part refused as NoSuchUpload) is given up and started
// over, and the log says why, at a level a user's log keeps.
BOOST_DATA_TEST_CASE(an_upload_started_over_says_why, bdata::make({false, true}), own)
{
    static int round = 0;
    const std::string name = fmt::format("over{}.bin", ++round);
    std::optional<SinkOwnRequests> ownRequests;
    if (own)
        ownRequests.emplace();
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/over{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 67, 150 + unsigned(round));
    emulator().control("POST", "/objectstore/faults", {{"code", "NoSuchUpload"}, {"operation", "part"}, {"skip", 1}});
    std::mutex mutex;
    std::vector<std::string> lines;
    const boost::signals2::scoped_connection logged = logs::addDefaultLog.connect([&](const LogEntry& entry) {
        if (entry.logLevel() > logs::INFO)
            return;
        std::lock_guard lock(mutex);
        lines.push_back(entry.message());
    });
    const auto since = emulator().lastSeq();
    const auto uploader = uploadAndWait(Uploader::create(backupJob(name)), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 2U);
    BOOST_TEST(restored(uploader, since, name) == readLocal(path));
    std::lock_guard lock(mutex);
    const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(path.string()) != std::string::npos && line.find("starting over") != std::string::npos &&
               line.find("NoSuchUpload") != std::string::npos;
    });
    BOOST_TEST(said == 1);
}

namespace {

// The calls to the store after `since`: method, and a text its path holds.
std::vector<nlohmann::json> storeCalls(std::int64_t since, const std::string& method, const std::string& pathPart)
{
    std::vector<nlohmann::json> found;
    for (const auto& call : callsStartingWith(since, method, "/qv-emulator-objects/"))
        if (call.at("path").get<std::string>().find(pathPart) != std::string::npos)
            found.push_back(call);
    return found;
}

bool answered(const nlohmann::json& call, int status)
{
    return call.at("status").is_number() && call.at("status").get<int>() == status;
}

// The first call after `since` of that method and path part answered with `status`; its sequence
// number, 0 while there is none.
std::int64_t firstAnswered(std::int64_t since, const std::string& method, const std::string& pathPart, int status)
{
    for (const auto& call : storeCalls(since, method, pathPart))
        if (answered(call, status))
            return call.at("seq").get<std::int64_t>();
    return 0;
}

// The store's keys of stored objects.
std::set<std::string> storedKeys()
{
    std::set<std::string> keys;
    for (const auto& stored : emulator().control("GET", "/objectstore/objects"))
        keys.insert(stored.at("key").get<std::string>());
    return keys;
}

std::string storageKey(std::int64_t id)
{
    return emulator().control("GET", fmt::format("/objects/{}", id)).at("storageKey").get<std::string>();
}

// The store holds the completion of an upload in its join until the test releases it: the upload
// takes no part, abort or completion meanwhile (NoSuchUpload), and the object is not there yet.
// Either the job is stopped during the join and started again, or the completion's answer is lost
// within the run and it is sent again.
struct JoinRaceRow {
    const char* name;
    bool stopped;
    bool ownRequests;
};

std::ostream& operator<<(std::ostream& out, const JoinRaceRow& row)
{
    return out << row.name;
}

const std::vector<JoinRaceRow> JOIN_RACES = {
    {"a start while the store joins the stopped upload", true, false},
    {"a start while the store joins the stopped upload, own requests", true, true},
    {"a completion sent again while the store joins", false, false},
    {"a completion sent again while the store joins, own requests", false, true},
};

} // namespace

// An upload the store no longer knows after its completion was sent is joined or aborted, and the
// join may still be under way: the store is asked again before anything is started over. The part
// sent again (or the completion sent again) is refused, the first question after it finds no
// object yet, and a later one, held until the join is over, finds it: the file is sent once and
// committed once.
BOOST_DATA_TEST_CASE(a_gone_upload_whose_join_is_under_way_is_committed_once, bdata::make(JOIN_RACES), row)
{
    static int round = 0;
    const std::string name = fmt::format("joining{}.bin", ++round);
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/joining{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 789, 170 + unsigned(round));
    const auto job = backupJob(name);
    nlohmann::json join = {{"operation", "complete"}, {"hold", "join"}};
    if (!row.stopped)
        join["document"] = "dropped";
    emulator().control("POST", "/objectstore/faults", join);
    // The first question after the refusal is answered at once; the next waits for the join's end.
    const nlohmann::json askedAgain = {{"method", "HEAD"}, {"pathRegex", "^/qv-emulator-objects/"}, {"skip", 2},
                                       {"count", 1}, {"hold", "asked again"}};
    const auto start = emulator().lastSeq();
    std::optional<SinkOwnRequests> ownRequests;
    if (row.stopped) {
        const auto first = Uploader::create(job);
        std::atomic<bool> done{false};
        first->signalComplete.connect([&](const Uploader::Ptr&) { done = true; });
        first->upload(path, folder);
        BOOST_REQUIRE(eventually([&] { return firstAnswered(start, "POST", "uploadId=", 200) != 0 || done; },
                                 std::chrono::seconds(120)));
        job->setStopImmediately(true);
        BOOST_REQUIRE(eventually([&] { return done.load(); }, std::chrono::seconds(60)));
        job->setStopImmediately(false);
        first->signalComplete.disconnect_all_slots();
        BOOST_REQUIRE_EQUAL(errorOf(first), "Interrupt occurred");
        const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
        BOOST_REQUIRE(record);
        BOOST_REQUIRE_EQUAL(record->uploadedSize, record->size);
        BOOST_REQUIRE(uploadOpen(record->uploadId));
    }
    if (row.ownRequests)
        ownRequests.emplace();
    emulator().control("POST", "/faults", askedAgain);

    const auto since = emulator().lastSeq();
    const auto uploader = Uploader::create(job);
    std::atomic<bool> done{false};
    uploader->signalComplete.connect([&](const Uploader::Ptr&) { done = true; });
    uploader->upload(path, folder);
    std::int64_t refused = 0;
    BOOST_REQUIRE(eventually(
        [&] {
            refused = row.stopped ? firstAnswered(since, "PUT", "partNumber=", 404)
                                  : firstAnswered(since, "POST", "uploadId=", 404);
            return refused != 0 || done;
        },
        std::chrono::seconds(120)));
    BOOST_REQUIRE_NE(refused, 0);
    // The store joins only once the question after the refusal found nothing.
    BOOST_REQUIRE(eventually([&] { return firstAnswered(refused, "HEAD", "", 404) != 0 || done; },
                             std::chrono::seconds(60)));
    emulator().control("POST", "/objectstore/faults/release", {{"hold", "join"}});
    const std::string completion = storeCalls(start, "POST", "uploadId=").front().at("path");
    const std::string uploadId = completion.substr(completion.find("uploadId=") + 9);
    BOOST_REQUIRE(eventually([&] { return !uploadOpen(uploadId); }, std::chrono::seconds(60)));
    emulator().control("POST", "/faults/release", {{"hold", "asked again"}});
    BOOST_REQUIRE(eventually([&] { return done.load(); }, std::chrono::seconds(120)));
    uploader->signalComplete.disconnect_all_slots();

    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    BOOST_TEST(callsOf(start, "POST", "/files").size() == 1U);
    // Only the part sent again after the stop goes twice.
    BOOST_TEST(storeCalls(start, "PUT", "partNumber=").size() == (row.stopped ? 4U : 3U));
    BOOST_TEST(sentPartNumbers(since) ==
                   (row.stopped ? std::set<std::uint64_t>{3} : std::set<std::uint64_t>{1, 2, 3}),
               boost::test_tools::per_element());
    BOOST_TEST(storeCalls(start, "POST", "uploadId=").size() == (row.stopped ? 1U : 2U));
    BOOST_TEST(callsStartingWith(start, "DELETE", "/qv-emulator-objects/").empty());
    BOOST_TEST(callsStartingWith(start, "PUT", "/files/").size() == 1U);
    BOOST_TEST(restored(uploader, start, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
}

// How the join of a refused record came about, and how the service answers for it afterwards.
struct RefusedJoin {
    const char* what;
    // The commit was made and only its answer lost.
    bool committed;
    // The service renews an upload's credentials by the object's id alone, committed or not.
    bool renewsById;
};

std::ostream& operator<<(std::ostream& out, const RefusedJoin& row)
{
    return out << row.what;
}

const std::vector<RefusedJoin> REFUSED_JOINS = {
    {"never committed", false, false},
    {"committed, its answer lost", true, false},
    {"committed, its answer lost, and the service renews by id", true, true},
};

// The store joined the parts of a stopped upload, and the file changed before the next run: the
// resume is refused and the file starts over. What the store joined for the refused record is
// deleted when nothing refers to it (the service still holds its create open), and kept when its
// commit was made and only its answer lost, even where the service hands out credentials for it.
BOOST_DATA_TEST_CASE(a_join_the_resume_refused_is_removed_unless_committed, bdata::make(REFUSED_JOINS), row)
{
    const bool committed = row.committed;
    static int round = 0;
    const std::string name = fmt::format("refusedjoin{}.bin", ++round);
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/refusedjoin{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 987, 190 + unsigned(round));
    const std::string before = readLocal(path);
    const auto job = backupJob(name);
    const auto keysBefore = storedKeys();
    const auto start = emulator().lastSeq();
    if (committed) {
        // The commit is made and its answer cut; the service refuses the commit sent again.
        const nlohmann::json commit = {{"method", "PUT"}, {"pathRegex", "^/files/[0-9]+$"}};
        auto cut = commit;
        cut["dropAfter"] = 0;
        auto refused = commit;
        refused["status"] = 500;
        refused["count"] = 1000;
        for (const auto& fault : {cut, refused})
            emulator().control("POST", "/faults", fault);
        const auto first = uploadAndWait(Uploader::create(job), path, folder);
        BOOST_TEST_MESSAGE("first run: " << errorOf(first));
        BOOST_REQUIRE_NE(errorOf(first), "");
    } else {
        emulator().control("POST", "/objectstore/faults", {{"operation", "complete"}, {"hold", "join"}});
        const auto first = Uploader::create(job);
        std::atomic<bool> done{false};
        first->signalComplete.connect([&](const Uploader::Ptr&) { done = true; });
        first->upload(path, folder);
        BOOST_REQUIRE(eventually([&] { return firstAnswered(start, "POST", "uploadId=", 200) != 0 || done; },
                                 std::chrono::seconds(120)));
        job->setStopImmediately(true);
        BOOST_REQUIRE(eventually([&] { return done.load(); }, std::chrono::seconds(60)));
        job->setStopImmediately(false);
        first->signalComplete.disconnect_all_slots();
        BOOST_REQUIRE_EQUAL(errorOf(first), "Interrupt occurred");
        emulator().control("POST", "/objectstore/faults/release", {{"hold", "join"}});
    }
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);
    BOOST_REQUIRE_EQUAL(record->uploadedSize, record->size);
    BOOST_REQUIRE(eventually([&] { return !uploadOpen(record->uploadId); }, std::chrono::seconds(60)));
    const std::string joinedKey = storageKey(record->object.getId());
    BOOST_REQUIRE(storedKeys().count(joinedKey) == 1U);
    const auto firstCreates = callsOf(start, "POST", "/files");
    BOOST_REQUIRE_EQUAL(firstCreates.size(), 1U);
    CleanFaults::clear();
    if (row.renewsById)
        uploadFault("renew-committed", 1);

    makeRandomFile(name, 12 * MIB + 555, 210 + unsigned(round));
    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    BOOST_TEST(restored(second, since, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
    // Nothing is left in the store but the committed objects.
    auto expected = keysBefore;
    expected.insert(storageKey(second->getObject()->getId()));
    if (committed)
        expected.insert(joinedKey);
    BOOST_TEST(storedKeys() == expected, boost::test_tools::per_element());
    if (committed)
        BOOST_TEST(unpackStored(record->object.getId(), firstCreates[0].at("json")) == before);
    // The service renewed the credentials: only its view of the object kept the bytes.
    if (row.renewsById) {
        const auto renewals = callsStartingWith(since, "GET", "/files/metadata/multiparttoken/");
        BOOST_TEST((renewals.size() == 1U && renewals[0].at("status") == 200), renewals.dump());
    }
}

// The service refuses the commit (500) until the job is stopped at once, or until the upload
// gives up; the object is whole in storage. The record of its upload stays, and the next run
// sends the commit alone: no create, no part, no completion.
BOOST_DATA_TEST_CASE(a_refused_commit_leaves_the_next_run_only_the_commit, bdata::make({true, false}), stopped)
{
    static int round = 0;
    const std::string name = fmt::format("refused{}.bin", ++round);
    const PartSize parts(5);
    const QFSObject folder = cloudFolder(fmt::format("/faults/refused{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 321, 110 + unsigned(round));
    const auto job = backupJob(name);
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", "^/files/[0-9]+$"}, {"status", 500},
                        {"count", stopped ? 1000 : 3}});
    const auto start = emulator().lastSeq();
    const auto uploader = Uploader::create(job);
    std::atomic<bool> done{false};
    uploader->signalComplete.connect([&](const Uploader::Ptr&) { done = true; });
    uploader->upload(path, folder);
    if (stopped) {
        BOOST_REQUIRE(eventually([&] { return !callsStartingWith(start, "PUT", "/files/").empty() || done; },
                                 std::chrono::seconds(120)));
        job->setStopImmediately(true);
    }
    BOOST_REQUIRE(eventually([&] { return done.load(); }, std::chrono::seconds(120)));
    job->setStopImmediately(false);
    uploader->signalComplete.disconnect_all_slots();
    BOOST_TEST_MESSAGE("first run: " << errorOf(uploader));
    BOOST_REQUIRE_NE(errorOf(uploader), "");
    BOOST_REQUIRE(sentPartNumbers(start) == (std::set<std::uint64_t>{1, 2, 3}));
    CleanFaults::clear();

    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").empty());
    BOOST_TEST(sentPartNumbers(since).empty());
    BOOST_TEST(completionCalls(since) == 0U);
    BOOST_TEST(callsStartingWith(since, "PUT", "/files/").size() == 1U);
    BOOST_TEST(restored(second, start, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
}

BOOST_AUTO_TEST_SUITE_END()
