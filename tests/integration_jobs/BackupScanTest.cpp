// One backup run in the process against the emulator, with an uploader that records what the
// scans hand it and writes the mirror as the real one does: the fixture tree's ordinary files are
// uploaded, an excluded extension, a file over the plan's limit, a socket, a pipe, names with
// control symbols and a folder link loop are not; the job errors, counters (what was left out
// counted as skipped), statuses and reports follow; a second run uploads nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/QFSDAO.h"
#include "core/QFSObjectSource.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/BackupTask.h"
#include "integration_jobs/JobsSupport.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;

constexpr const char* SCAN_JOB_ID = "7c2e9a10-4b5d-4e6f-8a7b-1c2d3e4f5a6b";
constexpr std::uint64_t SCAN_SIZE_LIMIT = 4096;

void writeBytes(const fs::path& file, std::size_t size)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << std::string(size, 'x');
}

// Records the uploads and writes each file into the mirror as uploaded, from another thread.
class RecordingUploader {
public:
    RecordingUploader()
    {
        setUploadStarter([this](UploadRequest request) {
            bool fail = false;
            {
                std::lock_guard lock(m_lock);
                m_files.insert(request.file.getLocalPath().string());
                fail = m_failOnce.erase(request.file.getLocalPath().filename().string()) != 0;
            }
            std::thread([request = std::move(request), id = ++m_nextId, fail] {
                if (fail) {
                    request.done(true);
                    return;
                }
                // The row it replaces becomes a version, as the real uploader leaves it.
                if (auto replaced =
                        svc<db::QFSDAO>()->getByLocalPath(request.file.getLocalPath(), SelectionTypes::FILE_ONLY, true)) {
                    replaced->setState(QFSObject::VERSION);
                    svc<db::QFSDAO>()->store(*replaced);
                }
                QFSObject stored = request.file;
                stored.setId(id);
                stored.setParentId(request.folder.getId());
                stored.setType(QFSObject::FILE);
                stored.setState(QFSObject::SUPER_COMPLETE);
                stored.setLastModified(util::lastWriteTime(stored.getLocalPath()));
                svc<db::QFSDAO>()->store(stored);
                request.done(false);
            }).detach();
            return MtSchedule{};
        });
    }
    ~RecordingUploader() { setUploadStarter(nullptr); }
    // The next upload of a file of this name fails.
    void failOnce(const std::string& name)
    {
        std::lock_guard lock(m_lock);
        m_failOnce.insert(name);
    }
    std::set<std::string> files()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_files, {});
    }

private:
    std::mutex m_lock;
    std::set<std::string> m_files;
    std::set<std::string> m_failOnce;
    std::atomic<std::int64_t> m_nextId{9'000'000'000};
};

// A finished file at the service in the cloud folder of the local file's folder, as a commit
// leaves it: the local file's size and modification time.
void commitInCloud(const fs::path& file)
{
    const auto folder = svc<QFSObjectSource>()->getTrunkPathByLocalPath(file.parent_path(), nullptr);
    emulator().control("POST", fmt::format("/accounts/{}/files", JOBS_EMAIL),
                       {{"path", folder.generic_string()},
                        {"name", file.filename().string()},
                        {"size", util::fileSize(file)},
                        {"lastModified", util::toIsoString(util::toTimeT(util::lastWriteTime(file)))}});
}

// For its scope the process runs as one started after an unclean stop.
class HaltedRun {
public:
    HaltedRun() { svc<SettingsManager>()->setRunArg("Halted", "true"); }
    ~HaltedRun() { svc<SettingsManager>()->setRunArg("Halted", "false"); }
    HaltedRun(const HaltedRun&) = delete;
    HaltedRun& operator=(const HaltedRun&) = delete;
};

struct ScanFixture {
    // Not below /tmp, which the upload rules leave out.
    fs::path root = fs::current_path() / fs::unique_path("qv-scan-%%%%-%%%%");
    OwnDevice device{"scan-host"};
    RecordingUploader uploader;
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<JobStatus::JobStatus> statuses;
    boost::signals2::scoped_connection errorSlot = signalQfsObjectError.connect(
        [this](JobSetPtr, QFSObject, const std::string& message, logs::LogLevel) {
            std::lock_guard guard(lock);
            errors.push_back(message);
        });
    std::vector<std::string> logLines;
    boost::signals2::scoped_connection logSlot = logs::addDefaultLog.connect([this](const LogEntry& entry) {
        std::lock_guard guard(lock);
        logLines.push_back(entry.message());
    });
    boost::signals2::scoped_connection statusSlot =
        signalJobSetStatusChanged.connect([this](JobStatus::JobStatus status, JobStatus::JobStatus, JobSet& job) {
            if (job.getId().str() != SCAN_JOB_ID)
                return;
            std::lock_guard guard(lock);
            statuses.push_back(status);
        });

    ScanFixture()
    {
        writeBytes(root / "a.txt", 10);
        writeBytes(root / "sub" / "b.txt", 20);
        writeBytes(root / "sub" / "c.tmp", 30);
        writeBytes(root / "big.bin", SCAN_SIZE_LIMIT + 1);
        makeSocket((root / "sock").string());
        writeBytes(root / "tab\tname.txt", 5);
        writeBytes(root / "sub" / "line\nbreak.txt", 5);
        BOOST_REQUIRE(::mkfifo((root / "sub" / "pipe").c_str(), 0600) == 0);
        fs::create_directory_symlink(root, root / "sub" / "loop");
        emulator().control("POST", fmt::format("/accounts/{}/quota", JOBS_EMAIL),
                           {{"maxFileLength", SCAN_SIZE_LIMIT}});
        svc<AccountInfo>()->updateInfo(true);
    }
    ~ScanFixture()
    {
        emulator().control("POST", fmt::format("/accounts/{}/quota", JOBS_EMAIL),
                           {{"maxFileLength", std::int64_t(1) << 40}});
        svc<AccountInfo>()->updateInfo(true);
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    BackupSet::Ptr job(const BackupConfiguration::Ptr& configuration)
    {
        return *configuration->begin();
    }

    BackupConfiguration::Ptr configuration()
    {
        const json ruleSet = {{"name", "scan"},
                              {"enabled", true},
                              {"scheduleType", 2},
                              {"jobId", SCAN_JOB_ID},
                              {"brs", json::array({{{"verb", 1}, {"predicate", 5}, {"path", root.string()}},
                                                   {{"verb", 0}, {"predicate", 0}, {"exts", {"tmp"}}}})}};
        return newBackupConfiguration({{"generation", 1}, {"backupRuleSets", json::array({ruleSet})}});
    }

    void runToEnd(const BackupSet::Ptr& job)
    {
        startBackup(job);
        BOOST_REQUIRE(eventually([] { return BackupTask::liveTasks() == 0; }, std::chrono::seconds(60)));
    }

    std::string logText()
    {
        std::lock_guard guard(lock);
        std::string text;
        for (const auto& line : logLines)
            text += line + "\n";
        return text;
    }

    int errorCount(const std::string& text)
    {
        std::lock_guard guard(lock);
        return int(std::count(errors.begin(), errors.end(), text));
    }
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(backup_scan, ScanFixture)

BOOST_AUTO_TEST_CASE(a_run_uploads_exactly_the_ordinary_files_and_a_second_run_nothing)
{
    const auto config = configuration();
    const auto backup = job(config);
    runToEnd(backup);

    const std::set<std::string> expected = {(root / "a.txt").string(), (root / "sub" / "b.txt").string()};
    BOOST_TEST(uploader.files() == expected, logText());
    BOOST_TEST(errorCount("Filesystem object has unsupported type: socket_file") == 1);
    BOOST_TEST(errorCount("Filesystem object has unsupported type: fifo_file") == 1);
    // Names a cloud folder cannot hold are skipped with a word to the user, not silently.
    BOOST_TEST(errorCount("File skipped: having unacceptable control symbols") == 2, logText());
    BOOST_TEST(errorCount("This file exceeds the maximum individual file size limit for your subscription plan") == 1);
    {
        std::lock_guard guard(lock);
        const std::vector<JobStatus::JobStatus> order = {JobStatus::Scanning, JobStatus::Running, JobStatus::Finished,
                                                         JobStatus::Scheduled};
        auto at = statuses.begin();
        for (const auto status : order) {
            at = std::find(at, statuses.end(), status);
            BOOST_TEST((at != statuses.end()), "status " << JobStatus::toString(status) << " missing or out of order");
        }
    }
    // The final report carries the run's counters: two uploads announced; skipped the excluded
    // and the too large file, the socket, the pipe and the two names with control symbols.
    const auto reports = storedReports("job");
    json last;
    for (const auto& report : reports)
        if (report.at("job") == SCAN_JOB_ID)
            last = report.at("doc");
    BOOST_REQUIRE(last.is_object());
    BOOST_TEST(last.at("status") == "Finished");
    BOOST_TEST(last.at("skipped") == 6);

    // Nothing changed: the second run hands nothing to the uploader.
    {
        std::lock_guard guard(lock);
        statuses.clear();
    }
    runToEnd(backup);
    BOOST_TEST(uploader.files().empty());
}

// The run before ended between the service's commit of two uploads and the mirror's record of
// them. The file still as it was committed is taken as uploaded; the one changed since is sent.
BOOST_AUTO_TEST_CASE(after_an_unclean_stop_commits_the_mirror_missed_are_not_sent_again)
{
    const auto backup = job(configuration());
    runToEnd(backup);
    BOOST_REQUIRE(!uploader.files().empty());
    const auto committed = root / "committed.txt";
    const auto changed = root / "sub" / "changed.txt";
    writeBytes(committed, 40);
    writeBytes(changed, 50);
    commitInCloud(committed);
    commitInCloud(changed);
    writeBytes(changed, 60);

    HaltedRun halted;
    runToEnd(backup);
    BOOST_TEST(uploader.files() == std::set<std::string>{changed.string()}, logText());
    const auto adopted = svc<db::QFSDAO>()->getByLocalPath(committed, SelectionTypes::FILE_ONLY, true);
    BOOST_REQUIRE(adopted);
    BOOST_TEST(adopted->getState() == QFSObject::SUPER_COMPLETE);

    // Each folder is listed once in the run; later scans trust the mirror again.
    const auto since = emulator().lastSeq();
    runToEnd(backup);
    BOOST_TEST(uploader.files().empty());
    for (const auto& folder : {root, root / "sub"}) {
        const auto cached = svc<db::QFSDAO>()->getByLocalPath(folder, SelectionTypes::DIR_ONLY, true);
        BOOST_REQUIRE(cached);
        BOOST_TEST(callsOf(since, "GET", fmt::format("/files/{}", cached->getId())).empty(), folder);
    }
}

// A file whose upload failed fails the run, counted as skipped with a job error that says when
// it is tried again; the job then runs again by itself and sends it.
BOOST_AUTO_TEST_CASE(a_failed_upload_fails_the_run_and_the_job_runs_again_for_it)
{
    svc<SettingsManager>()->setRunArg("BackupRetryMinute", "1");
    const auto config = configuration();
    const auto backup = job(config);
    uploader.failOnce("a.txt");
    runToEnd(backup);
    BOOST_TEST(uploader.files().count((root / "a.txt").string()) == 1u);
    BOOST_TEST(
        errorCount("1 files, 0 folders and 0 backup paths did not reach the cloud; the job tries them again in 1 s") == 1,
        logText());
    json last;
    for (const auto& report : storedReports("job"))
        if (report.at("job") == SCAN_JOB_ID)
            last = report.at("doc");
    BOOST_REQUIRE(last.is_object());
    BOOST_TEST(last.at("status") == "Failed");
    BOOST_TEST(backup->getStatus() == JobStatus::Failed);

    BOOST_TEST(eventually([&] { return backup->isRunImmediately(); }, std::chrono::seconds(20)));
    runToEnd(backup);
    BOOST_TEST(uploader.files() == std::set<std::string>{(root / "a.txt").string()}, logText());
    BOOST_TEST(backup->getStatus() != JobStatus::Failed);
    svc<SettingsManager>()->setRunArg("BackupRetryMinute", "60");
}

// A rescan decides each file against the mirror's rows of its folder, read in one go: names that
// sort one way in bytes and another in a locale, sub-folders whose names sort between the files
// and hold files of the same names, files added, removed and changed (once only in size, at the
// same time) between the runs. Exactly the added and changed files are sent.
BOOST_AUTO_TEST_CASE(a_rescan_sends_exactly_the_added_and_changed_files_among_interleaved_names)
{
    const std::vector<std::string> names = {"B.txt", "b.txt", "m-x", "m.txt", "m0", "\xc3\xa9t\xc3\xa9.txt", "z"};
    for (const auto& name : names)
        writeBytes(root / name, 8);
    for (const auto& name : {"a.txt", "m.txt", "z"})
        writeBytes(root / "m" / name, 9);
    const auto backup = job(configuration());
    runToEnd(backup);
    const auto first = uploader.files();
    for (const auto& name : names)
        BOOST_TEST(first.count((root / name).string()) == 1u, name);
    BOOST_TEST(first.count((root / "m" / "a.txt").string()) == 1u);
    runToEnd(backup);
    BOOST_TEST(uploader.files().empty());

    const auto later = [](const fs::path& file) {
        fs::last_write_time(file, fs::last_write_time(file) + 100);
    };
    writeBytes(root / "m.txt", 12);
    later(root / "m.txt");
    writeBytes(root / "m" / "a.txt", 9);
    later(root / "m" / "a.txt");
    const auto sameTime = fs::last_write_time(root / "B.txt");
    writeBytes(root / "B.txt", 13);
    fs::last_write_time(root / "B.txt", sameTime);
    fs::remove(root / "m0");
    writeBytes(root / "l.txt", 3);
    writeBytes(root / "m" / "new", 3);
    runToEnd(backup);
    const std::set<std::string> expected = {(root / "m.txt").string(), (root / "m" / "a.txt").string(),
                                            (root / "B.txt").string(), (root / "l.txt").string(),
                                            (root / "m" / "new").string()};
    BOOST_TEST(uploader.files() == expected, logText());
    runToEnd(backup);
    BOOST_TEST(uploader.files().empty(), logText());
}

BOOST_AUTO_TEST_CASE(a_missing_include_path_empties_the_job_without_scanning)
{
    const auto config = configuration();
    const auto backup = job(config);
    fs::remove_all(root);
    runToEnd(backup);
    BOOST_TEST(uploader.files().empty());
    BOOST_TEST(errorCount("The folder or device selected for backup does not exist on the device") == 1);
    std::lock_guard guard(lock);
    BOOST_TEST((std::find(statuses.begin(), statuses.end(), JobStatus::Empty) != statuses.end()));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
