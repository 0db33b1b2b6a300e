// Every committed object restores: a resume trusts no stored part the stream does not give again,
// a file changed under the passes never commits a key that does not fit, and a refused commit never
// sends the content again. Each test restores what was committed and compares bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/MultipartUploadDAO.h"
#include "core/Signals.h"
#include "core/Uploader.h"
#include "integration_upload/UploadSupport.h"
#include "utils/FileDescriptor.h"

using namespace qv;
using namespace qv::test;
namespace bdata = boost::unit_test::data;

namespace {

enum class TimeAfter { PUT_BACK, SAME_SECOND };

std::ostream& operator<<(std::ostream& out, TimeAfter time)
{
    return out << (time == TimeAfter::PUT_BACK ? "time put back" : "same second");
}

// Rewrites the last `bytes` bytes of the file with other bytes and sets its modification time as
// `cp -p` or `touch -r` would (put back to the nanosecond), or to another instant of the same second.
void rewriteTail(const boost::filesystem::path& path, std::uint64_t bytes, TimeAfter time)
{
    struct stat before {};
    BOOST_REQUIRE_EQUAL(::stat(path.c_str(), &before), 0);
    const std::uint64_t size = std::uint64_t(before.st_size);
    bytes = std::min(bytes, size);
    std::string tail(bytes, '\0');
    std::mt19937 generator(977);
    for (char& c : tail)
        c = char(generator());
    const util::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    BOOST_REQUIRE(fd);
    BOOST_REQUIRE_EQUAL(::pwrite(fd.get(), tail.data(), tail.size(), off_t(size - bytes)), ssize_t(bytes));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (time == TimeAfter::SAME_SECOND)
        times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    BOOST_REQUIRE_EQUAL(::futimens(fd.get(), times), 0);
}

// The whole file replaced by other bytes of the same size, its time put back.
void replaceKeepingTime(const boost::filesystem::path& path, unsigned seed)
{
    struct stat before {};
    BOOST_REQUIRE_EQUAL(::stat(path.c_str(), &before), 0);
    makeRandomFile(path.filename().string(), std::uint64_t(before.st_size), seed);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    BOOST_REQUIRE_EQUAL(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The ids of the multipart uploads open in the emulator's store.
std::set<std::string> openUploads()
{
    std::set<std::string> ids;
    for (const auto& upload : emulator().control("GET", "/objectstore/uploads"))
        ids.insert(upload.at("uploadId").get<std::string>());
    return ids;
}

// The offset of a descriptor of this process; none when it is closed.
std::optional<std::uint64_t> descriptorOffset(const std::string& fd)
{
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string field;
    std::uint64_t position = 0;
    if (info >> field >> position && field == "pos:")
        return position;
    return std::nullopt;
}

// A descriptor this process holds open on the file, read past `after` bytes.
std::optional<std::string> readerPast(const boost::filesystem::path& path, std::uint64_t after)
{
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code linkError;
        if (boost::filesystem::read_symlink(it->path(), linkError) != path || linkError)
            continue;
        const std::string fd = it->path().filename().string();
        const auto offset = descriptorOffset(fd);
        if (offset && *offset >= after)
            return fd;
    }
    return std::nullopt;
}

// Rewrites the first 64 KiB and the last `tail` bytes of a file being read, once its reader is
// past `after` bytes, and puts its time back to the nanosecond: a change the first pass sees half
// of. Gives the reader's offset right after the change.
class ChangeWhileRead {
public:
    ChangeWhileRead(boost::filesystem::path path, std::uint64_t after, std::uint64_t tail)
        : m_thread([this, path = std::move(path), after, tail] { run(path, after, tail); })
    {
    }
    ChangeWhileRead(const ChangeWhileRead&) = delete;
    ChangeWhileRead& operator=(const ChangeWhileRead&) = delete;
    ~ChangeWhileRead() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::optional<std::uint64_t> offsetAfter() const { return m_after; }

private:
    void run(const boost::filesystem::path& path, std::uint64_t after, std::uint64_t tail)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::optional<std::string> reader;
        while (!m_stop && !reader && std::chrono::steady_clock::now() < deadline) {
            reader = readerPast(path, after);
            if (!reader)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        struct stat before {};
        if (!reader || ::stat(path.c_str(), &before) != 0)
            return;
        const std::uint64_t size = std::uint64_t(before.st_size);
        const util::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        const std::string head(65536, '#');
        const std::string end(tail, '%');
        if (!fd || ::pwrite(fd.get(), head.data(), head.size(), 0) != ssize_t(head.size()) ||
            ::pwrite(fd.get(), end.data(), end.size(), off_t(size - tail)) != ssize_t(end.size()))
            return;
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        if (::futimens(fd.get(), times) == 0)
            m_after = descriptorOffset(*reader);
    }

    std::atomic<bool> m_stop{false};
    std::optional<std::uint64_t> m_after;
    std::thread m_thread;
};

// A slower preset for its scope, so that a reader is seen in the middle of a file.
struct SlowLzma {
    SlowLzma() { setSetting("LzmaLevel", "6"); }
    ~SlowLzma() { setSetting("LzmaLevel", "0"); }
};

// Runs `change` once, on the upload's worker, as the named pass of the file starts.
class OnPass {
public:
    OnPass(boost::filesystem::path path, std::string pass, std::function<void()> change)
        : m_connection(Uploader::signalPassStarted.connect(
              [this, path = std::move(path), pass = std::move(pass), change = std::move(change)](
                  const Uploader::Path& localPath, const std::string& started) {
                  if (localPath == path && started == pass && !m_done.exchange(true))
                      change();
              }))
    {
    }
    bool done() const { return m_done; }

private:
    std::atomic<bool> m_done{false};
    boost::signals2::scoped_connection m_connection;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(upload_integrity, CleanFaults)

// Same size, time put back: only the stored parts' ETags tell the first run's stream from today's.
BOOST_AUTO_TEST_CASE(resume_of_a_file_rewritten_with_its_time_put_back_starts_over)
{
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder("/integrity/rewritten");
    const auto path = makeRandomFile("rewritten.bin", 12 * MIB, 61);
    const auto job = backupJob("rewritten");
    stopAfterParts(job, path, folder, 1);
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record && !record->eTags.empty());
    BOOST_REQUIRE(openUploads().count(record->uploadId) == 1U);

    replaceKeepingTime(path, 62);
    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    BOOST_TEST(restored(second, since, "rewritten.bin") == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
    // The first run's parts are given up at the store as well.
    BOOST_TEST(openUploads().count(record->uploadId) == 0U);
}

// A plain object's stored parts are the file's own bytes: a rewrite beyond them leaves their ETags
// as they were, and only the digest of the whole stream tells the first run's object from today's.
// The time is put back to the nanosecond, or moved within its second.
BOOST_DATA_TEST_CASE(resume_of_a_plain_object_rewritten_beyond_its_stored_parts_starts_over,
                     bdata::make({TimeAfter::PUT_BACK, TimeAfter::SAME_SECOND}), time)
{
    static int round = 0;
    const std::string name = fmt::format("plain{}.bin", ++round);
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const PlainObjects plain;
    const QFSObject folder = cloudFolder(fmt::format("/integrity/plain{}", round));
    const auto path = makeRandomFile(name, 12 * MIB + 321, 64 + unsigned(round));
    const auto job = backupJob(name);
    stopAfterParts(job, path, folder, 1);
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record && !record->eTags.empty());
    BOOST_REQUIRE_LT(record->uploadedSize, 12 * MIB + 321 - 70000);

    rewriteTail(path, 70000, time);
    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    const auto creates = callsOf(since, "POST", "/files");
    BOOST_TEST(creates.size() == 1U);
    for (const auto& create : creates)
        BOOST_TEST(create.at("json").at("recipe").at("cryptoMethod") == "CryptoNone");
    // With the key of the last create request for the file, whichever run sent it.
    BOOST_TEST(restored(second, 0, name) == readLocal(path));
    BOOST_TEST(!svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
    BOOST_TEST(openUploads().count(record->uploadId) == 0U);
}

// The first pass keeps the compressed stream in the cache file, which the second pass and the
// transfer read: a change in the middle of the first pass (a region already read, one not yet read,
// the time put back) would leave a self-consistent mix of both versions there. Encrypted and plain.
BOOST_DATA_TEST_CASE(a_change_during_the_first_pass_of_a_compressed_file_is_prepared_again,
                     bdata::make({false, true}), plainObject)
{
    static int round = 0;
    const std::string name = fmt::format("halfread{}.txt", ++round);
    const QFSObject folder = cloudFolder(fmt::format("/integrity/halfread{}", round));
    constexpr std::uint64_t size = 12 * MIB;
    constexpr std::uint64_t tail = 70000;
    const auto path = makeTextFile(name, size, 110 + unsigned(round));
    const SlowLzma slower;
    std::optional<PlainObjects> plain;
    if (plainObject)
        plain.emplace();
    const auto job = backupJob(name);
    ChangeWhileRead change(path, MIB, tail);
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(job), path, folder);
    change.stop();
    const auto offset = change.offsetAfter();
    BOOST_REQUIRE(offset.has_value());
    BOOST_TEST_MESSAGE("reader at " << *offset << " of " << size << " right after the change");
    BOOST_REQUIRE_LT(*offset, size - tail);
    BOOST_REQUIRE_EQUAL(errorOf(uploader), "");
    const auto creates = callsOf(since, "POST", "/files");
    BOOST_REQUIRE_EQUAL(creates.size(), 1U);
    BOOST_TEST(creates[0].at("json").at("recipe").at("compression") == true);
    BOOST_TEST(restored(uploader, since, name) == readLocal(path));
}

// (pass during which the end of the file is rewritten, its time afterwards, error, create requests)
BOOST_DATA_TEST_CASE(a_change_under_the_passes_never_commits_an_object_that_fails_its_restore,
                     bdata::make({"PreparationPass2", "Uploading", "PreparationPass2"}) ^
                         bdata::make({TimeAfter::PUT_BACK, TimeAfter::PUT_BACK, TimeAfter::SAME_SECOND}) ^
                         bdata::make({"", "", "File was changed during the uploading"}) ^ bdata::make({1U, 2U, 0U}),
                     pass, time, expectedError, expectedCreates)
{
    static int round = 0;
    const std::string name = fmt::format("changed{}.bin", ++round);
    const QFSObject folder = cloudFolder(fmt::format("/integrity/changed{}", round));
    const auto path = makeRandomFile(name, 3 * MIB + 5, 70 + unsigned(round));
    const OnPass change(path, pass, [&] { rewriteTail(path, 70000, time); });
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_REQUIRE(change.done());
    const std::string error = errorOf(uploader);
    // The job error is the message, then the paths once.
    const auto paths = fmt::format(" {} <-> {}", path.string(), (folder.getTrunkPath() / name).string());
    BOOST_TEST(error == (std::string(expectedError).empty() ? std::string() : expectedError + paths));
    BOOST_TEST(callsOf(since, "POST", "/files").size() == expectedCreates);
    if (std::string(expectedError).empty())
        BOOST_TEST(restored(uploader, since, name) == readLocal(path));
    else
        BOOST_TEST(callsStartingWith(since, "PUT", "/files/").empty());
}

// (commit status, its body, refusals, commit requests, error): the content goes up once, and a
// lasting 5xx is no exception to the bound.
BOOST_DATA_TEST_CASE(a_refused_commit_is_sent_again_alone_a_few_times,
                     bdata::make({409, 200, 409, 500, 503}) ^
                         bdata::make({nlohmann::json{{"errorMessage", "Conflict"}, {"misc", ""}},
                                      nlohmann::json("<html>not a reply</html>"),
                                      nlohmann::json{{"errorMessage", "Conflict"}, {"misc", ""}},
                                      nlohmann::json{{"errorMessage", "Internal"}, {"misc", ""}},
                                      nlohmann::json("<html>unavailable</html>")}) ^
                         bdata::make({12, 2, 1, 12, 12}) ^ bdata::make({3U, 3U, 2U, 3U, 3U}) ^
                         bdata::make({"Service error (broken upload)", "", "", "Service error (broken upload)",
                                      "Service error (broken upload)"}),
                     status, body, refusals, expectedCommits, expectedError)
{
    static int round = 0;
    const std::string name = fmt::format("commit{}.bin", ++round);
    const QFSObject folder = cloudFolder(fmt::format("/integrity/commit{}", round));
    const auto path = makeRandomFile(name, 300000, 80 + unsigned(round));
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", R"(^/files/\d+$)"}, {"count", refusals}, {"status", status},
                        {"body", body}});
    const auto since = emulator().lastSeq();

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    BOOST_TEST(errorOf(uploader).rfind(expectedError, 0) == 0U, errorOf(uploader));
    BOOST_TEST(callsStartingWith(since, "PUT", "/qv-emulator-objects/").size() == 1U);
    BOOST_TEST(callsStartingWith(since, "PUT", "/files/").size() == expectedCommits);
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    if (std::string(expectedError).empty())
        BOOST_TEST(restored(uploader, since, name) == readLocal(path));
}

// The stored parts are 5 MiB; today's part size is 6 MiB: skipping 6 MiB per stored part would
// send a stream with a hole in it.
BOOST_AUTO_TEST_CASE(resume_after_the_part_size_changed_starts_over)
{
    const SinkOwnRequests ownRequests;
    const QFSObject folder = cloudFolder("/integrity/partsize");
    const auto path = makeRandomFile("partsize.bin", 16 * MIB, 91);
    const auto job = backupJob("part size");
    {
        const PartSize parts(5);
        stopAfterParts(job, path, folder, 1);
    }
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);

    const PartSize parts(6);
    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").size() == 1U);
    BOOST_TEST(restored(second, since, "partsize.bin") == readLocal(path));
    BOOST_TEST(openUploads().count(record->uploadId) == 0U);
}

// Stopped after the multipart upload started and before its first part was stored.
BOOST_AUTO_TEST_CASE(a_record_saved_before_any_part_resumes_from_part_one)
{
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder("/integrity/noparts");
    const auto path = makeRandomFile("noparts.bin", 12 * MIB, 95);
    const auto job = backupJob("no parts");
    const auto before = emulator().lastSeq();
    stopAfterParts(job, path, folder, 0);
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);
    BOOST_REQUIRE(sentPartNumbers(before).size() <= 1U);
    // The first part, held at the store, may still be answered while the stop ends the upload:
    // the resume sends every part the record does not hold, from the first on.
    std::set<std::uint64_t> missing{1, 2, 3};
    for (std::uint64_t part = 1; part <= record->eTags.size(); ++part)
        missing.erase(part);
    BOOST_REQUIRE(missing.count(2) == 1U);

    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").empty());
    BOOST_TEST(sentPartNumbers(since) == missing);
    BOOST_TEST(restored(second, 0, "noparts.bin") == readLocal(path));
}

// Every start of the daemon removes expired records before its first pass: a record kept for a
// resume (after a crash, a kill or a stop) must survive that, and the upload go on after its parts.
BOOST_AUTO_TEST_CASE(a_record_survives_the_expiry_run_of_the_next_start_and_resumes)
{
    const SinkOwnRequests ownRequests;
    const PartSize parts(5);
    const QFSObject folder = cloudFolder("/integrity/restart");
    const auto path = makeRandomFile("restart.bin", 20 * MIB, 99);
    const auto job = backupJob("restart");
    stopAfterParts(job, path, folder, 2);
    const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
    BOOST_REQUIRE(record);

    svc<db::MultipartUploadDAO>()->removeExpired();
    BOOST_REQUIRE(svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path));
    const auto since = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(callsOf(since, "POST", "/files").empty());
    const auto sent = sentPartNumbers(since);
    BOOST_REQUIRE(!sent.empty());
    BOOST_TEST(*sent.begin() == record->eTags.size() + 1);
    BOOST_TEST(restored(second, 0, "restart.bin") == readLocal(path));
}

// A renewal whose text does not parse: one job error, and the credentials of the text in none.
BOOST_AUTO_TEST_CASE(an_unreadable_renewed_token_reports_one_error_without_secrets)
{
    const SinkOwnRequests ownRequests;
    const QFSObject folder = cloudFolder("/integrity/renewal");
    const auto path = makeRandomFile("renewal.bin", 12 * MIB, 97);
    std::mutex mutex;
    std::vector<std::string> errors;
    const boost::signals2::scoped_connection errorSlot = signalQfsObjectError.connect(
        [&](const JobSetPtr&, const QFSObject& object, const std::string& message, logs::LogLevel) {
            if (object.getLocalPath() == path) {
                std::lock_guard lock(mutex);
                errors.push_back(message);
            }
        });
    emulator().control("POST", "/faults/upload", {{"kind", "expired-token"}, {"count", 1}, {"skip", 1}});
    emulator().control("POST", "/faults",
                       {{"method", "GET"}, {"pathRegex", "^/files/metadata/multiparttoken/"}, {"count", 1},
                        {"status", 200},
                        {"body", {{"multiPartToken", "MULTI_PART|x|qv-emulator-objects|k|AKIDX|S3CR3T-KEY"}}}});

    const auto uploader = uploadAndWait(Uploader::create(), path, folder);
    std::lock_guard lock(mutex);
    BOOST_TEST(errors == std::vector<std::string>{"Multi-part upload expired"}, boost::test_tools::per_element());
    BOOST_TEST(errorOf(uploader).find("S3CR3T") == std::string::npos);
}

// The file grows while its create waits at the service (another device's newer copy written over
// it): the transfer reads more than it prepared. The upload ends at once as changed, instead of
// trying the old stream again and again, and the next one sends the file as it is now.
BOOST_AUTO_TEST_CASE(a_file_grown_after_it_was_prepared_goes_up_as_it_is_now)
{
    const SinkOwnRequests ownRequests;
    const QFSObject folder = cloudFolder("/integrity/grown");
    const auto path = makeRandomFile("grown.bin", 100, 121);
    const auto job = backupJob("grown");
    emulator().control("POST", "/faults",
                       {{"method", "POST"}, {"path", "/files"}, {"bodyContains", "grown.bin"}, {"hold", "grown"}});
    const auto since = emulator().lastSeq();
    std::jthread writer([&] {
        // Bounded: the upload's own wait ends the test when the create never comes.
        eventually([&] { return !callsOf(since, "POST", "/files").empty(); }, std::chrono::seconds(60));
        makeRandomFile("grown.bin", 4000, 122);
        emulator().control("POST", "/faults/release", {{"hold", "grown"}});
    });
    const auto first = uploadAndWait(Uploader::create(job), path, folder);
    writer.join();
    emulator().control("DELETE", "/faults");
    BOOST_TEST(errorOf(first).rfind("File was changed during the uploading", 0) == 0U, errorOf(first));

    const auto again = emulator().lastSeq();
    const auto second = uploadAndWait(Uploader::create(job), path, folder);
    BOOST_REQUIRE_EQUAL(errorOf(second), "");
    BOOST_TEST(restored(second, again, "grown.bin") == readLocal(path));
}

BOOST_AUTO_TEST_SUITE_END()
