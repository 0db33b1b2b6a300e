// The real daemon against the emulator, end to end: a new device's default job, enabled by a
// server-side edit that also excludes an extension, runs at once over a fixture tree and leaves
// exactly the ordinary files in the cloud with the run's reports and counters; a second run uploads
// nothing; a restore job from the device document brings the tree back byte for byte with its
// modification times, overwrite directive 3 keeps the files the user changed and writes
// "name(1).ext" beside them, and relative or system targets are refused; a restore job's second run
// downloads nothing; a frozen object is retried on the restore schedule until it thaws; a file that
// can never come down ends the job "Finished with errors" with an error that names it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "db/DbTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using json = nlohmann::json;

constexpr std::int64_t BACKUP_SIZE_LIMIT = 512 * 1024;
constexpr char BACKUP_JOB_NAME[] = "Fixture";
constexpr int CLOUD_FOLDER_TYPE = 100;
constexpr char FINISHED_WITH_ERRORS[] = "Finished with errors";
constexpr auto JOB_WAIT = std::chrono::seconds(120);
// Device actions the service queues for a device.
constexpr int ACTION_START_BACKUP = 1;
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr int ACTION_DEVICE_CONFIG_MODIFIED = 80;
// Starts a device job (a restore job as well as the sync job) at once.
constexpr int ACTION_START_DEVICE_JOB = 70;
// Restore jobs of the device document.
constexpr char ARCHIVED_JOB[] = "7b2a1d3f-4c5e-4f60-9b0c-1d2e3f4a5b6c";
constexpr char RELATIVE_JOB[] = "8c3b2e40-5d6f-4071-8c1d-2e3f4a5b6c7d";
constexpr char SYSTEM_JOB[] = "9d4c3f51-6e70-4182-9d2e-3f4a5b6c7d8e";
constexpr char AGAIN_JOB[] = "ae5d4062-7f81-4293-ae3f-4a5b6c7d8e9f";
constexpr char FROZEN_JOB[] = "bf6e5173-8092-43a4-bf40-5b6c7d8e9fa0";
constexpr char LOST_JOB[] = "c07f6284-91a3-44b5-8051-6c7d8e9fa0b1";
// The restored file directive 3 finds as the cloud holds it; the others the user changed.
constexpr char UNCHANGED_FILE[] = "with space.txt";
constexpr std::time_t USER_EDIT_TIME = 1'700'000'000;

void writeFile(const fs::path& file, const std::string& content, std::time_t modified)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << content;
    fs::last_write_time(file, modified);
}

std::string randomBytes(std::size_t size)
{
    std::mt19937 engine(size);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = char(engine());
    return bytes;
}

// Relative path → (size, modification time) of every regular file below the folder.
std::map<std::string, std::pair<std::uintmax_t, std::time_t>> localFiles(const fs::path& root)
{
    std::map<std::string, std::pair<std::uintmax_t, std::time_t>> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            files[it->path().lexically_relative(root).string()] = {fs::file_size(it->path()),
                                                                   fs::last_write_time(it->path())};
    return files;
}

// Relative cloud path → object of every file below the folder object.
void cloudFiles(std::int64_t folderId, const std::string& prefix, std::map<std::string, json>& files)
{
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER, folderId))) {
        const auto path = prefix + child.at("name").get<std::string>();
        if (child.at("type") == CLOUD_FOLDER_TYPE)
            cloudFiles(child.at("objectId").get<std::int64_t>(), path + "/", files);
        else
            files[path] = child;
    }
}

struct Installation;
Installation* current = nullptr;

// One daemon for the whole suite: its device, fixture tree and backup job.
struct Installation {
    // Not below /tmp, which the upload rules leave out.
    fs::path work = fs::current_path() / fs::unique_path("qv-e2e-%%%%-%%%%");
    fs::path fixture = work / "fixture";
    DaemonHome home{"e2e",
                    {{"DefaultJobDirs", fixture.string()},
                     {"DefaultJobNames", BACKUP_JOB_NAME},
                     {"DefaultJobDirsEnabled", "no"},
                     {"DefaultJobSchedule", "Daily"},
                     {"DefaultJobStartIfNotFinished", "yes"},
                     {"SyncDefaultJobEnabled", "no"},
                     // Retries wait seconds instead of minutes.
                     {"RestoreRetryMinute", "1"}}};
    std::unique_ptr<Process> daemon;
    std::int64_t deviceId = 0;
    std::string jobId;
    // The fixture's files the backup takes.
    std::set<std::string> expected = {"notes.txt", "with space.txt", "data/random.bin", "data/deep/empty.txt"};
    // A folder of many small files: uploads that finish together share commits of their rows, and
    // its listing is stored in several groups by the restore.
    static constexpr int manyFiles = 300;
    std::uintmax_t expectedBytes = 20000 + 6 + 300'000;

    Installation()
    {
        writeFile(fixture / "notes.txt", std::string(20000, 'n'), 1'600'000'000);
        writeFile(fixture / "with space.txt", "space\n", 1'600'000'100);
        writeFile(fixture / "data" / "random.bin", randomBytes(300'000), 1'500'000'000);
        writeFile(fixture / "data" / "deep" / "empty.txt", "", 1'400'000'000);
        for (int i = 0; i < manyFiles; ++i) {
            const std::string name = fmt::format("many/small{:03}.txt", i);
            const std::string content = fmt::format("small file {}\n", i) + randomBytes(100 + i);
            writeFile(fixture / name, content, 1'600'000'000 + i);
            expected.insert(name);
            expectedBytes += content.size();
        }
        writeFile(fixture / "skip.tmp", "excluded by extension", 1'600'000'000);
        writeFile(fixture / "big.bin", std::string(BACKUP_SIZE_LIMIT + 1, 'b'), 1'600'000'000);
        makeSocket((fixture / "sock").string());
        fs::create_directory_symlink(fixture, fixture / "data" / "loop");
        emulator().control("POST", fmt::format("/accounts/{}/quota", DAEMON_USER),
                           {{"maxFileLength", BACKUP_SIZE_LIMIT}});
        current = this;
    }
    ~Installation()
    {
        current = nullptr;
        daemon.reset();
        boost::system::error_code ignored;
        fs::remove_all(work, ignored);
    }

    json reports(const std::string& kind) const
    {
        json found = json::array();
        for (const auto& report : emulator().control("GET", fmt::format("/devices/{}/reports", deviceId)))
            if (report.at("kind") == kind)
                found.push_back(report);
        return found;
    }

    // The job's reports with this status, once there are at least `count` of them.
    json waitForJobStatus(const std::string& job, const std::string& status, std::size_t count = 1) const
    {
        json found;
        eventually(
            [&] {
                found = json::array();
                for (const auto& report : reports("job"))
                    if (report.at("job") == job && report.at("doc").value("status", "") == status)
                        found.push_back(report.at("doc"));
                return found.size() >= count;
            },
            JOB_WAIT);
        return found;
    }

    // The statuses the job reported, in order.
    std::vector<std::string> jobStatuses(const std::string& job) const
    {
        std::vector<std::string> statuses;
        for (const auto& report : reports("job"))
            if (report.at("job") == job)
                statuses.push_back(report.at("doc").value("status", ""));
        return statuses;
    }

    // The job's error reports, as sent.
    std::vector<json> errors(const std::string& job) const
    {
        std::vector<json> found;
        for (const auto& report : reports("error"))
            if (report.at("job") == job)
                found.push_back(report.at("doc"));
        return found;
    }

    int errorCount(const std::string& job, const std::string& description) const
    {
        int count = 0;
        for (const auto& report : reports("error"))
            count += report.at("job") == job && report.at("doc").value("description", "") == description;
        return count;
    }

    std::map<std::string, json> cloudFixture() const
    {
        std::int64_t folder = deviceId;
        // The fixture's folder lies below the device node along its local path.
        for (const auto& part : fixture) {
            if (part == "/")
                continue;
            std::optional<std::int64_t> next;
            for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER, folder)))
                if (child.at("name") == part.string())
                    next = child.at("objectId").get<std::int64_t>();
            if (!next)
                return {};
            folder = *next;
        }
        std::map<std::string, json> files;
        cloudFiles(folder, "", files);
        return files;
    }

    std::string cloudFixturePath() const
    {
        return emulator().control("GET", fmt::format("/objects/{}", deviceId)).at("path").get<std::string>() +
               fixture.string();
    }

    void editDeviceDocument(const json& ruleSets) const
    {
        emulator().control("POST", fmt::format("/devices/{}/device-configuration", deviceId), {{"drss", ruleSets}});
        home.queueAction(ACTION_DEVICE_CONFIG_MODIFIED, "");
    }
};

json restoreJob(const std::string& id, const fs::path& target, const std::string& cloudPath, int directive)
{
    return {{"id", id},
            {"name", "restore " + id.substr(0, 8)},
            {"enabled", true},
            {"schedule", 7},
            {"dtStart", "2020-01-01T00:00:00Z"},
            {"iDirection", 2},
            {"overwriteDirective", directive},
            {"strTargetPath", target.string()},
            {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", cloudPath}}})}};
}

// "data/x.bin" → "data/x(1).bin": the name directive 3 gives the first restored copy.
std::string numberedCopy(const std::string& path)
{
    const fs::path file(path);
    return (file.parent_path() / (file.stem().string() + "(1)" + file.extension().string())).string();
}

// Every call since `since` that asked for a file's content: its download information or its bytes.
std::size_t contentCalls(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since)) {
        const auto path = call.at("path").get<std::string>();
        count += call.at("method") == "GET" &&
                 (path.rfind("/files/downloadinfo/", 0) == 0 || path.rfind("/qv-emulator-objects/", 0) == 0);
    }
    return count;
}

Installation& installation()
{
    BOOST_REQUIRE(current);
    return *current;
}

} // namespace

BOOST_AUTO_TEST_SUITE(backup_restore_process, *boost::unit_test::fixture<Installation>())

BOOST_AUTO_TEST_CASE(a_job_enabled_by_the_service_backs_up_exactly_the_ordinary_files)
{
    auto& it = installation();
    const auto start = emulator().lastSeq();
    it.daemon = std::make_unique<Process>(it.home, std::vector<std::string>{"-b", "-c", it.home.configDir().string()});
    BOOST_REQUIRE_MESSAGE(it.home.waitForLog("Submitted backup configuration with generation"), it.home.log());
    it.deviceId = it.home.deviceId();
    const auto puts = callsOf(start, "PUT", fmt::format("/devices/backupconfiguration/{}", it.deviceId));
    BOOST_REQUIRE_EQUAL(puts.size(), 1u);
    // The service's user enables the new device's job and excludes an extension.
    auto document = puts[0].at("json");
    BOOST_REQUIRE_EQUAL(document.at("backupRuleSets").size(), 1u);
    auto& ruleSet = document.at("backupRuleSets")[0];
    BOOST_TEST(ruleSet.at("enabled") == false);
    ruleSet["enabled"] = true;
    ruleSet.at("brs").push_back({{"verb", 0}, {"predicate", 0}, {"exts", {"tmp"}}});
    it.jobId = ruleSet.at("jobId").get<std::string>();
    emulator().control("POST", fmt::format("/devices/{}/backup-configuration", it.deviceId), document);
    it.home.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");

    // The socket and the file over the plan's limit are job errors: the run ends "Finished with errors".
    const auto finished = it.waitForJobStatus(it.jobId, FINISHED_WITH_ERRORS);
    BOOST_REQUIRE_MESSAGE(finished.size() == 1, json(it.jobStatuses(it.jobId)) << "\n" << it.home.log());

    // New content is announced with POST /files; the second run must make none.
    BOOST_TEST(callsOf(start, "POST", "/files").size() >= 3u);
    const auto cloud = it.cloudFixture();
    std::set<std::string> names;
    for (const auto& [path, object] : cloud)
        names.insert(path);
    BOOST_TEST(names == it.expected, boost::test_tools::per_element());
    const auto local = localFiles(it.fixture);
    for (const auto& [path, object] : cloud) {
        BOOST_TEST(object.at("size") == local.at(path).first, path);
        BOOST_TEST(object.at("pending") == false, path);
    }

    // The job reports of the run (the passing statuses reach the service only with the current
    // activity, every 30 seconds at most), and the final counters.
    BOOST_TEST(it.jobStatuses(it.jobId) == (std::vector<std::string>{"Started", FINISHED_WITH_ERRORS}),
               boost::test_tools::per_element());
    const auto& last = finished.back();
    BOOST_TEST(last.at("transferred") == it.expected.size());
    BOOST_TEST(last.at("transferredSize") == it.expectedBytes);
    // Left out: the excluded extension, the file over the limit and the socket.
    BOOST_TEST(last.at("skipped") == 3);
    BOOST_TEST(last.at("remaining") == 0);
    BOOST_TEST(it.errorCount(it.jobId, "Filesystem object has unsupported type: socket_file") == 1);
    BOOST_TEST(it.errorCount(it.jobId,
                             "This file exceeds the maximum individual file size limit for your subscription plan") == 1);
}

BOOST_AUTO_TEST_CASE(a_second_run_uploads_nothing,
                     *boost::unit_test::depends_on("backup_restore_process/"
                                                   "a_job_enabled_by_the_service_backs_up_exactly_the_ordinary_files"))
{
    auto& it = installation();
    const auto before = it.cloudFixture();
    const auto start = emulator().lastSeq();
    it.home.queueAction(ACTION_START_BACKUP, it.jobId);
    const auto finished = it.waitForJobStatus(it.jobId, FINISHED_WITH_ERRORS, 2);
    BOOST_REQUIRE_MESSAGE(finished.size() == 2, it.home.log());
    BOOST_TEST(callsOf(start, "POST", "/files").empty());
    const auto after = it.cloudFixture();
    BOOST_TEST(after.size() == before.size());
    for (const auto& [path, object] : before)
        BOOST_TEST(after.count(path) == 1, path);
}

BOOST_AUTO_TEST_CASE(a_restore_job_brings_the_tree_back_with_its_times,
                     *boost::unit_test::depends_on("backup_restore_process/"
                                                   "a_job_enabled_by_the_service_backs_up_exactly_the_ordinary_files"))
{
    auto& it = installation();
    const fs::path target = it.work / "restored";
    fs::create_directories(target);
    const std::string id = "6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    it.editDeviceDocument(json::array({restoreJob(id, target, it.cloudFixturePath(), 1)}));
    BOOST_REQUIRE_MESSAGE(it.waitForJobStatus(id, "Finished").size() == 1, it.home.log());

    const auto restoredRoot = target / it.fixture.filename();
    const auto restored = localFiles(restoredRoot);
    const auto original = localFiles(it.fixture);
    std::set<std::string> names;
    for (const auto& [path, facts] : restored)
        names.insert(path);
    BOOST_TEST(names == it.expected, boost::test_tools::per_element());
    for (const auto& path : it.expected) {
        BOOST_TEST(fileText(restoredRoot / path) == fileText(it.fixture / path), path);
        BOOST_TEST(restored.at(path).second == original.at(path).second, path);
    }

    // Directive 3 keeps what is there and writes the restored copy beside a file the user changed;
    // a file still as the cloud holds it gets no copy. The unsafe targets of the same document are
    // refused and get nothing.
    for (const auto& path : it.expected)
        if (path != UNCHANGED_FILE)
            fs::last_write_time(restoredRoot / path, USER_EDIT_TIME);
    it.editDeviceDocument(json::array({restoreJob(ARCHIVED_JOB, target, it.cloudFixturePath(), 3),
                                       restoreJob(RELATIVE_JOB, "restored-here", it.cloudFixturePath(), 1),
                                       restoreJob(SYSTEM_JOB, "/etc/qv-restore", it.cloudFixturePath(), 1)}));
    BOOST_REQUIRE_MESSAGE(it.waitForJobStatus(ARCHIVED_JOB, "Finished").size() == 1, it.home.log());
    std::set<std::string> withCopies;
    for (const auto& path : it.expected) {
        withCopies.insert(path);
        if (path == UNCHANGED_FILE)
            continue;
        BOOST_TEST(fs::last_write_time(restoredRoot / path) == USER_EDIT_TIME, path);
        const auto copy = numberedCopy(path);
        withCopies.insert(copy);
        BOOST_TEST(fileText(restoredRoot / copy) == fileText(it.fixture / path), copy);
        BOOST_TEST(fs::last_write_time(restoredRoot / copy) == original.at(path).second, copy);
    }
    names.clear();
    for (const auto& [path, facts] : localFiles(restoredRoot))
        names.insert(path);
    BOOST_TEST(names == withCopies, boost::test_tools::per_element());
    // Each refusal says why.
    const std::string refused = "The location selected for restore is refused: it is ";
    BOOST_TEST(eventually([&] { return it.errorCount(RELATIVE_JOB, refused + "relative") >= 1 &&
                                       it.errorCount(SYSTEM_JOB, refused + "a system folder") >= 1; },
                          JOB_WAIT),
               it.home.log());
    BOOST_TEST(!fs::exists("/etc/qv-restore"));
    BOOST_TEST(!fs::exists(fs::current_path() / "restored-here"));
}

// A second run of a restore job finds every file in place: it asks for no content and changes
// nothing, under either directive (directive 3 compares with the newest numbered copy).
BOOST_AUTO_TEST_CASE(a_restore_jobs_second_run_downloads_nothing,
                     *boost::unit_test::depends_on("backup_restore_process/"
                                                   "a_restore_job_brings_the_tree_back_with_its_times"))
{
    auto& it = installation();
    const fs::path archivedRoot = it.work / "restored" / it.fixture.filename();
    const fs::path againRoot = it.work / "again" / it.fixture.filename();
    fs::create_directories(againRoot.parent_path());
    it.editDeviceDocument(json::array({restoreJob(ARCHIVED_JOB, archivedRoot.parent_path(), it.cloudFixturePath(), 3),
                                       restoreJob(AGAIN_JOB, againRoot.parent_path(), it.cloudFixturePath(), 1)}));
    BOOST_REQUIRE_MESSAGE(it.waitForJobStatus(AGAIN_JOB, "Finished").size() == 1, it.home.log());
    const auto archivedBefore = localFiles(archivedRoot);
    const auto againBefore = localFiles(againRoot);
    BOOST_TEST(againBefore.size() == it.expected.size());

    const auto start = emulator().lastSeq();
    it.home.queueAction(ACTION_START_DEVICE_JOB, ARCHIVED_JOB);
    it.home.queueAction(ACTION_START_DEVICE_JOB, AGAIN_JOB);
    BOOST_REQUIRE_MESSAGE(it.waitForJobStatus(ARCHIVED_JOB, "Finished", 2).size() >= 2, it.home.log());
    BOOST_REQUIRE_MESSAGE(it.waitForJobStatus(AGAIN_JOB, "Finished", 2).size() >= 2, it.home.log());
    BOOST_TEST(contentCalls(start) == 0u);
    BOOST_TEST((localFiles(archivedRoot) == archivedBefore));
    BOOST_TEST((localFiles(againRoot) == againBefore));
}

// A frozen object is set aside with its retry time in the restore store, asked for again on the
// retry schedule while it stays frozen, and comes down once it thaws.
BOOST_AUTO_TEST_CASE(a_frozen_object_is_retried_on_the_restore_schedule,
                     *boost::unit_test::depends_on("backup_restore_process/"
                                                   "a_restore_jobs_second_run_downloads_nothing"))
{
    auto& it = installation();
    const std::string frozenPath = "data/random.bin";
    const auto objectId = it.cloudFixture().at(frozenPath).at("objectId").get<std::int64_t>();
    const auto freeze = fmt::format("/objects/{}/freeze", objectId);
    // Two minutes of the schedule: two seconds with the suite's setting.
    emulator().control("POST", freeze, {{"delay", 2}});
    const fs::path root = it.work / "thawed" / it.fixture.filename();
    fs::create_directories(root.parent_path());
    const auto start = emulator().lastSeq();
    it.editDeviceDocument(json::array({restoreJob(FROZEN_JOB, root.parent_path(), it.cloudFixturePath(), 1)}));

    // Retried: the second failure follows the first on the schedule.
    BOOST_REQUIRE_MESSAGE(it.home.waitForLog("Pending unfreeze on ice storage", 2), it.home.log());
    const auto database = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(it.home.varDir()))
            if (entry.path().extension() == ".db")
                return entry.path();
        return fs::path();
    }();
    std::string row;
    BOOST_REQUIRE_MESSAGE(eventually(
                   [&] {
                       row = sqliteCli(database, fmt::format("select attempt, downloadTime > strftime('%s') - 30 "
                                                             "from RestoredObjects2 where jobId = '{}' and id = {}",
                                                             FROZEN_JOB, objectId));
                       return row.find('|') != std::string::npos && row.substr(0, 2) != "1|";
                   },
                   JOB_WAIT),
               row);
    BOOST_TEST(row.substr(row.find('|')) == "|1\n");
    BOOST_TEST(!fs::exists(root / frozenPath));

    emulator().control("POST", freeze, {{"frozen", false}});
    BOOST_REQUIRE_MESSAGE(it.waitForJobStatus(FROZEN_JOB, "Finished").size() == 1, it.home.log());
    BOOST_TEST(fileText(root / frozenPath) == fileText(it.fixture / frozenPath));
    const auto asked = callsOf(start, "GET", fmt::format("/files/downloadinfo/{}", objectId));
    BOOST_REQUIRE(asked.size() >= 3u);
    BOOST_TEST(asked.front().at("status") == 202);
    BOOST_TEST(asked.back().at("status") == 200);
    // The finished run leaves nothing of the job in the store.
    BOOST_TEST(sqliteCli(database, fmt::format("select count(*) from RestoredObjects2 where jobId = '{}'", FROZEN_JOB)) ==
               "0\n");
}

// Files that can never come down: one whose object is gone from the cloud, one whose name is too
// long for the target's file system. The job does not wait for them on the restore schedule: each
// is tried once, named in an error, and the job ends "Finished with errors" with everything else
// restored byte for byte.
// Last: the file with the long name stays in the fixture's cloud folder.
BOOST_AUTO_TEST_CASE(files_that_can_never_come_down_end_the_job_with_errors_naming_them,
                     *boost::unit_test::depends_on("backup_restore_process/"
                                                   "a_frozen_object_is_retried_on_the_restore_schedule"))
{
    auto& it = installation();
    const std::string gonePath = "data/random.bin";
    const std::string longName = std::string(300, 'n') + ".txt";
    const auto goneId = it.cloudFixture().at(gonePath).at("objectId").get<std::int64_t>();
    const std::string longContent = "a name no file system here takes";
    const auto longId = emulator()
                            .control("POST", fmt::format("/accounts/{}/files", DAEMON_USER),
                                     {{"path", it.cloudFixturePath()},
                                      {"name", longName},
                                      {"size", longContent.size()},
                                      {"content", crypto::base64(longContent)}})
                            .at("objectId")
                            .get<std::int64_t>();
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", fmt::format("/files/downloadinfo/{}", goneId)},
                        {"status", 404},
                        {"count", 1000},
                        {"body", {{"errorMessage", "Object not found"}, {"misc", ""}}}});
    const fs::path root = it.work / "lost" / it.fixture.filename();
    fs::create_directories(root.parent_path());
    const auto start = emulator().lastSeq();
    it.editDeviceDocument(json::array({restoreJob(LOST_JOB, root.parent_path(), it.cloudFixturePath(), 1)}));

    const auto finished = it.waitForJobStatus(LOST_JOB, FINISHED_WITH_ERRORS);
    emulator().control("DELETE", "/faults");
    BOOST_REQUIRE_MESSAGE(finished.size() == 1, json(it.jobStatuses(LOST_JOB)) << "\n" << it.home.log());
    const auto errors = it.errors(LOST_JOB);
    for (const auto& [path, id] : std::map<std::string, std::int64_t>{{gonePath, goneId}, {longName, longId}}) {
        BOOST_TEST_CONTEXT(path.substr(0, 20))
        {
            BOOST_TEST(callsOf(start, "GET", fmt::format("/files/downloadinfo/{}", id)).size() <= 1u);
            bool named = false;
            for (const auto& error : errors)
                named = named || error.value("localPath", "") == (root / path).string();
            BOOST_TEST(named, json(errors).dump());
            boost::system::error_code tooLong;
            BOOST_TEST(!fs::exists(root / path, tooLong));
        }
    }
    for (const auto& path : it.expected)
        if (path != gonePath)
            BOOST_TEST(fileText(root / path) == fileText(it.fixture / path), path);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
