// One restore run in the process against the emulator, with a downloader that records what the
// scans hand it and writes the files: the cloud tree is listed into the state store and comes down
// folder by folder into the target; a target that is relative or a system folder is refused.
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/CommitRefusal.h"
#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/RestoreDAO.h"
#include "core/MultiThreadExecutor.h"
#include "core/Signals.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/RestoreService.h"
#include "daemon/RestoreTask.h"
#include "integration_jobs/JobsSupport.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

// Writes every file it is handed (its cloud name as content), from another thread.
class RecordingDownloader {
public:
    RecordingDownloader()
    {
        setDownloadStarter([this](DownloadRequest request) {
            const std::string name = request.object.getTrunkPath().filename().string();
            {
                std::lock_guard lock(m_lock);
                m_files.insert(request.object.getLocalPath().string());
            }
            std::thread([request = std::move(request), name] {
                std::ofstream(request.object.getLocalPath().string()) << name;
                DownloadOutcome outcome;
                outcome.object = request.object;
                request.done(outcome);
            }).detach();
            return MtSchedule{};
        });
    }
    ~RecordingDownloader() { setDownloadStarter(nullptr); }
    std::set<std::string> files()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_files, {});
    }

private:
    std::mutex m_lock;
    std::set<std::string> m_files;
};

struct RestoreFixture {
    OwnDevice device{"restore-host"};
    fs::path target = fs::current_path() / fs::unique_path("qv-restore-%%%%-%%%%");
    RecordingDownloader downloader;
    std::mutex lock;
    std::vector<std::string> errors;
    std::string logText;
    boost::signals2::scoped_connection logSlot = logs::addDefaultLog.connect([this](const LogEntry& entry) {
        std::lock_guard guard(lock);
        if (entry.message().rfind("SQLite", 0) != 0)
            logText += entry.message() + "\n";
    });
    boost::signals2::scoped_connection errorSlot = signalQfsObjectError.connect(
        [this](JobSetPtr, QFSObject, const std::string& message, logs::LogLevel) {
            std::lock_guard guard(lock);
            errors.push_back(message);
        });

    RestoreFixture()
    {
        fs::create_directories(target);
        static bool made = false;
        if (std::exchange(made, true))
            return;
        const auto email = std::string(JOBS_EMAIL);
        emulator().control("POST", fmt::format("/accounts/{}/tree", email),
                           {{"path", "/restore-src"}, {"files", 2}, {"prefix", "top"}, {"size", 5}});
        emulator().control("POST", fmt::format("/accounts/{}/tree", email),
                           {{"path", "/restore-src/inner"}, {"files", 3}, {"prefix", "in"}, {"size", 5}});
    }
    ~RestoreFixture()
    {
        boost::system::error_code ignored;
        fs::remove_all(target, ignored);
    }

    DeviceConfiguration::Ptr configuration(const std::string& targetPath, const std::string& source = "/restore-src")
    {
        const json ruleSet = {{"name", "restore"},
                              {"enabled", true},
                              {"schedule", 1},
                              {"id", "3d4c5b6a-7e8f-4a1b-9c2d-3e4f5a6b7c8d"},
                              {"iDirection", 2},
                              {"overwriteDirective", 1},
                              {"strTargetPath", targetPath},
                              {"drs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", source}}})}};
        return newDeviceConfiguration({{"generation", 1}, {"drss", json::array({ruleSet})}});
    }

    void runToEnd(const DeviceSet::Ptr& job)
    {
        std::atomic<bool> ended{false};
        RestoreTask(job).run([&](bool) { ended = true; }, {});
        BOOST_REQUIRE(eventually([&] { return ended.load() && RestoreService::liveTasks() == 0; },
                                 std::chrono::seconds(60)));
    }

    int errorCount(const std::string& text)
    {
        std::lock_guard guard(lock);
        return int(std::count(errors.begin(), errors.end(), text));
    }
};

std::set<std::string> restoredFiles(const fs::path& root)
{
    std::set<std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            files.insert(it->path().lexically_relative(root).string());
    return files;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(restore_run, RestoreFixture)

BOOST_AUTO_TEST_CASE(the_cloud_tree_comes_down_into_the_target)
{
    const auto config = configuration(target.string());
    runToEnd(*config->begin());
    const std::set<std::string> expected = {"restore-src/top00000", "restore-src/top00001",
                                            "restore-src/inner/in00000", "restore-src/inner/in00001",
                                            "restore-src/inner/in00002"};
    BOOST_TEST(restoredFiles(target) == expected, logText);
    BOOST_TEST(downloader.files().size() == expected.size());
}

// Each file comes down on the queue named by its job, which has a thread for each download that
// may run at once, not on the default queue's 3 threads.
BOOST_AUTO_TEST_CASE(the_real_downloader_fetches_on_the_queue_named_by_its_job)
{
    constexpr std::size_t files = 4;
    for (std::size_t index = 0; index < files; ++index)
        emulator().control("POST", fmt::format("/accounts/{}/files", JOBS_EMAIL),
                           {{"path", "/queued-src"}, {"name", fmt::format("q{}.txt", index)}, {"content", "cXVldWVk"}});
    const auto config = configuration(target.string(), "/queued-src");
    const auto job = *config->begin();
    std::mutex queuesLock;
    std::multiset<std::string> queues;
    boost::signals2::scoped_connection slot =
        signalQfsObjectChanged.connect([&](JobSetPtr, const QFSObject&, QFSObjectEvent event, const std::string&) {
            if (event != QFSObjectEvent::downloaded)
                return;
            const auto* queue = mtexecutor::details::thisWorker;
            std::lock_guard guard(queuesLock);
            queues.insert(queue ? *queue : std::string("(no worker)"));
        });
    installDownloader();
    runToEnd(job);
    setDownloadStarter(nullptr);
    BOOST_TEST(restoredFiles(target).size() == files, logText);
    std::lock_guard guard(queuesLock);
    BOOST_TEST(queues.size() == files);
    BOOST_TEST(queues.count(job->getId().str()) == queues.size());
}

BOOST_AUTO_TEST_CASE(unsafe_targets_are_refused_before_anything_is_listed)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"restored", "relative"}, {"/etc/restored", "a system folder"}, {"/usr", "a system folder"},
        {"/", "a system folder"}, {target.string() + "/../" + target.filename().string(), "not canonical"}};
    std::map<std::string, int> expected;
    for (const auto& [unsafe, reason] : rows) {
        const auto config = configuration(unsafe);
        runToEnd(*config->begin());
        BOOST_TEST(downloader.files().empty(), unsafe << logText);
        BOOST_TEST((*config->begin())->getStatus() != JobStatus::Finished, unsafe);
        // The user learns that the target was refused and why, not that it is missing.
        const std::string message = "The location selected for restore is refused: it is " + reason;
        BOOST_TEST(errorCount(message) == ++expected[message], unsafe);
    }
    BOOST_TEST(errorCount("The location selected for restore does not exist on the device") == 0);
}

// A home behind a link is where the user restores to: the link that leads there when the job is
// made is followed once, and only a link that appears in the target's path afterwards is refused.
BOOST_AUTO_TEST_CASE(a_target_behind_a_linked_folder_is_taken_and_a_later_link_refused)
{
    const auto home = target / "real-home";
    fs::create_directories(home / "restored");
    fs::create_directory_symlink(home, target / "linked-home");
    const auto config = configuration((target / "linked-home" / "restored").string());
    runToEnd(*config->begin());
    BOOST_TEST(restoredFiles(home / "restored").size() == 5u, logText);
    BOOST_TEST(errorCount("The location selected for restore is refused: it is not canonical") == 0, logText);

    const auto moved = target / "moved-home";
    fs::create_directories(moved / "restored");
    const auto later = configuration((moved / "restored").string());
    fs::rename(moved, target / "elsewhere");
    fs::create_directory_symlink(target / "elsewhere", moved);
    runToEnd(*later->begin());
    BOOST_TEST(restoredFiles(target / "elsewhere").empty(), logText);
    BOOST_TEST(errorCount("The location selected for restore is refused: it is not canonical") == 1, logText);
}

// A link planted in the target never takes a restored file or folder outside it, whether it
// stands where a restored folder goes or higher up; what lies beside the link still comes down.
BOOST_AUTO_TEST_CASE(a_link_planted_in_the_target_leaves_nothing_outside_it)
{
    for (const char* folder : {"/linked-src", "/linked-src/inner"})
        emulator().control("POST", fmt::format("/accounts/{}/files", JOBS_EMAIL),
                           {{"path", folder}, {"name", "file.txt"}, {"content", "bGlua2Vk"}});
    installDownloader();
    for (const char* linked : {"linked-src/inner", "linked-src"}) {
        const auto outside = fs::current_path() / fs::unique_path("qv-outside-%%%%-%%%%");
        fs::create_directories(outside);
        fs::remove_all(target);
        fs::create_directories((target / linked).parent_path());
        fs::create_directory_symlink(outside, target / linked);
        const auto config = configuration(target.string(), "/linked-src");
        const auto job = *config->begin();

        runToEnd(job);

        BOOST_TEST(fs::is_empty(outside), linked << ": " << logText);
        BOOST_TEST(errorCount(fmt::format("Refused to write outside the target folder: {}", (target / linked).string())) >= 1,
                   linked << ": " << logText);
        if (std::string(linked) == "linked-src/inner")
            BOOST_TEST(restoredFiles(target) == std::set<std::string>{"linked-src/file.txt"}, logText);
        fs::remove_all(outside);
    }
    setDownloadStarter(nullptr);
}

// A listing from the service that names an ancestor among a folder's children is walked once:
// the index neither circles nor nests the tree into itself.
BOOST_AUTO_TEST_CASE(a_listing_that_circles_back_is_indexed_once)
{
    const auto email = std::string(JOBS_EMAIL);
    emulator().control("POST", fmt::format("/accounts/{}/tree", email),
                       {{"path", "/circle-src/inner"}, {"files", 1}, {"prefix", "c"}, {"size", 5}});
    emulator().control("POST", fmt::format("/accounts/{}/tree", email),
                       {{"path", "/circle-src"}, {"files", 1}, {"prefix", "t"}, {"size", 5}});
    const auto childNamed = [&](std::int64_t folder, const std::string& name) {
        for (const auto& child :
             emulator().control("GET", fmt::format("/accounts/{}/children/{}", email, folder)))
            if (child.at("name") == name)
                return child;
        return nlohmann::json();
    };
    const auto rootId =
        emulator().control("GET", fmt::format("/accounts/{}", email)).at("rootId").get<std::int64_t>();
    const auto top = childNamed(rootId, "circle-src");
    BOOST_REQUIRE(top.is_object());
    const auto inner = childNamed(top.at("objectId").get<std::int64_t>(), "inner");
    BOOST_REQUIRE(inner.is_object());
    const auto innerPath = fmt::format("/files/{}", inner.at("objectId").get<std::int64_t>());
    const auto circling =
        emulator().control("GET", fmt::format("/objects/{}", top.at("objectId").get<std::int64_t>()));
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", innerPath},
                        {"status", 200},
                        {"body", nlohmann::json::array({circling})},
                        {"count", 20}});
    const auto since = emulator().lastSeq();

    const auto config = configuration(target.string(), "/circle-src");
    runToEnd(*config->begin());
    emulator().control("DELETE", "/faults");

    BOOST_TEST(callsOf(since, "GET", innerPath).size() == 1u);
    BOOST_TEST(restoredFiles(target) == std::set<std::string>{"circle-src/t00000"}, logText);
    BOOST_TEST(logText.find("is listed again below itself") != std::string::npos, logText);
}

// The store refuses the commit of a listing's rows: they are written again and every file comes
// down. Refused every time, the listing is reported as not stored instead of the run ending as if
// it had all.
BOOST_AUTO_TEST_CASE(a_refused_commit_of_listed_rows_is_written_again_or_reported)
{
    const std::set<std::string> expected = {"restore-src/top00000", "restore-src/top00001",
                                            "restore-src/inner/in00000", "restore-src/inner/in00001",
                                            "restore-src/inner/in00002"};
    const auto notStored = [&] {
        std::lock_guard guard(lock);
        return std::count_if(errors.begin(), errors.end(), [](const std::string& message) {
            return message.rfind("Can't store the restore listing: ", 0) == 0;
        });
    };
    svc<db::RestoreDAO>().instantiate();
    auto& connection = *svc<db::DAOService>()->getConnection();
    {
        const auto config = configuration(target.string());
        CommitRefusal refusal(connection, "RestoredObjects2");
        runToEnd(*config->begin());
        BOOST_TEST(refusal.refused() == 1);
        BOOST_TEST(restoredFiles(target) == expected, logText);
        BOOST_TEST(notStored() == 0);
    }
    fs::remove_all(target);
    fs::create_directories(target);
    downloader.files();
    {
        const auto config = configuration(target.string());
        CommitRefusal refusal(connection, "RestoredObjects2", 1000);
        runToEnd(*config->begin());
        BOOST_TEST(refusal.refused() >= 3);
        BOOST_TEST(restoredFiles(target).empty(), logText);
        // Reported as the job's error (which the daemon counts against the run).
        BOOST_TEST(notStored() >= 1);
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
