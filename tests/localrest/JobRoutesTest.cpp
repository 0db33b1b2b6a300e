// The job routes against real configurations held by stand-in job services: the default jobs, a
// restore job added and removed, and the outcome events of the steps that run on the heartbeat
// loop (this test runs the loop's posted work itself, so a folder can change between a request and
// its step).
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "LocalRestTestSupport.h"
#include "core/CoreSettings.h"
#include "core/Signals.h"
#include "daemon/JobServices.h"
#include "localrest/AppStatus.h"
#include "utils/FileUtil.h"

using nlohmann::json;
using qv::test::roundTrip;

namespace {

namespace fs = boost::filesystem;

const std::string jobsJsonType = "Content-Type: application/json";

class HeldBackupJobs : public qv::BackupJobService {
public:
    void initConfiguration() override {}
    bool retrieveConfiguration() override { return true; }
    bool checkConfigChanges() override { return false; }
    void setConfigurationChanged() override {}
    void startNeededTasks() override {}
    qv::BackupConfiguration::Ptr getDefaultBackupSets() override { return jobs; }
    void breakClientCache(const std::string&) override {}
    void changeHostName() override {}
    bool hasActiveJobs() override { return false; }
    void shutdown() override {}

    qv::BackupConfiguration::Ptr jobs;
};

class HeldDeviceJobs : public qv::RestoreJobService {
public:
    void initConfiguration() override {}
    bool retrieveConfiguration() override { return true; }
    bool checkConfigChanges() override { return false; }
    void setConfigurationChanged() override {}
    void startStopNeededTasks() override {}
    qv::DeviceConfiguration::Ptr getDeviceConfiguration() override { return jobs; }
    void changeHostName() override {}
    bool hasActiveJobs() override { return false; }
    void shutdown() override {}

    qv::DeviceConfiguration::Ptr jobs;
};

struct JobsFixture {
    JobsFixture()
    {
        // The registry keeps the first service it was given, so every test shares these two and
        // starts them on empty configurations.
        static const bool provided = [] {
            qv::provideService<qv::BackupJobService>([] { return heldBackup(); });
            qv::provideService<qv::RestoreJobService>([] { return heldDevice(); });
            return true;
        }();
        BOOST_REQUIRE(provided);
        backup->jobs = qv::newBackupConfiguration({{"generation", 1}, {"backupRuleSets", json::array()}});
        device->jobs = qv::newDeviceConfiguration({{"generation", 1}, {"drss", json::array()}});
        boost::filesystem::create_directories(syncDir);
        boost::filesystem::create_directories(backupDir);
        qv::test::takeEvents();
        qv::http::setAppStatusIsLoggedIn(true);
        // The job reports stay local: there is no service to send them to.
        qv::test::setRunArg("CloudReadOnly", "yes");
        qv::confCloudReadOnly.dropCachedValue();
    }
    ~JobsFixture()
    {
        qv::test::setRunArg("CloudReadOnly", "no");
        qv::confCloudReadOnly.dropCachedValue();
        qv::http::setAppStatusIsLoggedIn(false);
    }

    // What the main thread runs in its next heartbeat pass.
    static void runHeartbeatPass()
    {
        qv::heartbeat.poll();
        qv::heartbeat.restart();
    }

    json defaultJobs(const std::string& name, const boost::filesystem::path& backupPath) const
    {
        return {{"syncFolderName", "Zevuvivazo"},
                {"localSyncPath", syncDir.string()},
                {"backupJobName", name},
                {"localBackupPath", backupPath.string()}};
    }

    static std::shared_ptr<HeldBackupJobs> heldBackup()
    {
        static const auto held = std::make_shared<HeldBackupJobs>();
        return held;
    }
    static std::shared_ptr<HeldDeviceJobs> heldDevice()
    {
        static const auto held = std::make_shared<HeldDeviceJobs>();
        return held;
    }

    std::shared_ptr<HeldBackupJobs> backup = heldBackup();
    std::shared_ptr<HeldDeviceJobs> device = heldDevice();
    boost::filesystem::path syncDir = qv::test::suiteDir() / "jobs" / "sync";
    boost::filesystem::path backupDir = qv::test::suiteDir() / "jobs" / "backup";
};

struct NobodyIsServed {
    boost::test_tools::assertion_result operator()(boost::unit_test::test_unit_id) const
    {
        boost::test_tools::assertion_result result(qv::test::canActAsNobody());
        result.message() << "needs root and the user nobody";
        return result;
    }
};

// The job routes of a root daemon serving the user nobody, with a folder every user may enter
// that holds a root-only folder with a file and a folder in it, and the user's link.
struct ServedJobsFixture : JobsFixture {
    ServedJobsFixture()
    {
        fs::create_directories(closed / "sub");
        qv::util::stringTofile("x", closed / "file.txt");
        fs::permissions(base, fs::perms(0755));
        fs::permissions(closed, fs::perms(0700));
        qv::test::setRunArg("WebUIAllowedUser", "nobody");
    }
    ~ServedJobsFixture()
    {
        qv::test::setRunArg("WebUIAllowedUser", "");
        boost::system::error_code error;
        fs::remove_all(base, error);
    }

    // The user's link now leads to `target`.
    void pointLinkAt(const fs::path& target) const
    {
        boost::system::error_code error;
        fs::remove(link, error);
        fs::create_symlink(target, link);
    }

    fs::path base = fs::temp_directory_path() / fs::unique_path("qv-jobs-served-%%%%-%%%%");
    fs::path closed = base / "closed";
    fs::path link = base / "link";
};

// One job route's request naming the folder; the error messages of its steps when nothing usable
// stands there, in the order the steps report.
struct JobFolderRow {
    const char* what;
    const char* method;
    const char* route;
    std::function<json(const fs::path&)> body;
    std::vector<std::string> missingMessages;
};

std::vector<JobFolderRow> jobFolderRows()
{
    return {
        {"a restore job's folder", "POST", "/rest/restorejob",
         [](const fs::path& folder) {
             return json{{"name", "Restore"}, {"localPath", folder.string()}, {"cloudPath", "/c"}};
         },
         {"Local path is not exist"}},
        {"the default jobs' folders", "PUT", "/rest/defaultjobs",
         [](const fs::path& folder) {
             return json{{"syncFolderName", "Z"},
                         {"localSyncPath", folder.string()},
                         {"backupJobName", "Backup"},
                         {"localBackupPath", folder.string()}};
         },
         {"Sync path does not exist", "Backup path does not exist"}},
    };
}

// The events of the queue ordered by id, without their ids.
std::vector<json> jobsEventsInOrder(std::size_t count)
{
    const auto events = qv::test::takeEventsWhen(count);
    std::map<std::uint64_t, json> ordered;
    for (const auto& [id, event] : events.items())
        ordered.emplace(std::stoull(id), event);
    std::vector<json> list;
    for (auto& [id, event] : ordered)
        list.push_back(event);
    return list;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(job_routes, JobsFixture)

BOOST_AUTO_TEST_CASE(default_jobs_are_created_on_the_next_pass_and_reported)
{
    const auto reply = roundTrip("PUT", "/rest/defaultjobs", defaultJobs("Backup", backupDir).dump(), {jobsJsonType});
    BOOST_TEST(reply.status == 204);
    BOOST_TEST(!device->jobs->findSyncSet());
    runHeartbeatPass();
    BOOST_TEST(device->jobs->findSyncSet());
    BOOST_REQUIRE_EQUAL(backup->jobs->jobs().size(), 1u);
    BOOST_TEST(backup->jobs->jobs().front()->getName().str() == "Backup");
    auto events = jobsEventsInOrder(2);
    BOOST_REQUIRE_EQUAL(events.size(), 2u);
    BOOST_TEST(events[0] == json({{"sourceType", "addSyncJob"}, {"type", "success"}}));
    BOOST_TEST(events[1] == json({{"sourceType", "addBackupJob"}, {"type", "success"}}));

    // Again: both are configured already; each step reports on its own.
    roundTrip("PUT", "/rest/defaultjobs", defaultJobs("Backup 2", backupDir).dump(), {jobsJsonType});
    runHeartbeatPass();
    events = jobsEventsInOrder(2);
    BOOST_REQUIRE_EQUAL(events.size(), 2u);
    BOOST_TEST(events[0]["errorMessage"] == "Sync already configured");
    BOOST_TEST(events[1]["errorMessage"] == "Backup already configured");
}

BOOST_AUTO_TEST_CASE(default_job_checks)
{
    BOOST_TEST(roundTrip("PUT", "/rest/defaultjobs", R"({"syncFolderName": "Z", "localSyncPath": "/x"})",
                         {jobsJsonType})
                   .status == 400);
    auto relative = defaultJobs("", "relative/path");
    relative["localSyncPath"] = "jobs/sync";
    roundTrip("PUT", "/rest/defaultjobs", relative.dump(), {jobsJsonType});
    runHeartbeatPass();
    const auto events = jobsEventsInOrder(2);
    BOOST_REQUIRE_EQUAL(events.size(), 2u);
    BOOST_TEST(events[0]["errorMessage"] == "Sync path does not exist");
    BOOST_TEST(events[1]["errorMessage"] == "Backup name is empty");
}

BOOST_AUTO_TEST_CASE(a_restore_job_is_added_and_removed_by_its_id)
{
    const json body{{"name", "Restore"}, {"localPath", backupDir.string()}, {"cloudPath", "/My Computers/dev/x"}};
    BOOST_TEST(roundTrip("POST", "/rest/restorejob", body.dump(), {jobsJsonType}).status == 204);
    runHeartbeatPass();
    auto events = jobsEventsInOrder(1);
    BOOST_REQUIRE_EQUAL(events.size(), 1u);
    BOOST_TEST(events[0]["type"] == "success");
    BOOST_TEST(events[0]["sourceType"] == "addRestoreJob");
    const auto id = events[0]["details"].get<std::string>();
    BOOST_REQUIRE_EQUAL(device->jobs->jobs().size(), 1u);
    BOOST_TEST(device->jobs->jobs().front()->getId().str() == id);

    BOOST_TEST(roundTrip("POST", "/rest/restorejob", body.dump(), {jobsJsonType}).status == 204);
    runHeartbeatPass();
    events = jobsEventsInOrder(1);
    BOOST_TEST(events[0]["errorKey"] == "ERROR_JOB_CONFLICT");
    BOOST_TEST(events[0]["errorMessage"] == "Device with same name already exist");

    std::string upper = id;
    for (auto& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    BOOST_TEST(roundTrip("DELETE", "/rest/restorejob/" + upper).status == 204);
    runHeartbeatPass();
    events = jobsEventsInOrder(1);
    BOOST_TEST(events[0]["errorKey"] == "ERROR_NOT_FOUND");

    BOOST_TEST(roundTrip("DELETE", "/rest/restorejob/" + id).status == 204);
    runHeartbeatPass();
    BOOST_TEST(device->jobs->jobs().empty());
    events = jobsEventsInOrder(1);
    BOOST_TEST(events[0] == json({{"type", "success"}, {"sourceType", "deleteRestoreJob"}, {"details", id}}));
}

BOOST_AUTO_TEST_CASE(a_restore_job_needs_a_name_and_an_existing_folder)
{
    const json rows[] = {
        {{"name", ""}, {"localPath", backupDir.string()}, {"cloudPath", "/c"}},
        {{"name", "R"}, {"localPath", (backupDir / "none").string()}, {"cloudPath", "/c"}},
    };
    const char* keys[] = {"ERROR_EMPTY_NAME", "ERROR_LOCAL_PATH_IS_NOT_EXIST"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        roundTrip("POST", "/rest/restorejob", rows[i].dump(), {jobsJsonType});
        runHeartbeatPass();
        const auto events = jobsEventsInOrder(1);
        BOOST_REQUIRE_EQUAL(events.size(), 1u);
        BOOST_TEST(events[0]["errorKey"] == keys[i]);
    }
    BOOST_TEST(device->jobs->jobs().empty());
}

BOOST_AUTO_TEST_SUITE_END()

// A root daemon serving a desktop user looks at a job's folder once, with the user's rights, and
// its step decides by that look: a link that led nowhere when the request came, swapped for one to
// a root-only folder before the step runs, makes no job.
BOOST_FIXTURE_TEST_SUITE(job_routes_served, ServedJobsFixture, *boost::unit_test::precondition(NobodyIsServed()))

BOOST_AUTO_TEST_CASE(a_folder_swapped_in_after_the_look_makes_no_job)
{
    for (const auto& row : jobFolderRows()) {
        BOOST_TEST_CONTEXT(row.what)
        {
            pointLinkAt(base / "none");
            const auto reply = roundTrip(row.method, row.route, row.body(link).dump(), {jobsJsonType});
            BOOST_TEST_REQUIRE(reply.status == 204, reply.content);
            pointLinkAt(closed);
            runHeartbeatPass();
            const auto events = jobsEventsInOrder(row.missingMessages.size());
            BOOST_TEST_REQUIRE(events.size() == row.missingMessages.size());
            for (std::size_t i = 0; i < events.size(); ++i) {
                BOOST_TEST(events[i].value("type", "") == "error", events[i].dump());
                BOOST_TEST(events[i].value("errorMessage", "") == row.missingMessages[i], events[i].dump());
            }
        }
    }
    BOOST_TEST(device->jobs->jobs().empty());
    BOOST_TEST(backup->jobs->jobs().empty());
}

// Where the user may not look, a guess answers the same whether a file, a folder or nothing stands
// there; a folder the user may see is missing is the step's error event.
BOOST_AUTO_TEST_CASE(a_guess_in_a_root_only_folder_answers_the_same_whatever_is_there)
{
    pointLinkAt(closed);
    for (const auto& row : jobFolderRows()) {
        BOOST_TEST_CONTEXT(row.what)
        {
            for (const char* name : {"file.txt", "sub", "none", "sub/..", "none/.."}) {
                for (const auto& path : {closed / name, link / name}) {
                    const auto reply = roundTrip(row.method, row.route, row.body(path).dump(), {jobsJsonType});
                    BOOST_TEST(reply.status == 403, path);
                    const auto message = reply.json().value("errorMessage", "");
                    BOOST_TEST(message.rfind(path.string() + " is not a folder", 0) == 0, reply.content);
                }
            }
            const auto seen = roundTrip(row.method, row.route, row.body(base / "none").dump(), {jobsJsonType});
            BOOST_TEST(seen.status == 204, seen.content);
            runHeartbeatPass();
            const auto events = jobsEventsInOrder(row.missingMessages.size());
            BOOST_TEST_REQUIRE(events.size() == row.missingMessages.size());
            BOOST_TEST(events[0].value("errorMessage", "") == row.missingMessages[0], events[0].dump());
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
