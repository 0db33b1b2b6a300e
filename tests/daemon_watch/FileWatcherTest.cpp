/*
 * Checks the file watcher against real folders in a temporary tree, with many cases run once for
 * each backend. A case chooses the backend, registers folders, starts the watching and changes the
 * disk; the watcher's thread hands its reports to a recording listener, which wakes the waiting
 * test thread. Cases about a single polling pass change the disk between registering and starting,
 * so that the pass meets the finished result. That something is not reported is shown by waiting
 * for a later marker file first. The last tables check how network file systems are recognised,
 * without any watcher.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/data/monomorphic.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "daemon/FileWatcher.h"
#include "utils/FsIdentity.h"

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;

namespace qv::test {

namespace {

// One report as plain values. The old name stays empty unless the action is a move; it is a bare
// name for a rename within one folder and a full path for a move between folders.
struct Seen {
    std::string directory;
    std::string filename;
    FileAction action;
    std::string oldFilename;

    // Compares all four fields, so a wait for a report also fails on a missing trailing slash or a
    // wrong old name.
    bool operator==(const Seen&) const = default;
};

// Called on the watcher's thread while the test thread waits. Reports are kept, never consumed,
// and the waits look through the whole history, so a report that came before the wait began still
// counts.
class Recorder : public FileWatchListener {
public:
    void handleFileAction(WatchID, const std::string& directory, const std::string& filename, FileAction action,
                          std::string oldFilename) override
    {
        // Before the report is recorded, so that whoever waits for it finds what then did.
        if (then)
            then({directory, filename, action, oldFilename});
        // Locked only after `then` has run: the mutex is not recursive, so a callback that asked
        // this recorder for its reports would otherwise block itself.
        std::lock_guard guard(m_lock);
        m_seen.push_back({directory, filename, action, oldFilename});
        m_changed.notify_all();
    }

    void handleOverflow() override
    {
        std::lock_guard guard(m_lock);
        ++m_overflows;
        m_changed.notify_all();
    }

    // Waits (at most a generous while, never asserting on speed) until the report arrives.
    bool waitFor(const Seen& wanted)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10),
                                  [&] { return std::find(m_seen.begin(), m_seen.end(), wanted) != m_seen.end(); });
    }

    // Waits the same way until at least `count` reports arrived.
    bool waitForCount(std::size_t count)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_seen.size() >= count; });
    }

    // A lost watch is kept apart from the file reports, so it neither counts in waitForCount() nor
    // shows up in seen().
    void handleWatchLost(const std::string& directory) override
    {
        std::lock_guard guard(m_lock);
        m_lost.push_back(directory);
        m_changed.notify_all();
    }

    bool waitForLost(const std::string& directory)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10),
                                  [&] { return std::find(m_lost.begin(), m_lost.end(), directory) != m_lost.end(); });
    }

    std::size_t lostCount()
    {
        std::lock_guard guard(m_lock);
        return m_lost.size();
    }

    bool waitForOverflow()
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_overflows > 0; });
    }

    std::vector<Seen> seen()
    {
        // The result is a copy made under the lock, so a caller can walk through it while the
        // watcher's thread goes on adding.
        std::lock_guard guard(m_lock);
        return m_seen;
    }

    // Reports about one name, in order.
    std::vector<FileAction> actionsOf(const std::string& filename)
    {
        std::vector<FileAction> result;
        // The range is evaluated before the loop variable exists, so seen() still means the method
        // here, and its copy lives until the loop ends. Only the file name is compared: equal
        // names in two watched folders would be mixed.
        for (const auto& seen : seen())
            if (seen.filename == filename)
                result.push_back(seen.action);
        return result;
    }

    // What the listener does next on the watcher's thread, as the monitor does; set before watch().
    std::function<void(const Seen&)> then;

private:
    std::mutex m_lock;
    // One condition serves reports, losses and overflows alike; that is why the waits carry a
    // predicate and the handlers wake everyone.
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
    std::vector<std::string> m_lost;
    int m_overflows = 0;
};

// Built anew for each case and each data row, under a random name, so no run sees files or watches
// of another. "outside" is there for moves that leave or enter the watched folders.
struct WatchedFolder {
    WatchedFolder() : root(fs::temp_directory_path() / fs::unique_path("qv-watch-%%%%-%%%%"))
    {
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
        fs::create_directories(root / "outside");
    }
    ~WatchedFolder()
    {
        // The watcher goes before the tree does; otherwise clearing the folders would itself be a
        // change for it to report.
        watcher.reset();
        // Taking the error as a value keeps remove_all from throwing out of a destructor.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Ends in a slash because that is the form in which directories are reported and listed.
    std::string dir(const std::string& name) const { return (root / name).string() + "/"; }

    void write(const fs::path& file, const std::string& text)
    {
        // Appends, so a second write also changes the size: f.txt goes from 3 bytes to 6 in the
        // first case, which can be noticed even if both writes carry the same time.
        std::ofstream out(file.string(), std::ios::binary | std::ios::app);
        out << text;
    }

    // A marker written after the action under test: once it is seen, every earlier report was
    // delivered too (one reading thread, in kernel order).
    void settle(const std::string& name)
    {
        // Works only while "a" is watched, and needs a name not yet used in the case: a repeated
        // one would find the earlier marker's report and return at once.
        write(root / "a" / ("marker-" + name), "x");
        BOOST_REQUIRE(recorder.waitFor({dir("a"), "marker-" + name, FileAction::Add, ""}));
    }

    void start(FileWatcher::Backend backend) { watcher = std::make_unique<FileWatcher>(backend); }

    fs::path root;
    Recorder recorder;
    // Declared after the recorder, so it is destroyed before the listener it points to.
    std::unique_ptr<FileWatcher> watcher;
};

// Both backends answer every behaviour the monitor relies on alike.
const std::vector<FileWatcher::Backend> backends{FileWatcher::Backend::Native, FileWatcher::Backend::Polling};

} // namespace

BOOST_FIXTURE_TEST_SUITE(file_watcher, WatchedFolder)

BOOST_DATA_TEST_CASE(a_file_created_written_and_deleted_is_reported_with_the_directory_and_a_trailing_slash,
                     bdata::make(backends), backend)
{
    start(backend);
    // Registered without the trailing slash on purpose; the reports expected below carry it all
    // the same.
    BOOST_TEST(watcher->addWatch(root.string() + "/a", &recorder) >= 0);
    watcher->watch();
    write(root / "a" / "f.txt", "one");
    // Each change waits for the report of the one before. Made in one go, a file created and
    // deleted between two polling passes would leave nothing to find.
    BOOST_TEST(recorder.waitFor({dir("a"), "f.txt", FileAction::Add, ""}));
    write(root / "a" / "f.txt", "two");
    BOOST_TEST(recorder.waitFor({dir("a"), "f.txt", FileAction::Modified, ""}));
    fs::remove(root / "a" / "f.txt");
    BOOST_TEST(recorder.waitFor({dir("a"), "f.txt", FileAction::Delete, ""}));
}

BOOST_DATA_TEST_CASE(a_rename_in_one_folder_is_one_move_with_the_old_name, bdata::make(backends), backend)
{
    start(backend);
    // Written before the folder is watched, so the file belongs to the starting state and gives no
    // Add of its own.
    write(root / "a" / "old.txt", "x");
    watcher->addWatch(dir("a"), &recorder);
    watcher->watch();
    fs::rename(root / "a" / "old.txt", root / "a" / "new.txt");
    BOOST_TEST(recorder.waitFor({dir("a"), "new.txt", FileAction::Moved, "old.txt"}));
    // Seeing the move is not enough: a separate Delete of the old name or Add of the new one could
    // still follow. After the marker the lists are complete and can be checked for exactly one
    // report.
    settle("rename");
    BOOST_TEST(recorder.actionsOf("old.txt").empty());
    BOOST_TEST(recorder.actionsOf("new.txt") == std::vector<FileAction>{FileAction::Moved});
}

BOOST_DATA_TEST_CASE(a_move_between_watched_folders_carries_the_old_full_path, bdata::make(backends), backend)
{
    start(backend);
    write(root / "a" / "f.txt", "x");
    watcher->addWatch(dir("a"), &recorder);
    watcher->addWatch(dir("b"), &recorder);
    watcher->watch();
    fs::rename(root / "a" / "f.txt", root / "b" / "g.txt");
    // The old place is in another folder than the reported directory, so a bare name would not
    // identify it.
    BOOST_TEST(recorder.waitFor({dir("b"), "g.txt", FileAction::Moved, dir("a") + "f.txt"}));
    settle("across");
    BOOST_TEST(recorder.actionsOf("f.txt").empty());
}

BOOST_DATA_TEST_CASE(a_move_out_of_the_watched_folders_is_a_delete_and_a_move_in_is_an_add, bdata::make(backends),
                     backend)
{
    start(backend);
    write(root / "a" / "leaving.txt", "x");
    write(root / "outside" / "coming.txt", "x");
    watcher->addWatch(dir("a"), &recorder);
    watcher->watch();
    // The two renames follow each other directly but concern different files. A watcher that
    // paired a departure with the next arrival by nearness alone would wrongly tell one move from
    // leaving.txt to came.txt.
    fs::rename(root / "a" / "leaving.txt", root / "outside" / "left.txt");
    fs::rename(root / "outside" / "coming.txt", root / "a" / "came.txt");
    BOOST_TEST(recorder.waitFor({dir("a"), "leaving.txt", FileAction::Delete, ""}));
    BOOST_TEST(recorder.waitFor({dir("a"), "came.txt", FileAction::Add, ""}));
    settle("halves");
    BOOST_TEST(recorder.actionsOf("leaving.txt") == std::vector<FileAction>{FileAction::Delete});
    BOOST_TEST(recorder.actionsOf("came.txt") == std::vector<FileAction>{FileAction::Add});
}

BOOST_DATA_TEST_CASE(a_renamed_watched_folder_keeps_its_watch_under_the_new_name, bdata::make(backends), backend)
{
    start(backend);
    fs::create_directories(root / "a" / "sub");
    watcher->addWatch(dir("a"), &recorder);
    watcher->addWatch(dir("a/sub"), &recorder);
    watcher->watch();
    fs::rename(root / "a" / "sub", root / "a" / "renamed");
    BOOST_TEST(recorder.waitFor({dir("a"), "renamed", FileAction::Moved, "sub"}));
    // The folder was registered as a/sub. A report under a/renamed shows that the watch went on
    // and that its directory text was changed, without the listener registering anything again.
    write(root / "a" / "renamed" / "inside.txt", "x");
    BOOST_TEST(recorder.waitFor({dir("a/renamed"), "inside.txt", FileAction::Add, ""}));
    BOOST_TEST(watcher->directories() == (std::vector<std::string>{dir("a"), dir("a/renamed")}));
}

BOOST_DATA_TEST_CASE(add_watch_answers_an_id_or_the_reason_it_refused, bdata::make(backends), backend)
{
    start(backend);
    write(root / "a" / "plain.txt", "x");
    fs::create_directory_symlink(root / "b", root / "link-to-b");
    BOOST_TEST(watcher->addWatch(dir("a"), &recorder) >= 0);
    // The same folder written without its slash is recognised as already watched, so paths are
    // brought to one form before they are compared.
    BOOST_TEST(watcher->addWatch(root.string() + "/a", &recorder) == WatchError::FileRepeated);
    BOOST_TEST(watcher->addWatch(dir("missing"), &recorder) == WatchError::FileNotFound);
    BOOST_TEST(watcher->lastError().find("missing") != std::string::npos);
    // A path that exists but is no folder gets the same answer as a missing one.
    BOOST_TEST(watcher->addWatch((root / "a" / "plain.txt").string(), &recorder) == WatchError::FileNotFound);
    BOOST_TEST(watcher->addWatch(dir("b"), &recorder) >= 0);
    // The same folder through a link is the kernel's same watch.
    BOOST_TEST(watcher->addWatch(dir("link-to-b"), &recorder) == WatchError::FileRepeated);
    // Root may read a folder whatever its mode, so this refusal can only be provoked as another
    // user. The permissions are given back afterwards so that the fixture can clear the tree.
    if (::geteuid() != 0) {
        fs::create_directory(root / "closed");
        fs::permissions(root / "closed", fs::no_perms);
        BOOST_TEST(watcher->addWatch(dir("closed"), &recorder) == WatchError::FileNotReadable);
        fs::permissions(root / "closed", fs::owner_all);
    }
}

BOOST_DATA_TEST_CASE(prefix_removal_takes_the_folder_and_every_watch_below_it_and_nothing_beside_it,
                     bdata::make(backends), backend)
{
    start(backend);
    for (const auto* name : {"p/b", "p/b/c", "p/bc"})
        fs::create_directories(root / name);
    for (const auto* name : {"p/b", "p/b/c", "p/bc"})
        BOOST_REQUIRE(watcher->addWatch(dir(name), &recorder) >= 0);
    // p/bc begins with the same text as p/b but lies beside it. Comparing without the slash would
    // remove three watches instead of two.
    BOOST_TEST(watcher->removeWatch(dir("p/b"), true) == 2u);
    BOOST_TEST(watcher->directories() == std::vector<std::string>{dir("p/bc")});
    // Removing what is no longer watched is no error; it just counts nothing.
    BOOST_TEST(watcher->removeWatch(dir("p/b"), true) == 0u);
    // Without prefix only the exact folder goes.
    BOOST_REQUIRE(watcher->addWatch(dir("p/b"), &recorder) >= 0);
    BOOST_REQUIRE(watcher->addWatch(dir("p/b/c"), &recorder) >= 0);
    BOOST_TEST(watcher->removeWatch(root.string() + "/p/b", false) == 1u);
    // p/bc was registered before this p/b/c and still comes after it: the list is in text order,
    // where '/' sorts before 'c', not in the order of registering.
    BOOST_TEST(watcher->directories() == (std::vector<std::string>{dir("p/b/c"), dir("p/bc")}));
}

BOOST_DATA_TEST_CASE(a_removed_watch_reports_nothing_more, bdata::make(backends), backend)
{
    start(backend);
    watcher->addWatch(dir("a"), &recorder);
    watcher->addWatch(dir("b"), &recorder);
    watcher->watch();
    watcher->removeWatch(dir("b"), true);
    write(root / "b" / "unseen.txt", "x");
    settle("removed");
    BOOST_TEST(recorder.actionsOf("unseen.txt").empty());
}

BOOST_DATA_TEST_CASE(a_deleted_watched_folder_is_reported_lost_and_a_removed_watch_is_not, bdata::make(backends),
                     backend)
{
    start(backend);
    fs::create_directories(root / "a" / "gone");
    watcher->addWatch(dir("a/gone"), &recorder);
    watcher->addWatch(dir("b"), &recorder);
    watcher->addWatch(dir("a"), &recorder);
    watcher->watch();
    // Taken away by the caller, so it must not be told as lost. The count of one below therefore
    // belongs to a/gone alone.
    watcher->removeWatch(dir("b"), false);
    fs::remove(root / "a" / "gone");
    BOOST_TEST(recorder.waitForLost(dir("a/gone")));
    settle("lost");
    BOOST_TEST(recorder.lostCount() == 1u);
    // A lost folder also leaves the list by itself; the caller need not remove it.
    BOOST_TEST(watcher->directories() == std::vector<std::string>{dir("a")});
}

BOOST_AUTO_TEST_CASE(events_lost_in_the_kernel_queue_are_reported_as_an_overflow)
{
    start(FileWatcher::Backend::Native);
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    int limit = 0;
    limitFile >> limit;
    // Without a readable limit the loop below would make just 100 files and might overflow
    // nothing. With a limit of 16384 it makes 8192 + 100 files, whose 16584 events are more than
    // the queue holds.
    BOOST_REQUIRE(limit > 0);
    watcher->addWatch(dir("a"), &recorder);
    // Nothing reads the queue until watch(): each new file queues a create and a close.
    for (int i = 0; i < limit / 2 + 100; ++i)
        std::ofstream(((root / "a") / ("f" + std::to_string(i))).string());
    watcher->watch();
    BOOST_TEST(recorder.waitForOverflow());
}

namespace {

// Changes made before the polling thread starts are all seen by its first pass, however quick
// they were: one row per way a pass can find a name gone, come or replaced.
struct PassRow {
    const char* what;
    // Empty content stands for a folder, so a row cannot ask for an empty file here.
    std::vector<std::pair<const char*, const char*>> before; // name, content ("" for a folder)
    std::function<void(const fs::path&)> change;
    // "name Action" or, for a move, "name Moved old name".
    std::vector<std::string> reported;
};

std::ostream& operator<<(std::ostream& out, const PassRow& row)
{
    return out << row.what;
}

// Replaces what the file held, unlike the fixture's write(), which appends.
void writeNew(const fs::path& file, const std::string& text)
{
    std::ofstream(file.string(), std::ios::binary) << text;
}

const std::vector<PassRow> passRows{
    {"a file saved as a new one over its name is modified",
     {{"f", "old"}},
     [](const fs::path& a) {
         // f.tmp comes and goes between two looks, so it is never reported. The name f now belongs
         // to another file, but it was a file before and still is, which makes it a modification
         // and not a delete and an add.
         writeNew(a / "f.tmp", "new text");
         fs::rename(a / "f.tmp", a / "f");
     },
     {"f Modified"}},
    {"a rename onto a taken name is one move",
     {{"x", "1"}, {"y", "22"}},
     [](const fs::path& a) { fs::rename(a / "x", a / "y"); },
     {"y Moved x"}},
    {"a file renamed aside and written again",
     {{"f", "1"}},
     [](const fs::path& a) {
         // The old file is found again under f~, so this is a move, and the f written after it is
         // new. The move has to be told first: a listener that heard of the new f before it would
         // carry that one off to f~.
         fs::rename(a / "f", a / "f~");
         writeNew(a / "f", "22");
     },
     {"f~ Moved f", "f Add"}},
    {"a rotation renames each name away before another comes onto it",
     {{"log", "0"}, {"log.1", "11"}, {"log.2", "222"}},
     [](const fs::path& a) {
         // The moves are expected from the far end, log.2 first. Told the other way round, a
         // listener repeating them would put log.1 over log.2 before the old log.2 had been taken
         // away.
         fs::rename(a / "log.2", a / "log.3");
         fs::rename(a / "log.1", a / "log.2");
         fs::rename(a / "log", a / "log.1");
         writeNew(a / "log", "");
     },
     {"log.3 Moved log.2", "log.2 Moved log.1", "log.1 Moved log", "log Add"}},
    {"a folder replaced by another is a delete and an add",
     {{"d", ""}},
     [](const fs::path& a) {
         // Made while d still exists, so the two folders surely have different inodes; one made
         // after the removal could be given the freed number again.
         fs::create_directory(a / "d2");
         fs::remove(a / "d");
         fs::rename(a / "d2", a / "d");
     },
     {"d Delete", "d Add"}},
    {"a file that became a folder is a delete and an add",
     {{"e", "x"}},
     [](const fs::path& a) {
         // Here the new folder may get the freed inode number. The change of kind alone must be
         // enough for a delete and an add.
         fs::remove(a / "e");
         fs::create_directory(a / "e");
     },
     {"e Delete", "e Add"}},
    {"a file written after its rename is a delete and an add",
     {{"g", "1"}},
     [](const fs::path& a) {
         // The inode is found again under h, but the size went from 1 to 6. A bare move would hide
         // the new content, so the pair is not made.
         fs::rename(a / "g", a / "h");
         writeNew(a / "h", "longer");
     },
     {"g Delete", "h Add"}},
    {"a file dated far ahead is modified",
     {{"t", "x"}},
     [](const fs::path& a) { fs::last_write_time(a / "t", std::time_t(1) << 40); },
     {"t Modified"}},
};

} // namespace

BOOST_DATA_TEST_CASE(one_pass_reports_what_it_found_in_an_order_that_keeps_the_end_state, bdata::make(passRows), row)
{
    start(FileWatcher::Backend::Polling);
    const auto a = root / "a";
    for (const auto& [name, content] : row.before) {
        if (std::string(content).empty())
            fs::create_directory(a / name);
        else
            writeNew(a / name, content);
    }
    // Registering takes the picture that the first pass compares against. The row's starting files
    // must therefore exist before this call and its change must come after it, or they would be
    // reported as additions or not at all.
    BOOST_REQUIRE(watcher->addWatch(dir("a"), &recorder) >= 0);
    row.change(a);
    write(a / "marker-pass", "x");
    watcher->watch();
    BOOST_REQUIRE(recorder.waitFor({dir("a"), "marker-pass", FileAction::Add, ""}));
    // A pass delivers additions before modifications: the marker may come before the rest of its pass.
    recorder.waitForCount(row.reported.size() + 1);
    std::vector<std::string> reported;
    for (const auto& seen : recorder.seen()) {
        BOOST_TEST(seen.directory == dir("a"));
        if (seen.filename != "marker-pass")
            reported.push_back(seen.filename + " " + fileActionName(seen.action) +
                               (seen.oldFilename.empty() ? "" : " " + seen.oldFilename));
    }
    // Compared element by element, because the order is part of the result: a listener that
    // applies the reports one after another must end with what is on the disk.
    BOOST_TEST(reported == row.reported, boost::test_tools::per_element());
}

// A rename that the pass cannot pair (the folder changed too) is a delete and an add; the
// listener's watch of the added folder then finds the old watch, which follows the folder.
BOOST_AUTO_TEST_CASE(a_watched_folder_renamed_and_changed_in_one_pass_keeps_its_watch_when_added_again)
{
    start(FileWatcher::Backend::Polling);
    fs::create_directories(root / "a" / "sub");
    BOOST_REQUIRE(watcher->addWatch(dir("a"), &recorder) >= 0);
    BOOST_REQUIRE(watcher->addWatch(dir("a/sub"), &recorder) >= 0);
    fs::rename(root / "a" / "sub", root / "a" / "renamed");
    write(root / "a" / "renamed" / "new.txt", "x");
    // Starts as an error, so the check below also fails if the callback never ran.
    WatchID answer = WatchError::Unspecified;
    // Runs on the watcher's thread, so addWatch() is called from inside a report and must not
    // block there. The answer is written before the report is recorded under the lock, so the test
    // thread may read it once waitFor() returns.
    recorder.then = [&](const Seen& seen) {
        if (seen.filename == "renamed" && seen.action == FileAction::Add)
            answer = watcher->addWatch(dir("a/renamed"), &recorder);
    };
    watcher->watch();
    BOOST_REQUIRE(recorder.waitFor({dir("a"), "renamed", FileAction::Add, ""}));
    BOOST_TEST(answer >= 0);
    BOOST_TEST(watcher->directories() == (std::vector<std::string>{dir("a"), dir("a/renamed")}));
    write(root / "a" / "renamed" / "later.txt", "x");
    BOOST_TEST(recorder.waitFor({dir("a/renamed"), "later.txt", FileAction::Add, ""}));
    // The old path is gone, but its folder is still watched under the new name, so nothing was
    // lost.
    BOOST_TEST(recorder.lostCount() == 0u);
}

// A folder closed or opened is looked at by its watcher's listener: its parent's watch reports it,
// though none of its entries changed. A change of its entries is its own watch's to report.
BOOST_DATA_TEST_CASE(a_folders_own_attribute_change_is_reported_by_its_parents_watch, bdata::make(backends), backend)
{
    start(backend);
    fs::create_directories(root / "a" / "sub");
    watcher->addWatch(dir("a"), &recorder);
    watcher->watch();
    fs::permissions(root / "a" / "sub", fs::perms(0700));
    BOOST_TEST(recorder.waitFor({dir("a"), "sub", FileAction::Modified, ""}));
    // Changes the folder's own write time without touching its attributes. The parent's watch must
    // stay silent, which is why exactly one Modified is expected after the marker.
    write(root / "a" / "sub" / "inside.txt", "x");
    settle("attributes");
    BOOST_TEST(recorder.actionsOf("sub") == std::vector<FileAction>{FileAction::Modified});
}

// A watch is on a folder: it keeps the folder's identity, and its directory text follows the
// folder's renames.
BOOST_DATA_TEST_CASE(a_watch_answers_the_folder_it_is_on, bdata::make(backends), backend)
{
    start(backend);
    fs::create_directories(root / "a" / "sub");
    fs::create_directory_symlink(root / "b", root / "link-to-b");
    watcher->addWatch(dir("a"), &recorder);
    const auto id = watcher->addWatch(dir("a/sub"), &recorder);
    const auto linked = watcher->addWatch(dir("link-to-b"), &recorder);
    watcher->watch();
    struct stat sub {};
    struct stat b {};
    BOOST_TEST_REQUIRE(::stat((root / "a" / "sub").c_str(), &sub) == 0);
    BOOST_TEST_REQUIRE(::stat((root / "b").c_str(), &b) == 0);
    const auto folder = watcher->watchedFolder(id);
    BOOST_TEST_REQUIRE(folder.has_value());
    BOOST_TEST(folder->directory == dir("a/sub"));
    BOOST_TEST((folder->device == sub.st_dev && folder->inode == sub.st_ino));
    const auto behindLink = watcher->watchedFolder(linked);
    BOOST_TEST_REQUIRE(behindLink.has_value());
    // The text stays as it was registered, through the link, while device and inode are those of
    // the folder behind it. Whoever compares two watches has to go by the identity, not the text.
    BOOST_TEST(behindLink->directory == dir("link-to-b"));
    BOOST_TEST((behindLink->device == b.st_dev && behindLink->inode == b.st_ino));

    fs::rename(root / "a" / "sub", root / "a" / "renamed");
    BOOST_TEST_REQUIRE(recorder.waitFor({dir("a"), "renamed", FileAction::Moved, "sub"}));
    const auto renamed = watcher->watchedFolder(dir("a/renamed"));
    BOOST_TEST_REQUIRE(renamed.has_value());
    BOOST_TEST(renamed->inode == sub.st_ino);
    // The id outlives the rename and answers with the new text. A lookup by the old text finds
    // nothing, and after removal the id finds nothing either.
    BOOST_TEST(watcher->watchedFolder(id)->directory == dir("a/renamed"));
    BOOST_TEST(!watcher->watchedFolder(dir("a/sub")).has_value());
    watcher->removeWatch(dir("a/renamed"), false);
    BOOST_TEST(!watcher->watchedFolder(id).has_value());
}

// A root daemon's polling thread looks at the folders as the jobs' user: what changes in a folder
// that user may not read is not seen until the folder opens, and then it is.
BOOST_AUTO_TEST_CASE(the_polling_thread_looks_with_the_identity_it_was_given)
{
    // Only root can take on another user's identity, so for anyone else the case ends here without
    // checking anything.
    if (::geteuid() != 0)
        return;
    const auto user = util::lookUpFsIdentity("nobody");
    BOOST_TEST_REQUIRE(user.has_value());
    watcher = std::make_unique<FileWatcher>(FileWatcher::Backend::Polling, "/proc/self/mounts", [&] { return user; });
    // The other user must be able to pass through the root folder and read both watched ones,
    // whatever umask the test runs under; otherwise the starting state would already be closed to
    // it.
    fs::permissions(root, fs::perms(0755));
    for (const auto* name : {"a", "b"})
        fs::permissions(root / name, fs::perms(0755));
    BOOST_TEST_REQUIRE(watcher->addWatch(dir("a"), &recorder) >= 0);
    BOOST_TEST_REQUIRE(watcher->addWatch(dir("b"), &recorder) >= 0);
    watcher->watch();
    fs::permissions(root / "a", fs::perms(0700));
    write(root / "a" / "secret.txt", "root's");
    // Two markers in the folder watched after it: the second one's pass looked at it after the
    // write.
    for (const auto* marker : {"first", "second"}) {
        write(root / "b" / marker, "x");
        BOOST_TEST_REQUIRE(recorder.waitFor({dir("b"), marker, FileAction::Add, ""}));
    }
    BOOST_TEST(recorder.actionsOf("secret.txt").empty());
    fs::permissions(root / "a", fs::perms(0755));
    // The file was written while the folder was closed, yet it is told as an addition now: an
    // unreadable pass keeps the earlier picture instead of taking the folder for empty or lost.
    BOOST_TEST(recorder.waitFor({dir("a"), "secret.txt", FileAction::Add, ""}));
    BOOST_TEST(recorder.lostCount() == 0u);
}

namespace {

struct FileSystemRow {
    const char* name;
    // Signed, so the cifs number kept in 32 bits arrives as -11317950 and must still match. Higher
    // bits may not simply be cut off either: 0x100006969 would then pass for nfs.
    long type;
    bool remote;
};

std::ostream& operator<<(std::ostream& out, const FileSystemRow& row)
{
    return out << row.name;
}

// The values as statfs(2) lists them, written out here rather than taken from the same header.
const std::vector<FileSystemRow> fileSystemRows{
    {"nfs", 0x6969, true},        {"smb", 0x517B, true},
    {"cifs", 0xFF534D42, true},   {"cifs through a 32-bit long", std::int32_t(0xFF534D42u), true},
    {"smb2", 0xFE534D42, true},   {"9p", 0x01021997, true},
    {"afs", 0x5346414F, true},    {"kafs", 0x6B414653, true},
    {"coda", 0x73757245, true},   {"ncp", 0x564C, true},
    {"ceph", 0x00C36400, true},   {"ext4", 0xEF53, false},
    {"tmpfs", 0x01021994, false}, {"btrfs", 0x9123683E, false},
    {"xfs", 0x58465342, false},   {"overlay", 0x794C7630, false},
    {"fuse", 0x65735546, false},  {"nfs above 32 bits", 0x100006969, false},
    {"zero", 0, false},
};

struct MountsRow {
    const char* name;
    // "{dir}" stands for the folder asked about, "{parent}" for its parent, both escaped as the
    // kernel writes them (the folder's name holds a space).
    const char* table;
    // The nearest mount at or above the folder decides, even against a network mount further up.
    // The row with {dir}x has a mount point that begins with the folder's text but is a sibling,
    // so paths must be compared by whole names.
    bool network;
};

std::ostream& operator<<(std::ostream& out, const MountsRow& row)
{
    return out << row.name;
}

const std::vector<MountsRow> mountsRows{
    {"nfs4 at the folder", "/dev/sda1 / ext4 rw 0 0\nserver:/export {dir} nfs4 rw 0 0\n", true},
    {"cifs at its parent", "/dev/sda1 / ext4 rw 0 0\n//server/share {parent} cifs rw 0 0\n", true},
    {"a network file system in user space", "/dev/sda1 / ext4 rw 0 0\nu@host:/ {parent} fuse.sshfs rw 0 0\n", true},
    {"a nearer local mount below a network one", "server:/e {parent} nfs rw 0 0\n/dev/sdb1 {dir} ext4 rw 0 0\n", false},
    {"local file systems only", "/dev/sda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n", false},
    {"a network mount beside the folder", "/dev/sda1 / ext4 rw 0 0\nserver:/e {dir}x nfs rw 0 0\n", false},
    {"malformed lines", "garbage\n\n/dev/sda1\n", false},
};

std::string mountsText(std::string text, const fs::path& folder)
{
    const auto escaped = [](const fs::path& path) {
        std::string out;
        // A space becomes a backslash and its octal code, so "watched folder" is written
        // watched\040folder. Left as it is, it would split the line into one field too many.
        for (const char c : path.string())
            out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    };
    // Each search begins at the front again, which ends because the inserted path contains no
    // mark. A letter after a mark stays, so {dir}x turns into the folder's path with an x added.
    for (const auto& [mark, path] : {std::pair{"{dir}", folder}, std::pair{"{parent}", folder.parent_path()}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, std::string(mark).size(), escaped(path));
    return text;
}

} // namespace

BOOST_DATA_TEST_CASE(network_file_systems_are_told_by_their_type, bdata::make(fileSystemRows), row)
{
    BOOST_TEST(isRemoteFileSystem(row.type) == row.remote);
}

BOOST_DATA_TEST_CASE(network_file_systems_are_told_by_the_mounts_table, bdata::make(mountsRows), row)
{
    const auto base = fs::temp_directory_path() / fs::unique_path("qv-mounts-%%%%-%%%%");
    // The space in the name makes the lookup undo the table's escaping; without that the rows
    // mounted at the folder itself would not match.
    const auto folder = base / "watched folder";
    fs::create_directories(folder);
    const auto table = base / "mounts";
    // The stream is a temporary and closes at the end of this statement, so the table is complete
    // on disk before it is read below.
    std::ofstream(table.string()) << mountsText(row.table, folder);
    BOOST_TEST(isOnNetworkFileSystem(folder.string(), table.string()) == row.network);
    // Without a table only statfs speaks, and the test's folder is local.
    BOOST_TEST(!isOnNetworkFileSystem(folder.string(), (base / "no table").string()));
    fs::remove_all(base);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
