#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/DownloadJob.h"
#include "http/Backoff.h"
#include "integration_cloud/CloudSupport.h"
#include "integration_cloud/DownloadSupport.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

// A job that records what the downloader tells it and answers as the test says.
class RecordingJob : public DownloadJob {
public:
    bool sync = false;
    bool keep = false;
    Path target;
    // Called on every interruption check; may throw to stop the job.
    std::function<void()> onCheck;

    JobSetPtr getJobSet() const override { return {}; }
    std::string getId() const override { return "6f9c2a1e-0000-4000-8000-00000000000a"; }
    std::string getName() const override { return "restore"; }
    bool isSync() const override { return sync; }
    bool keepsOriginal() const override { return keep; }
    Path getTargetFolder() const override { return target; }
    void checkInterrupt() override
    {
        if (onCheck)
            onCheck();
    }
    bool isPauseTime() const override { return false; }
    void setActiveObject(const Path&, const Path& cloudPath, const std::string& status, std::uint64_t,
                         std::uint64_t) override
    {
        note("active " + status + " " + cloudPath.string());
    }
    void resetActiveObject(const Path&, const Path& cloudPath) override { note("reset " + cloudPath.string()); }
    void growTransferred(const QFSObject& object, bool decrease) override
    {
        note(std::string(decrease ? "transferred- " : "transferred+ ") + object.getTrunkPath().string());
    }
    void growRemaining(const QFSObject& object, bool decrease) override
    {
        note(std::string(decrease ? "remaining- " : "remaining+ ") + object.getTrunkPath().string());
    }

    std::vector<std::string> notes() const
    {
        std::lock_guard lock(m_mutex);
        return m_notes;
    }
    bool noted(const std::string& text) const
    {
        const auto all = notes();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

private:
    void note(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        m_notes.push_back(text);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

} // namespace

BOOST_AUTO_TEST_SUITE(download_job)

BOOST_AUTO_TEST_CASE(the_job_counts_the_file_and_sees_it_in_transfer)
{
    const std::string plain = sampleBytes(800000, 41, false);
    const auto object = putCloudFile({"/job", "counted.bin", plain});
    auto job = std::make_shared<RecordingJob>();
    const auto folder = freshFolder("job-counted");
    util::stringTofile("mine", folder / "counted.bin");

    const auto outcome = runDownload(object, folder / "counted.bin", {}, job);

    BOOST_TEST(errorText(outcome.error) == "");
    // Without keep-original the job's download replaces the file.
    BOOST_TEST((readFile(folder / "counted.bin") == plain));
    BOOST_TEST(job->noted("active Downloading /job/counted.bin"));
    BOOST_TEST(job->noted("active PostProcessing /job/counted.bin"));
    const auto notes = job->notes();
    const std::vector<std::string> last(notes.end() - 3, notes.end());
    BOOST_TEST(last == (std::vector<std::string>{"transferred+ /job/counted.bin", "remaining- /job/counted.bin",
                                                 "reset /job/counted.bin"}),
               boost::test_tools::per_element());
}

// The decode pass reports its progress once per read of its output, so the size of those reads
// decides how often a restore posts to the watchdog, checks for a pause and updates the job.
BOOST_AUTO_TEST_CASE(the_decode_pass_reports_once_per_large_read_not_per_few_bytes)
{
    const std::string plain = sampleBytes(800000, 43, true);
    const auto object = putCloudFile({"/job", "reads.txt", plain});
    auto job = std::make_shared<RecordingJob>();
    const auto folder = freshFolder("job-reads");

    const auto outcome = runDownload(object, folder / "reads.txt", {}, job);

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST((readFile(folder / "reads.txt") == plain));
    const auto notes = job->notes();
    const auto passReports = std::count(notes.begin(), notes.end(), "active PostProcessing /job/reads.txt");
    BOOST_TEST(passReports >= 1);
    // One report per 16 KiB read at most (and one for a short last read).
    BOOST_TEST(passReports <= std::ptrdiff_t(plain.size() / 16384 + 2), passReports);
}

BOOST_AUTO_TEST_CASE(a_job_that_keeps_originals_gets_a_numbered_name)
{
    const auto object = putCloudFile({"/job", "kept.txt", "cloud"});
    auto job = std::make_shared<RecordingJob>();
    job->keep = true;
    const auto folder = freshFolder("job-kept");
    util::stringTofile("mine", folder / "kept.txt");

    const auto outcome = runDownload(object, folder / "kept.txt", {}, job);

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST(readFile(folder / "kept.txt") == "mine");
    BOOST_TEST(readFile(folder / "kept(1).txt") == "cloud");
}

BOOST_AUTO_TEST_CASE(a_stopped_job_ends_the_transfer_and_leaves_nothing)
{
    const auto object = putCloudFile({"/job", "stopped.bin", sampleBytes(300000, 43, false)});
    auto job = std::make_shared<RecordingJob>();
    job->onCheck = [] { throw qv::thread_interrupted(); };
    const auto target = freshFolder("job-stopped") / "stopped.bin";

    const auto outcome = runDownload(object, target, {}, job);

    BOOST_TEST(errorText(outcome.error).find("User stopped job") != std::string::npos, errorText(outcome.error));
    BOOST_TEST(!fs::exists(target));
    BOOST_TEST(cacheFilesLeft() == 0);
}

// A job's files land strictly inside its target once links are resolved: a folder link on the way
// out is refused before anything is written, and a file link is replaced, never written through.
BOOST_AUTO_TEST_CASE(a_link_inside_the_job_target_leads_nothing_outside)
{
    struct Row {
        const char* name;
        // Relative to the target: where the link stands and where the file is put.
        const char* link;
        bool folderLink;
        const char* file;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"folder link below the target", "linked", true, "linked/x.txt", true},
        {"folder link two levels down", "a/linked", true, "a/linked/x.txt", true},
        {"file link in the target", "x.txt", false, "x.txt", false},
    };
    const auto object = putCloudFile({"/job", "x.txt", "from the cloud"});
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        const auto area = freshFolder("job-link-" + std::to_string(index));
        const auto target = area / "target";
        const auto outside = area / "outside";
        fs::create_directories(target / "a");
        fs::create_directories(outside);
        util::stringTofile("victim", outside / "x.txt");
        if (row.folderLink)
            fs::create_directory_symlink(outside, target / row.link);
        else
            fs::create_symlink(outside / "x.txt", target / row.link);
        auto job = std::make_shared<RecordingJob>();
        job->target = target;

        const auto outcome = runDownload(object, target / row.file, {}, job);

        const std::string error = errorText(outcome.error);
        BOOST_TEST((error.find("Refused to write outside the target folder") != std::string::npos) == row.refused,
                   row.name << ": " << error);
        BOOST_TEST(readFile(outside / "x.txt") == "victim", row.name);
        BOOST_TEST(std::distance(fs::directory_iterator(outside), fs::directory_iterator()) == 1, row.name);
        if (!row.refused)
            BOOST_TEST(readFile(target / row.file) == "from the cloud", row.name);
    }
}

BOOST_AUTO_TEST_CASE(a_sync_download_never_overwrites_a_newer_local_file)
{
    const auto object = putCloudFile({"/job", "newer.txt", "cloud", rest::TokenX500KCompressed,
                                      rest::CryptoQuovaBinKey, "2020-01-01T00:00:00Z"});
    auto job = std::make_shared<RecordingJob>();
    job->sync = true;
    const auto target = freshFolder("job-sync") / "newer.txt";
    util::stringTofile("edited locally", target);

    const auto outcome = runDownload(object, target, {}, job);

    BOOST_TEST(errorText(outcome.error).find("Target file changed locally when downloading") != std::string::npos,
               errorText(outcome.error));
    BOOST_TEST(readFile(target) == "edited locally");
}

BOOST_AUTO_TEST_CASE(a_second_download_of_the_same_target_is_refused_at_once)
{
    const auto object = putCloudFile({"/job", "twice.bin", sampleBytes(200000, 47, false)});
    const auto target = freshFolder("job-twice") / "twice.bin";
    std::promise<void> firstInTransfer;
    std::promise<void> secondDone;
    std::atomic<bool> announced{false};
    auto job = std::make_shared<RecordingJob>();
    // The first download holds its target while the second one tries.
    job->onCheck = [&] {
        if (announced.exchange(true))
            return;
        firstInTransfer.set_value();
        secondDone.get_future().wait_for(std::chrono::seconds(60));
    };
    std::thread first([&] {
        const auto outcome = runDownload(object, target, {}, job);
        BOOST_TEST(errorText(outcome.error) == "");
    });
    firstInTransfer.get_future().wait();

    const auto second = runDownload(object, target, [](Downloader& d) { d.setKeepOriginalDefault(false); });
    secondDone.set_value();
    first.join();

    BOOST_TEST(errorText(second.error).find("Second entrance to download same target file") != std::string::npos,
               errorText(second.error));
    BOOST_TEST(fs::file_size(target) == 200000u);
}

BOOST_AUTO_TEST_CASE(emulated_files_are_created_empty_without_a_transfer)
{
    const auto object = putCloudFile({"/job", "emulated.bin", sampleBytes(5000, 53, false)});
    const auto target = freshFolder("job-emulated") / "emulated.bin";
    setSetting("EmulateDownloadFiles", "yes");
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);
    setSetting("EmulateDownloadFiles", "no");

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST(fs::exists(target));
    BOOST_TEST(fs::file_size(target) == 0u);
    BOOST_TEST(storageGetsSince(since) == 0u);
}

BOOST_AUTO_TEST_CASE(a_store_that_keeps_failing_ends_after_ten_tries)
{
    const auto object = putCloudFile({"/job", "failing.bin", sampleBytes(5000, 59, false)});
    const auto target = freshFolder("job-failing") / "failing.bin";
    emulator().control("POST", "/objectstore/faults",
                       {{"code", "InternalError"}, {"operation", "get"}, {"count", 1000}});
    std::atomic<int> waits{0};
    http::BackoffDelayObject::setSleeper([&waits](std::int64_t) { ++waits; });

    const auto outcome = runDownload(object, target);

    http::BackoffDelayObject::setSleeper(
        [](std::int64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
    emulator().control("DELETE", "/objectstore/faults");
    BOOST_TEST(errorText(outcome.error).find("S3 Connection error") != std::string::npos, errorText(outcome.error));
    // Ten tries: the first at once, nine after a back-off wait.
    BOOST_TEST(waits == 9);
    BOOST_TEST(!fs::exists(target));
    BOOST_TEST(cacheFilesLeft() == 0);
}

BOOST_AUTO_TEST_SUITE_END()
