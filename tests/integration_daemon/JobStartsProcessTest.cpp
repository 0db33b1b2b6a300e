// Manual starts of the real daemon's jobs from the service's device actions: a continuous job
// stopped while its large file's completion was held sends that file once started again, and it
// restores byte for byte; one started again while the store still joins the stopped upload's parts
// commits what the store joined without sending the file again; a restore job whose start comes
// in the same poll as the configuration change that brings it begins.
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"

// Named, since the folder's files share one unity build.
namespace qv::test::job_starts {

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t PART_MIB = 5;
constexpr char FILE_NAME[] = "big.bin";
constexpr auto JOB_WAIT = std::chrono::seconds(120);
// Device actions the service queues for a device.
constexpr int ACTION_STOP_BACKUP = 0;
constexpr int ACTION_START_BACKUP = 1;
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr int ACTION_START_DEVICE_JOB = 70;
constexpr int ACTION_DEVICE_CONFIG_MODIFIED = 80;

std::string randomBytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = engine();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// The object id of a successful commit (PUT /files/<id>) after `since`.
std::optional<std::int64_t> committedId(std::int64_t since)
{
    std::optional<std::int64_t> id;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        const std::string digits = path.rfind("/files/", 0) == 0 ? path.substr(7) : std::string();
        if (call.at("method") == "PUT" && call.at("status") == 200 && !digits.empty() &&
            digits.find_first_not_of("0123456789") == std::string::npos)
            id = std::stoll(digits);
    }
    return id;
}

// How many calls after `since` match: creates of the file (POST /files naming it), parts sent to the
// store (PUT ...partNumber=) and successful commits (PUT /files/<id>).
struct UploadCalls {
    int creates = 0;
    int parts = 0;
    int commits = 0;
};

UploadCalls uploadCalls(std::int64_t since)
{
    UploadCalls counted;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        const std::string method = call.at("method").get<std::string>();
        if (method == "POST" && path.substr(0, path.find('?')) == "/files" && call.contains("json") && call.at("json").contains("qfsObject") &&
            call.at("json").at("qfsObject").value("name", "") == FILE_NAME)
            ++counted.creates;
        if (method == "PUT" && path.find("partNumber=") != std::string::npos)
            ++counted.parts;
        if (method == "PUT" && call.at("status") == 200 && path.rfind("/files/", 0) == 0 && path.size() > 7 &&
            path.find_first_not_of("0123456789", 7) == std::string::npos)
            ++counted.commits;
    }
    return counted;
}

// The calls to the store after `since` with that method and a path holding `pathPart`.
std::vector<json> storeCalls(std::int64_t since, const std::string& method, const std::string& pathPart)
{
    std::vector<json> found;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        if (call.at("method") == method && path.rfind("/qv-emulator-objects/", 0) == 0 &&
            path.find(pathPart) != std::string::npos)
            found.push_back(call);
    }
    return found;
}

// The sequence number of the first of those calls answered `status`; 0 while there is none.
std::int64_t firstAnswered(std::int64_t since, const std::string& method, const std::string& pathPart, int status)
{
    for (const auto& call : storeCalls(since, method, pathPart))
        if (call.at("status") == status)
            return call.at("seq").get<std::int64_t>();
    return 0;
}

// Whether every fault queued so far has met its call (a held one is then waiting for its release).
bool faultsMet()
{
    return emulator().control("GET", "/faults").empty();
}

void hold(const std::string& name, json fault)
{
    fault["hold"] = name;
    fault["count"] = 1;
    emulator().control("POST", "/faults", fault);
}

// A restore job of the device document that brings the cloud folder back below the target.
json restoreJob(const std::string& id, const fs::path& target, const std::string& cloudPath, const std::string& start)
{
    return {{"id", id},
            {"name", "restore " + id.substr(0, 8)},
            {"enabled", true},
            {"schedule", 7},
            {"dtStart", start},
            {"iDirection", 2},
            {"overwriteDirective", 1},
            {"strTargetPath", target.string()},
            {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", cloudPath}}})}};
}

// A daemon home whose one backup job holds one file of random bytes, in parts of PART_MIB. A size
// no other test uses keeps the file from being found as a twin of another test's object.
struct StartedJob {
    StartedJob(const std::string& name, const std::string& schedule, std::uint64_t size)
        : work(fs::current_path() / fs::unique_path("qv-starts-%%%%-%%%%")), content(randomBytes(size, size)),
          home(name, {{"DefaultJobDirs", (work / "data").string()},
                      {"DefaultJobNames", "Starts"},
                      {"DefaultJobDirsEnabled", "no"},
                      {"DefaultJobSchedule", schedule},
                      {"DefaultJobStartIfNotFinished", "yes"},
                      {"SyncDefaultJobEnabled", "no"},
                      {"LogLevel", "TRACE"},
                      {"MultipartPartSize", std::to_string(PART_MIB)}})
    {
        fs::create_directories(work / "data");
        std::ofstream((work / "data" / FILE_NAME).string(), std::ios::binary) << content;
        emulator().control("POST", fmt::format("/accounts/{}/quota", DAEMON_USER), {{"maxFileLength", 1LL << 40}});
    }
    ~StartedJob()
    {
        daemon.reset();
        boost::system::error_code ignored;
        fs::remove_all(work, ignored);
    }

    // Starts the daemon and turns the job on.
    void start(std::int64_t since)
    {
        daemon = std::make_unique<Process>(home, std::vector<std::string>{"-b", "-c", home.configDir().string()});
        BOOST_REQUIRE_MESSAGE(home.waitForLog("Submitted backup configuration with generation"), home.log());
        deviceId = home.deviceId();
        const auto puts = callsOf(since, "PUT", fmt::format("/devices/backupconfiguration/{}", deviceId));
        BOOST_REQUIRE_EQUAL(puts.size(), 1u);
        auto document = puts[0].at("json");
        auto& ruleSet = document.at("backupRuleSets")[0];
        ruleSet["enabled"] = true;
        jobId = ruleSet.at("jobId").get<std::string>();
        emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId), document);
        home.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");
    }

    std::string cloudDataPath() const
    {
        return emulator().control("GET", fmt::format("/objects/{}", deviceId)).at("path").get<std::string>() +
               (work / "data").string();
    }

    fs::path restoredFile(const fs::path& target) const { return target / "data" / FILE_NAME; }

    // The file restored below the target by a restore job, once it is whole.
    bool restored(const fs::path& target) const
    {
        return fs::exists(restoredFile(target)) && fileText(restoredFile(target)).size() == content.size();
    }

    fs::path work;
    std::string content;
    DaemonHome home;
    std::unique_ptr<Process> daemon;
    std::int64_t deviceId = 0;
    std::string jobId;
};

} // namespace

BOOST_AUTO_TEST_SUITE(job_starts_process)

// The stop comes while the store holds the completion of the file's upload; the start comes once
// the stopped run is over. The continuous job, still "running" for its watcher, must scan again.
BOOST_AUTO_TEST_CASE(a_stopped_continuous_job_sends_the_file_the_stop_cut_off_once_started_again)
{
    StartedJob job("starts-continuous", "Continuous", 2 * PART_MIB * MIB + 4321);
    // The store's POSTs are the multipart create, then the completion (parts are PUTs); a fault's
    // path leaves the query out.
    hold("completion", {{"method", "POST"}, {"pathRegex", "^/qv-emulator-objects/"}, {"skip", 1}});
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(eventually(faultsMet, JOB_WAIT), job.home.log());

    job.home.queueAction(ACTION_STOP_BACKUP, job.jobId);
    BOOST_REQUIRE_MESSAGE(job.home.waitForLog("Manual stop job Starts"), job.home.log());
    emulator().control("POST", "/faults/release", {{"hold", "completion"}});
    // Not fatal: without the line the start still shows whether the stopped file is sent.
    BOOST_TEST(job.home.waitForLog("Backup job 'Starts' stopped"));
    BOOST_REQUIRE(!committedId(start));

    const auto since = emulator().lastSeq();
    job.home.queueAction(ACTION_START_BACKUP, job.jobId);
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(since)).has_value(); }, JOB_WAIT),
                          job.home.log());

    const fs::path target = job.work / "restored";
    fs::create_directories(target);
    const std::string restoreId = "3c9e1a47-5b2d-4f60-8e1c-7a2b3c4d5e6f";
    emulator().control("POST", fmt::format("/devices/{}/device-configuration", job.deviceId),
                       {{"drss", json::array({restoreJob(restoreId, target, job.cloudDataPath(),
                                                         "2020-01-01T00:00:00Z")})}});
    job.home.queueAction(ACTION_DEVICE_CONFIG_MODIFIED, "");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return job.restored(target); }, JOB_WAIT), job.home.log());
    BOOST_TEST((fileText(job.restoredFile(target)) == job.content));
    // The store had joined the parts: the start sends the commit alone, once.
    const auto calls = uploadCalls(start);
    BOOST_TEST(calls.creates == 1);
    BOOST_TEST(calls.parts == 3);
    BOOST_TEST(calls.commits == 1);
}

// The stop comes while the store joins the parts of the file's upload, and the start comes while it
// still joins them: the store holds no object yet, and the upload takes no part meanwhile. The
// resumed upload's last part, sent again, is refused as gone; the store is asked again, and once
// the join is over the object it joined is committed: nothing is sent again in full.
BOOST_AUTO_TEST_CASE(a_start_while_the_store_joins_the_stopped_upload_commits_the_join)
{
    StartedJob job("starts-joining", "Continuous", 2 * PART_MIB * MIB + 5432);
    emulator().control("POST", "/objectstore/faults", {{"operation", "complete"}, {"hold", "join"}});
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return firstAnswered(start, "POST", "uploadId=", 200) != 0; }, JOB_WAIT),
                          job.home.log());

    job.home.queueAction(ACTION_STOP_BACKUP, job.jobId);
    BOOST_REQUIRE_MESSAGE(job.home.waitForLog("Backup job 'Starts' stopped"), job.home.log());
    BOOST_REQUIRE(!committedId(start));

    const auto since = emulator().lastSeq();
    job.home.queueAction(ACTION_START_BACKUP, job.jobId);
    std::int64_t refused = 0;
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  refused = firstAnswered(since, "PUT", "partNumber=", 404);
                                  return refused != 0 || committedId(since);
                              },
                              JOB_WAIT),
                          job.home.log());
    BOOST_REQUIRE_NE(refused, 0);
    // The join ends only once a question after the refusal found no object yet; a start over would
    // create the file anew instead.
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  return firstAnswered(refused, "HEAD", "", 404) != 0 ||
                                         uploadCalls(since).creates != 0;
                              },
                              JOB_WAIT),
                          job.home.log());
    BOOST_REQUIRE_EQUAL(uploadCalls(since).creates, 0);
    emulator().control("POST", "/objectstore/faults/release", {{"hold", "join"}});
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(since)).has_value(); }, JOB_WAIT),
                          job.home.log());

    const fs::path target = job.work / "restored";
    fs::create_directories(target);
    const std::string restoreId = "5fb14d6a-8e2f-4a93-b05d-ad5e6f708192";
    emulator().control("POST", fmt::format("/devices/{}/device-configuration", job.deviceId),
                       {{"drss", json::array({restoreJob(restoreId, target, job.cloudDataPath(),
                                                         "2020-01-01T00:00:00Z")})}});
    job.home.queueAction(ACTION_DEVICE_CONFIG_MODIFIED, "");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return job.restored(target); }, JOB_WAIT), job.home.log());
    BOOST_TEST((fileText(job.restoredFile(target)) == job.content));
    // One create, each part once and the last one again, one completion, one commit.
    const auto calls = uploadCalls(start);
    BOOST_TEST(calls.creates == 1);
    BOOST_TEST(calls.parts == 4);
    BOOST_TEST(calls.commits == 1);
    BOOST_TEST(storeCalls(start, "DELETE", "").empty());
    BOOST_TEST(storeCalls(since, "POST", "uploadId=").empty());
}

// The actions poll is held while the service gets the restore job and queues both the change and
// the start: one answer brings them. The job's own schedule is far off, so only the start runs it.
BOOST_AUTO_TEST_CASE(a_restore_started_in_the_poll_that_brings_its_job_begins)
{
    StartedJob job("starts-restore", "Daily", 3 * MIB + 765);
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return committedId(start).has_value(); }, JOB_WAIT), job.home.log());

    hold("poll", {{"method", "GET"}, {"pathRegex", "/devices/events/actions/"}});
    BOOST_REQUIRE_MESSAGE(eventually(faultsMet, JOB_WAIT), job.home.log());
    const fs::path target = job.work / "restored";
    fs::create_directories(target);
    const std::string restoreId = "4da02b58-6c3e-4071-9f2d-8b3c4d5e6f70";
    emulator().control("POST", fmt::format("/devices/{}/device-configuration", job.deviceId),
                       {{"drss", json::array({restoreJob(restoreId, target, job.cloudDataPath(),
                                                         "2099-01-01T00:00:00Z")})}});
    job.home.queueAction(ACTION_DEVICE_CONFIG_MODIFIED, "");
    job.home.queueAction(ACTION_START_DEVICE_JOB, restoreId);
    emulator().control("POST", "/faults/release", {{"hold", "poll"}});

    BOOST_REQUIRE_MESSAGE(eventually([&] { return job.restored(target); }, JOB_WAIT), job.home.log());
    BOOST_TEST((fileText(job.restoredFile(target)) == job.content));
    BOOST_TEST(job.home.logCount("Manual start job restore 4da02b58") == 1);
    BOOST_TEST(job.home.logCount("Device action StartSync dropped") == 0);

    // A start for a job no configuration brings is dropped after a few polls, with a word in the log.
    job.home.queueAction(ACTION_START_DEVICE_JOB, "5eb13c69-7d4f-4182-a03e-9c4d5e6f7081");
    BOOST_TEST(job.home.waitForLog("Device action StartSync dropped: no job of this device has the id "
                                             "5eb13c69-7d4f-4182-a03e-9c4d5e6f7081"),
               job.home.log());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test::job_starts
