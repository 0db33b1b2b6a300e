/*
 * Runs downloads from the emulator into fresh local folders and checks the files left behind, the
 * error in the outcome and the calls made on the job. The cases steer a download from within: the
 * job's interruption check and the placing hook run test code at a known moment, such as an edit,
 * a swapped folder or a second download. What the downloader tells the job is kept as short text
 * notes, whose order or number is then compared. The placing hook, the settings, the storage
 * faults and the back-off sleeper are shared by the program, so the code that sets one also puts
 * it back.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include "core/DownloadJob.h"
#include "http/Backoff.h"
#include "integration_cloud/CloudSupport.h"
#include "integration_cloud/DownloadSupport.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

using namespace qv;
using namespace qv::test;
namespace fs = boost::filesystem;

namespace {

// A job that records what the downloader tells it and answers as the test says.
class RecordingJob : public DownloadJob {
public:
    // The flags, the target and onCheck are read without a lock, so set them before the download
    // starts.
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
        // Calling an empty std::function would throw std::bad_function_call, and most jobs here
        // set no action.
        if (onCheck)
            onCheck();
    }
    bool isPauseTime() const override { return false; }
    // The two progress numbers are left out of the note, so repeated reports of one status give
    // equal texts that can be counted.
    void setActiveObject(const Path&, const Path& cloudPath, const std::string& status, std::uint64_t,
                         std::uint64_t) override
    {
        note("active " + status + " " + cloudPath.string());
    }
    void resetActiveObject(const Path&, const Path& cloudPath) override { note("reset " + cloudPath.string()); }
    // The sign shows the direction: "transferred+ /job/counted.bin" means that the file was added
    // to that counter, and a minus that it was taken off.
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
        // Returns a copy made under the lock, because notes can arrive from the download's threads
        // while a test reads them.
        std::lock_guard lock(m_mutex);
        return m_notes;
    }
    bool noted(const std::string& text) const
    {
        // notes() does the locking, so the search runs on a private copy. The whole note has to
        // match, not just a part of it.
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

// Runs an action on the download's worker thread once, when it is about to put a file or folder
// in place after its last check, and removes itself when it goes.
class PlacingOnce {
public:
    explicit PlacingOnce(std::function<void()> action) : m_action(std::move(action))
    {
        // The hook holds this, so the object must stay where it is until the destructor clears the
        // hook; that is why copying is deleted.
        Downloader::setPlacingHook([this](const QFSObject::Path&) {
            // exchange() returns the old value, so just one caller sees false, even if two threads
            // place something at once. Later placings pass without running the action.
            if (!m_done.exchange(true))
                m_action();
        });
    }
    PlacingOnce(const PlacingOnce&) = delete;
    PlacingOnce& operator=(const PlacingOnce&) = delete;
    ~PlacingOnce() { Downloader::setPlacingHook({}); }

    // Turns true before the action has finished, so it is meant to be read after the download has
    // returned.
    bool ran() const { return m_done; }

private:
    std::function<void()> m_action;
    std::atomic<bool> m_done{false};
};

struct FolderEvent {
    std::uint32_t mask;
    std::string name;
};

// Every event of the folder's own entries since the watch was set, in order.
class FolderEvents {
public:
    // Non-blocking, so that read() can stop once the queue is empty and does not wait for another
    // event.
    explicit FolderEvents(const fs::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        BOOST_REQUIRE(m_fd >= 0);
        // Watches the folder and not the file, which does not exist yet. The mask covers a name
        // appearing by creation or by a move, and later changes to content or attributes.
        BOOST_REQUIRE(::inotify_add_watch(m_fd, folder.c_str(),
                                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE) >= 0);
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;
    ~FolderEvents() { ::close(m_fd); }

    std::vector<FolderEvent> read() const
    {
        std::vector<FolderEvent> events;
        // Aligned for inotify_event, because the records are read in place out of the raw bytes.
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const auto got = ::read(m_fd, buffer, sizeof buffer);
            // An empty queue gives -1 on a non-blocking descriptor, which is the normal way out of
            // the loop. Other read errors end it in the same way.
            if (got <= 0)
                return events;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A length of 0 means that the event carries no name, as for one on the folder
                // itself; the name field must not be read then.
                events.push_back({event->mask, event->len ? std::string(event->name) : std::string()});
                // Records vary in length: with the 16-byte header and a len of 16, padding
                // included, the next record starts 32 bytes further on.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
};

mode_t testUmask()
{
    // The mask can only be read by setting it, so it is 0 for a moment until the next line
    // restores it. Call this while no other thread is creating files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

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
    // Only the end of the list is compared, and in order: the file is counted as transferred, then
    // taken off the remaining ones, and only then is the active object reset.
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
    // The inner parentheses make this a plain bool for Boost, so a failure does not print 800000
    // bytes of content.
    BOOST_TEST((readFile(folder / "reads.txt") == plain));
    const auto notes = job->notes();
    // For 800000 bytes, 800000 / 16384 is 48 in whole numbers, so the limit below is 50 reports;
    // reads of a few bytes each would give thousands.
    const auto passReports = std::count(notes.begin(), notes.end(), "active PostProcessing /job/reads.txt");
    BOOST_TEST(passReports >= 1);
    // One report per 16 KiB read at most (and one for a short last read).
    BOOST_TEST(passReports <= std::ptrdiff_t(plain.size() / 16384 + 2), passReports);
}

BOOST_AUTO_TEST_CASE(a_job_that_keeps_originals_gets_a_numbered_name)
{
    const auto object = putCloudFile({"/job", "kept.txt", "cloud"});
    auto job = std::make_shared<RecordingJob>();
    // Makes the job keep the local file, so the download has to move to the next free name,
    // "kept(1).txt", and leave "kept.txt" as it is.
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
    // Thrown from the first interruption check on. The downloader has to turn it into the error of
    // the outcome and must not let it escape to the caller.
    job->onCheck = [] { throw qv::thread_interrupted(); };
    const auto target = freshFolder("job-stopped") / "stopped.bin";

    const auto outcome = runDownload(object, target, {}, job);

    BOOST_TEST(errorText(outcome.error).find("User stopped job") != std::string::npos, errorText(outcome.error));
    BOOST_TEST(!fs::exists(target));
    // The partly fetched data lives in a cache file apart from the target, so the missing target
    // alone would not show that it was cleaned up.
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
        // Has the same name as the cloud object, so a download that followed either kind of link
        // would overwrite this text.
        util::stringTofile("victim", outside / "x.txt");
        if (row.folderLink)
            fs::create_directory_symlink(outside, target / row.link);
        else
            fs::create_symlink(outside / "x.txt", target / row.link);
        auto job = std::make_shared<RecordingJob>();
        job->target = target;

        const auto outcome = runDownload(object, target / row.file, {}, job);

        const std::string error = errorText(outcome.error);
        // Compares two bools, so a refusal that was not expected fails just like one that is
        // missing.
        BOOST_TEST((error.find("Refused to write outside the target folder") != std::string::npos) == row.refused,
                   row.name << ": " << error);
        BOOST_TEST(readFile(outside / "x.txt") == "victim", row.name);
        // Only the victim file may be there. A stray temporary file would raise the count even if
        // the victim's text were intact.
        BOOST_TEST(std::distance(fs::directory_iterator(outside), fs::directory_iterator()) == 1, row.name);
        if (!row.refused)
            BOOST_TEST(readFile(target / row.file) == "from the cloud", row.name);
    }
}

// Another process swaps a folder on the way for a link after the last check and before the object
// is put in place: the write never follows it. A link in place of the old file itself is replaced.
BOOST_AUTO_TEST_CASE(a_link_swapped_in_after_the_check_leads_nothing_outside)
{
    struct Row {
        const char* name;
        // Relative to the target: what is swapped for a link to the outside folder, and the
        // object's local path.
        const char* swapped;
        const char* local;
        bool folderObject;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"the file's folder", "a", "a/x.txt", false, true},
        {"a folder two levels up from the file", "a/b", "a/b/x.txt", false, true},
        {"the folder a new folder is made in", "a", "a/tree", true, true},
        {"the old file itself", "x.txt", "x.txt", false, false},
    };
    const auto file = putCloudFile({"/swap", "x.txt", "from the cloud"});
    putCloudFile({"/swaptree", "inner.txt", "tree file"});
    // A folder object, used by the third row, because a folder is put in place as well as a file
    // and must obey the same rule.
    const auto tree = cloudObject("/swaptree");
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        const auto area = freshFolder("job-swap-" + std::to_string(index));
        const auto target = area / "target";
        const auto outside = area / "outside";
        const auto moved = area / "moved";
        fs::create_directories(target / "a" / "b");
        fs::create_directories(outside);
        util::stringTofile("victim", outside / "x.txt");
        util::stringTofile("old", target / "x.txt");
        const auto swapped = target / row.swapped;
        // Moves the real entry aside and puts a link under its old name, so the path still
        // resolves but now leads to the outside folder.
        PlacingOnce swap([&] {
            fs::rename(swapped, moved);
            // Asks the moved entry, since nothing stands under the old name at this point. A
            // folder gets a folder link, the old file a link to the victim file.
            if (fs::is_directory(moved))
                fs::create_directory_symlink(outside, swapped);
            else
                fs::create_symlink(outside / "x.txt", swapped);
        });
        auto job = std::make_shared<RecordingJob>();
        job->target = target;

        const auto outcome = runDownload(row.folderObject ? tree : file, target / row.local, {}, job);

        // If the hook had never run, nothing would have been swapped and the checks below would
        // prove nothing.
        BOOST_TEST(swap.ran(), row.name);
        const std::string error = errorText(outcome.error);
        // The message must name the object's own local path, such as "a/b/x.txt" under the target,
        // and not the folder that was swapped.
        const bool refused = error.find("Refused to write outside the target folder: " +
                                        (target / row.local).string()) != std::string::npos;
        BOOST_TEST(refused == row.refused, row.name << ": " << error);
        BOOST_TEST(readFile(outside / "x.txt") == "victim", row.name);
        BOOST_TEST(std::distance(fs::directory_iterator(outside), fs::directory_iterator()) == 1, row.name);
        // The folder moved aside must not receive the object either, as could happen if it were
        // written through a handle opened before the swap. In the last row moved is a file, so
        // nothing can exist below it.
        BOOST_TEST(!fs::exists(moved / "x.txt"), row.name);
        BOOST_TEST(!fs::exists(moved / "tree"), row.name);
        if (!row.refused) {
            // symlink_status() does not follow links, so a link still standing under this name
            // would fail the check even if it led to a regular file.
            BOOST_TEST(fs::is_regular_file(fs::symlink_status(target / row.local)), row.name);
            BOOST_TEST(readFile(target / row.local) == "from the cloud", row.name);
        }
    }
}

// The file carries the cloud's time and its mode before it appears under its name: nothing
// touches it after, so a change made there at once is the user's, never taken for the cloud's.
BOOST_AUTO_TEST_CASE(a_placed_file_is_finished_before_it_appears_under_its_name)
{
    struct Row {
        const char* name;
        std::string plain;
        bool withJob;
    };
    const std::vector<Row> rows = {
        {"a file with content", sampleBytes(30000, 61, false), false},
        {"an empty file", "", false},
        {"a job's file", "job's bytes", true},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        const std::string name = "timed" + std::to_string(index) + ".bin";
        const auto object = putCloudFile({"/timed", name, row.plain, rest::TokenX500KCompressed,
                                          rest::CryptoQuovaBinKey, "2023-05-06T07:08:09Z"});
        const auto folder = freshFolder("job-timed-" + std::to_string(index));
        auto job = std::make_shared<RecordingJob>();
        job->target = folder;
        // Set up before the download starts, so the moment at which the file appears is among the
        // recorded events.
        const FolderEvents events(folder);

        const auto outcome = runDownload(object, folder / name, {}, row.withJob ? job : DownloadJob::Ptr());

        BOOST_TEST(errorText(outcome.error) == "", row.name);
        BOOST_TEST((readFile(folder / name) == row.plain), row.name);
        // Both times are cut to whole seconds, so a finer resolution on one side does not matter.
        BOOST_TEST(util::toTimeT(util::lastWriteTime(folder / name)) == util::toTimeT(object.getLastModified()),
                   row.name);
        struct stat status {};
        BOOST_REQUIRE(::stat((folder / name).c_str(), &status) == 0);
        // Files get 0644 less the process mask: a mask of 022 leaves 0644, and one of 077 leaves
        // 0600.
        BOOST_TEST((status.st_mode & 07777) == (0644 & ~testUmask()), row.name);
        const auto seen = events.read();
        // Finds the first event that brings the final name into being, by creation or by a move.
        // Events under other names, such as a temporary file, do not count.
        const auto appeared = std::find_if(seen.begin(), seen.end(), [&](const FolderEvent& event) {
            return event.name == name && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        });
        BOOST_REQUIRE_MESSAGE(appeared != seen.end(), row.name);
        // A time or mode set afterwards would show here as IN_ATTRIB, and content written in place
        // as IN_MODIFY or IN_CLOSE_WRITE.
        for (auto later = std::next(appeared); later != seen.end(); ++later)
            BOOST_TEST(later->name != name, row.name << ": event " << std::hex << later->mask << " after it appeared");
    }
}

// The restorer's gate lets a sync download through only over the copy the mirror knows, whatever
// its time: the downloader replaces that copy, and refuses only one that changes while it runs.
BOOST_AUTO_TEST_CASE(a_sync_download_never_overwrites_a_file_changed_while_it_runs)
{
    struct Row {
        const char* name;
        bool changedMeanwhile;
    };
    for (const auto& row : {Row{"let through", false}, Row{"changed meanwhile", true}}) {
        BOOST_TEST_CONTEXT(row.name)
        {
            const auto object = putCloudFile({"/job", "newer.txt", "cloud", rest::TokenX500KCompressed,
                                              rest::CryptoQuovaBinKey, "2020-01-01T00:00:00Z"});
            auto job = std::make_shared<RecordingJob>();
            job->sync = true;
            const auto target = freshFolder(row.changedMeanwhile ? "job-sync-changed" : "job-sync-kept") / "newer.txt";
            // Newer than the cloud's copy: only a change during the download keeps it.
            util::stringTofile("the known copy", target);
            bool changed = false;
            if (row.changedMeanwhile)
                job->onCheck = [&] {
                    // exchange() lets the edit happen on the first check only; the later checks of
                    // the same download leave the file alone.
                    if (!std::exchange(changed, true))
                        util::stringTofile("edited while it came down", target);
                };

            const auto outcome = runDownload(object, target, {}, job);

            if (row.changedMeanwhile) {
                // Seen while the bytes come, the change ends the transfer as a stop would.
                BOOST_TEST(errorText(outcome.error) != "");
                // The error alone is not enough: the edit made during the download must still be
                // the file's content.
                BOOST_TEST(readFile(target) == "edited while it came down");
            } else {
                BOOST_TEST(errorText(outcome.error) == "");
                BOOST_TEST(readFile(target) == "cloud");
            }
        }
    }
}

BOOST_AUTO_TEST_CASE(a_second_download_of_the_same_target_is_refused_at_once)
{
    const auto object = putCloudFile({"/job", "twice.bin", sampleBytes(200000, 47, false)});
    const auto target = freshFolder("job-twice") / "twice.bin";
    // The two promises fix the order: the first download reports that it is under way, the second
    // one tries and fails, and then the first may finish.
    std::promise<void> firstInTransfer;
    std::promise<void> secondDone;
    std::atomic<bool> announced{false};
    auto job = std::make_shared<RecordingJob>();
    // The first download holds its target while the second one tries.
    job->onCheck = [&] {
        // The check runs many times, but a promise can be set only once and its future fetched
        // only once. A second pass would throw std::future_error.
        if (announced.exchange(true))
            return;
        firstInTransfer.set_value();
        // The limit keeps the first download from being held forever if the second one does not
        // return.
        secondDone.get_future().wait_for(std::chrono::seconds(60));
    };
    std::thread first([&] {
        const auto outcome = runDownload(object, target, {}, job);
        BOOST_TEST(errorText(outcome.error) == "");
    });
    firstInTransfer.get_future().wait();

    const auto second = runDownload(object, target, [](Downloader& d) { d.setKeepOriginalDefault(false); });
    // Must come before the join, or the first download would sit out its 60 seconds.
    secondDone.set_value();
    first.join();

    BOOST_TEST(errorText(second.error).find("Second entrance to download same target file") != std::string::npos,
               errorText(second.error));
    // The refused attempt must not have disturbed the first download, which still delivers all its
    // bytes.
    BOOST_TEST(fs::file_size(target) == 200000u);
}

BOOST_AUTO_TEST_CASE(emulated_files_are_created_empty_without_a_transfer)
{
    const auto object = putCloudFile({"/job", "emulated.bin", sampleBytes(5000, 53, false)});
    const auto target = freshFolder("job-emulated") / "emulated.bin";
    setSetting("EmulateDownloadFiles", "yes");
    const auto since = emulator().lastSeq();

    const auto outcome = runDownload(object, target);
    // Switched off right after the call, ahead of the checks, so that later downloads transfer
    // content again.
    setSetting("EmulateDownloadFiles", "no");

    BOOST_TEST(errorText(outcome.error) == "");
    BOOST_TEST(fs::exists(target));
    BOOST_TEST(fs::file_size(target) == 0u);
    // The cloud object has 5000 bytes, so an empty local file and no read from the store show that
    // the transfer was skipped, not cut short.
    BOOST_TEST(storageGetsSince(since) == 0u);
}

BOOST_AUTO_TEST_CASE(a_store_that_keeps_failing_ends_after_ten_tries)
{
    const auto object = putCloudFile({"/job", "failing.bin", sampleBytes(5000, 59, false)});
    const auto target = freshFolder("job-failing") / "failing.bin";
    // The count is far above ten, so the faults cannot run out before the downloader gives up.
    emulator().control("POST", "/objectstore/faults",
                       {{"code", "InternalError"}, {"operation", "get"}, {"count", 1000}});
    std::atomic<int> waits{0};
    // Counts the waits without sleeping, so the case does not last as long as the real back-off.
    // It refers to a local variable and must be replaced before the case ends.
    http::BackoffDelayObject::setSleeper([&waits](std::int64_t) { ++waits; });

    const auto outcome = runDownload(object, target);

    // Installs a sleeper that really waits; the faults still left in the store go next, or they
    // would fail the downloads of later cases.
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
