// Three real daemons on one account: a change made on one device races a delete made on another,
// each race in its own folder of the same devices, with the delete landing in the cloud first or
// second. Whatever the order, every device ends with the same folder, which is the cloud's active
// tree, and an edit made on a device is kept everywhere. The third device starts at the end, from
// the cloud alone.
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/RaceSupport.h"
#include "integration_sync/devices/SyncDaemons.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// What device A does while device B deletes the folder `D` (or, for the renames, the item renamed).
enum class Change { Edit, NewFile, DeepEdit, FileRename, FolderRename };

struct Race {
    const char* name;
    Change change;
    // B's delete reaches the cloud before A's change, or after it.
    bool deleteFirst;
};

const std::vector<Race> RACES = {
    {"edit-first", Change::Edit, true},
    {"edit-second", Change::Edit, false},
    {"new-first", Change::NewFile, true},
    {"new-second", Change::NewFile, false},
    {"deep-first", Change::DeepEdit, true},
    {"deep-second", Change::DeepEdit, false},
    {"rename-first", Change::FileRename, true},
    {"rename-second", Change::FileRename, false},
    {"folder-first", Change::FolderRename, true},
    {"folder-second", Change::FolderRename, false},
};

std::string tag(const Race& race, const char* stem)
{
    return fmt::format("{}-{}.txt", stem, race.name);
}

// The file A writes, relative to the race's folder; empty for the renames.
std::string keptFile(const Race& race)
{
    switch (race.change) {
    case Change::Edit:
        return "D/" + tag(race, "keep");
    case Change::NewFile:
        return "D/" + tag(race, "new");
    case Change::DeepEdit:
        return "D/sub/" + tag(race, "deep");
    default:
        return {};
    }
}

std::string keptText(const Race& race)
{
    return fmt::format("written on a in {}", race.name);
}

// The item B deletes and A renames, and its new name.
std::string deleted(const Race& race)
{
    return race.change == Change::FileRename ? tag(race, "x") : "D";
}

std::string renamed(const Race& race)
{
    return race.change == Change::FileRename ? tag(race, "x2") : "E";
}

void seed(const fs::path& folder, const Race& race)
{
    fs::create_directories(folder / "D" / "sub");
    writeFile(folder / "D" / tag(race, "keep"), "first words");
    writeFile(folder / "D" / "y.txt", "y");
    writeFile(folder / "D" / "sub" / tag(race, "deep"), "deep words");
    writeFile(folder / "D" / "sub" / "w.txt", "w");
    writeFile(folder / tag(race, "x"), "x");
    writeFile(folder / "stays.txt", "stays");
}

// How each race ends: the delete wins over a rename of an unchanged item, and an edit is kept with
// the folders it lies in, nothing else of the deleted folder.
std::map<std::string, std::string> expected(const Race& race)
{
    std::map<std::string, std::string> tree{{"stays.txt", "stays"}};
    if (race.change != Change::FileRename)
        tree[tag(race, "x")] = "x";
    switch (race.change) {
    case Change::FileRename:
        tree.insert({{"D/", ""}, {"D/sub/", ""}, {"D/" + tag(race, "keep"), "first words"}, {"D/y.txt", "y"},
                     {"D/sub/" + tag(race, "deep"), "deep words"}, {"D/sub/w.txt", "w"}});
        break;
    case Change::FolderRename:
        break;
    default:
        tree["D/"] = "";
        if (race.change == Change::DeepEdit)
            tree["D/sub/"] = "";
        tree[keptFile(race)] = keptText(race);
    }
    return tree;
}

// One race: A's and B's steps, and when its held request may go on.
struct Running {
    Race race;
    fs::path a;
    fs::path b;
    std::int64_t folderId = 0;
    std::int64_t targetId = 0;
    std::int64_t deepId = 0;
    bool arrived = false;
    bool released = false;
};

void change(const Running& run)
{
    const auto& race = run.race;
    if (race.change == Change::FileRename || race.change == Change::FolderRename)
        fs::rename(run.a / deleted(race), run.a / renamed(race));
    else
        writeFile(run.a / keptFile(race), keptText(race));
}

// The request held: A's change when the delete lands first, B's delete otherwise.
void holdRequest(const Running& run)
{
    const auto& race = run.race;
    if (!race.deleteFirst) {
        hold(race.name, {{"method", "PUT"}, {"path", fmt::format("/files/metadata/state/{}", run.targetId)}});
        return;
    }
    if (race.change == Change::FileRename || race.change == Change::FolderRename)
        hold(race.name, {{"method", "PUT"}, {"path", fmt::format("/files/metadata/name/{}", run.targetId)}});
    else
        hold(race.name, {{"method", "POST"}, {"path", "/files"},
                         {"bodyContains", fmt::format("\"{}\"", fs::path(keptFile(race)).filename().string())}});
}

bool heldArrived(const Running& run, std::int64_t since)
{
    const auto& race = run.race;
    if (!race.deleteFirst)
        return !callsOf(since, "PUT", fmt::format("/files/metadata/state/{}", run.targetId)).empty();
    if (race.change == Change::FileRename || race.change == Change::FolderRename)
        return !callsOf(since, "PUT", fmt::format("/files/metadata/name/{}", run.targetId)).empty();
    return arrived(since, "POST", "/files", fmt::format("\"{}\"", fs::path(keptFile(race)).filename().string()));
}

// The other side of the race has reached the cloud: the held request may go on.
bool otherLanded(const Running& run, const std::string& email, std::int64_t since)
{
    const auto& race = run.race;
    if (race.deleteFirst)
        return archiveAnswered(since, run.targetId);
    switch (race.change) {
    case Change::FileRename:
    case Change::FolderRename:
        return syncChildState(email, run.folderId, renamed(race)) != 0;
    case Change::Edit:
        return editLanded(email, run.targetId, tag(race, "keep"));
    case Change::NewFile:
        return syncChildState(email, run.targetId, tag(race, "new")) != 0;
    case Change::DeepEdit:
        return editLanded(email, run.deepId, tag(race, "deep"));
    }
    return false;
}


// Moves, renames and edits of one file that cross between devices, one row at a time: what A
// does, what the other side does, and how every device and the cloud end.
enum class Crossing {
    Move,
    MoveRenamed,
    FolderRename,
    EditAgainstRename,
    OlderCopyLandsLast,
    EditsCross,
    MoveIntoDeleted
};

struct CrossingRow {
    const char* name;
    Crossing crossing;
};

const std::vector<CrossingRow> CROSSINGS = {
    {"move", Crossing::Move},
    {"move-renamed", Crossing::MoveRenamed},
    {"folder-rename", Crossing::FolderRename},
    {"edit-rename", Crossing::EditAgainstRename},
    {"older-last", Crossing::OlderCopyLandsLast},
    {"edits-cross", Crossing::EditsCross},
    {"move-deleted", Crossing::MoveIntoDeleted},
};

const std::string OLDER_EDIT = "written on a, older";
const std::string NEWER_EDIT = "written on b, the newest of the two";

const std::map<std::string, std::string> CROSSING_SEED{
    {"P/", ""}, {"P/m.txt", "m"}, {"Q/", ""}, {"Q/q.txt", "q"}, {"R/", ""}, {"R/r.txt", "r"},
    {"F/", ""}, {"F/f.txt", "f"}, {"x.txt", "x"}};

void seedCrossing(const fs::path& folder)
{
    for (const auto& [path, text] : CROSSING_SEED) {
        if (path.back() == '/')
            fs::create_directories(folder / path);
        else
            writeFile(folder / path, text);
    }
}

std::map<std::string, std::string> crossingEnd(Crossing crossing)
{
    auto tree = CROSSING_SEED;
    const auto moveTo = [&](const std::string& from, const std::string& to) {
        tree[to] = tree.at(from);
        tree.erase(from);
    };
    switch (crossing) {
    case Crossing::Move:
        moveTo("P/m.txt", "Q/m.txt");
        break;
    case Crossing::MoveRenamed:
        moveTo("P/m.txt", "Q/m2.txt");
        break;
    case Crossing::FolderRename:
        moveTo("F/f.txt", "G/f.txt");
        moveTo("F/", "G/");
        break;
    case Crossing::EditAgainstRename:
        // The renamed object keeps the text it had; the edit stays under the old name.
        tree["xr.txt"] = "x";
        tree["x.txt"] = "written on a";
        break;
    case Crossing::OlderCopyLandsLast:
        // The copy that landed last is the active one, whatever its time: every device, unchanged
        // since, takes it; the one they held stays a version in the cloud.
        tree["x.txt"] = "o";
        break;
    case Crossing::EditsCross:
        // The edit committed last is the active one, although it is the older; the other stays a
        // version in the cloud.
        tree["x.txt"] = OLDER_EDIT;
        break;
    case Crossing::MoveIntoDeleted:
        // The moved file keeps the deleted folder for itself alone.
        moveTo("P/m.txt", "R/m.txt");
        tree.erase("R/r.txt");
        break;
    }
    return tree;
}

} // namespace

BOOST_AUTO_TEST_SUITE(sync_races)

BOOST_AUTO_TEST_CASE(edits_renames_and_deletes_that_race_end_equal_on_every_device_and_in_the_cloud)
{
    const auto email = newAccount("sync-races");
    // The file-system events are logged: a race that does not go on shows what each device saw.
    const std::map<std::string, std::string> settings{
        {"BackupRetryMinute", "1"}, {"FSCutoffInterval", "3"}, {"FSLogEvents", "yes"}};
    SyncDaemon a("race-a", email, settings);
    // Not empty at its start, so that its sync job watches the folder from the first scan.
    SyncDaemon b("race-b", email, settings, false);
    writeFile(b.folder / "from-b.txt", "made on b");
    b.launch();
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());

    std::vector<Running> runs;
    for (const auto& race : RACES) {
        runs.push_back({race, a.folder / race.name, b.folder / race.name});
        seed(runs.back().a, race);
    }
    // B's copies are finished once they carry A's times, which the download sets last.
    BOOST_REQUIRE_MESSAGE(eventually(
                              [&] {
                                  for (const auto& run : runs) {
                                      if (folderTree(run.a) != folderTree(run.b))
                                          return false;
                                      for (const auto& [path, text] : folderTree(run.a))
                                          if (path.back() != '/' &&
                                              fs::last_write_time(run.a / path) != fs::last_write_time(run.b / path))
                                              return false;
                                  }
                                  return true;
                              },
                              SETTLE_WAIT),
                          a.log() + b.log());
    const auto syncRoot = syncRootId(email);
    for (auto& run : runs) {
        run.folderId = syncChildId(email, syncRoot, run.race.name);
        run.targetId = syncChildId(email, run.folderId, deleted(run.race));
        run.deepId = syncChildId(email, run.targetId, "sub");
        BOOST_REQUIRE(run.folderId != 0 && run.targetId != 0);
    }

    // A held request holds its device's sync job, and the job's later requests behind it: the
    // races whose delete lands first (A held) run first, then those whose delete lands second (B
    // held), so that no device waits for a request queued behind its own held one.
    for (const bool deleteFirst : {true, false}) {
        const auto start = emulator().lastSeq();
        for (const auto& run : runs)
            if (run.race.deleteFirst == deleteFirst)
                holdRequest(run);
        // A's changes, and the deletes that are to land second.
        for (const auto& run : runs) {
            if (run.race.deleteFirst != deleteFirst)
                continue;
            change(run);
            if (!deleteFirst)
                fs::remove_all(run.b / deleted(run.race));
        }
        // Each race goes on as soon as it can, so that no request is held long enough for its
        // client to give up and send it again: B deletes once A's request is held, and a held
        // request goes on once the other side has reached the cloud. The races of a wave may go on
        // one after the other (a device's later requests can wait behind its held one): the wait
        // ends when none has gone on for a while.
        const auto waveStart = std::chrono::steady_clock::now();
        const auto progress = [&](const Running& run, const char* what) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - waveStart);
            BOOST_TEST_MESSAGE(run.race.name << ": " << what << " after " << seconds.count() << " s");
        };
        bool allReleased = false;
        for (bool moved = true; moved && !allReleased;) {
            moved = eventually(
                [&] {
                    bool stepped = false;
                    allReleased = true;
                    for (auto& run : runs) {
                        if (run.race.deleteFirst != deleteFirst)
                            continue;
                        if (!run.arrived && heldArrived(run, start)) {
                            run.arrived = stepped = true;
                            progress(run, "held request came");
                            if (deleteFirst)
                                fs::remove_all(run.b / deleted(run.race));
                        }
                        if (run.arrived && !run.released && otherLanded(run, email, start)) {
                            release(run.race.name);
                            run.released = stepped = true;
                            progress(run, "released");
                        }
                        allReleased = allReleased && run.released;
                    }
                    return stepped || allReleased;
                },
                HELD_WAIT);
        }
        emulator().control("DELETE", "/faults");
        for (const auto& run : runs)
            if (run.race.deleteFirst == deleteFirst)
                BOOST_TEST(run.released, run.race.name << (run.arrived ? ": the other side never reached the cloud"
                                                                        : ": the held request never came"));
        BOOST_TEST(allReleased, a.log() + b.log());
    }

    // Whatever the races left behind, a plain new file still comes down at once.
    writeFile(a.folder / "after-races.txt", "after the races");
    BOOST_TEST(eventually([&] { return holds(b.folder / "after-races.txt", "after the races"); }, 2 * SYNC_WAIT),
               b.log());

    const auto settled = [&](const fs::path& device) {
        return folderTree(device) == folderTree(a.folder) &&
               namesOf(folderTree(device)) == activeCloudTree(email, syncRoot);
    };
    BOOST_TEST(eventually([&] { return settled(b.folder); }, SETTLE_WAIT),
               "a:\n" << show(folderTree(a.folder)) << "b:\n" << show(folderTree(b.folder)) << "cloud:\n"
                      << show(activeCloudTree(email, syncRoot)) << a.log() << b.log());

    SyncDaemon c("race-c", email, settings);
    BOOST_REQUIRE_MESSAGE(c.waitUntilSyncing(), c.log());
    BOOST_TEST(eventually([&] { return settled(c.folder); }, 2 * SYNC_WAIT),
               "a:\n" << show(folderTree(a.folder)) << "c:\n" << show(folderTree(c.folder)) << "cloud:\n"
                      << show(activeCloudTree(email, syncRoot)) << c.log());

    for (const auto& run : runs)
        for (const auto* device : {&a, &b, &c})
            BOOST_TEST(folderTree(device->folder / run.race.name) == expected(run.race),
                       run.race.name << " on " << device->folder << ":\n"
                                     << show(folderTree(device->folder / run.race.name)));
}

BOOST_AUTO_TEST_CASE(moves_renames_and_crossing_edits_end_equal_on_every_device_and_in_the_cloud)
{
    const auto email = newAccount("sync-crossings");
    const std::map<std::string, std::string> settings{
        {"BackupRetryMinute", "1"}, {"FSCutoffInterval", "3"}, {"FSLogEvents", "yes"}};
    SyncDaemon a("cross-a", email, settings);
    SyncDaemon b("cross-b", email, settings, false);
    writeFile(b.folder / "from-b.txt", "made on b");
    b.launch();
    BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), a.log() + b.log());
    for (const auto& row : CROSSINGS)
        seedCrossing(a.folder / row.name);
    // B's copies are finished once they carry A's times, which the download sets last.
    const auto copied = [&](const fs::path& from, const fs::path& to) {
        if (folderTree(from) != folderTree(to))
            return false;
        for (const auto& [path, text] : folderTree(from))
            if (path.back() != '/' && fs::last_write_time(from / path) != fs::last_write_time(to / path))
                return false;
        return true;
    };
    BOOST_REQUIRE_MESSAGE(eventually([&] { return copied(a.folder, b.folder); }, SETTLE_WAIT), a.log() + b.log());
    const auto syncRoot = syncRootId(email);

    for (const auto& row : CROSSINGS) {
        BOOST_TEST_CONTEXT(row.name)
        {
            const fs::path atA = a.folder / row.name;
            const fs::path atB = b.folder / row.name;
            const auto folderId = syncChildId(email, syncRoot, row.name);
            BOOST_REQUIRE(folderId != 0);
            const auto since = emulator().lastSeq();
            // A's request waits until the other side has landed in the cloud.
            const auto heldRace = [&](const nlohmann::json& fault, const std::function<void()>& change,
                                      const std::function<bool()>& came, const std::function<void()>& other,
                                      const std::function<bool()>& landed) {
                hold(row.name, fault);
                change();
                BOOST_REQUIRE_MESSAGE(eventually(came, HELD_WAIT), a.log());
                other();
                BOOST_REQUIRE_MESSAGE(eventually(landed, HELD_WAIT), b.log());
                release(row.name);
            };
            switch (row.crossing) {
            case Crossing::Move:
                fs::rename(atA / "P" / "m.txt", atA / "Q" / "m.txt");
                break;
            case Crossing::MoveRenamed:
                fs::rename(atA / "P" / "m.txt", atA / "Q" / "m2.txt");
                break;
            case Crossing::FolderRename:
                fs::rename(atA / "F", atA / "G");
                break;
            case Crossing::EditAgainstRename:
                // B's rename lands while A's upload of its edit waits.
                heldRace({{"method", "POST"}, {"path", "/files"}, {"bodyContains", "\"x.txt\""}},
                         [&] { writeFile(atA / "x.txt", "written on a"); },
                         [&] { return arrived(since, "POST", "/files", "\"x.txt\""); },
                         [&] { fs::rename(atB / "x.txt", atB / "xr.txt"); },
                         [&] { return syncChildState(email, folderId, "xr.txt") != 0; });
                break;
            case Crossing::OlderCopyLandsLast: {
                // Another device's copy, older than the one every device holds, lands last. It
                // has the same size, so that only its time tells the two apart.
                const auto held = fs::last_write_time(atA / "x.txt");
                emulator().control("POST", fmt::format("/accounts/{}/sync/files", email),
                                   {{"path", fmt::format("/{}", row.name)}, {"name", "x.txt"},
                                    {"content", crypto::base64(std::string("o"))},
                                    {"lastModified", isoTime(held - 60)}});
                break;
            }
            case Crossing::EditsCross:
                // A's edit, older than B's, commits after it: its copy, on its way up, is not
                // written over before it is in the cloud. Only A's create is held, also when A asks
                // again after its socket's timeout.
                heldRace({{"method", "POST"},
                          {"path", "/files"},
                          {"bodyContains", (atA / "x.txt").string()},
                          {"count", 20}},
                         [&] {
                             writeFile(atA / "x.txt", OLDER_EDIT);
                             fs::last_write_time(atA / "x.txt", std::time(nullptr) - 120);
                         },
                         [&] { return arrived(since, "POST", "/files", "\"x.txt\""); },
                         [&] { writeFile(atB / "x.txt", NEWER_EDIT); },
                         [&] { return editLanded(email, folderId, "x.txt"); });
                break;
            case Crossing::MoveIntoDeleted: {
                // A's move reaches the cloud after B's delete of the folder it goes to.
                const auto moved = syncChildId(email, syncChildId(email, folderId, "P"), "m.txt");
                const auto target = syncChildId(email, folderId, "R");
                const auto route = fmt::format("/files/metadata/parent/{}", moved);
                heldRace({{"method", "PUT"}, {"path", route}},
                         [&] { fs::rename(atA / "P" / "m.txt", atA / "R" / "m.txt"); },
                         [&] { return !callsOf(since, "PUT", route).empty(); }, [&] { fs::remove_all(atB / "R"); },
                         [&] { return archiveAnswered(since, target); });
                break;
            }
            }
            const auto end = crossingEnd(row.crossing);
            const auto settled = [&] {
                return folderTree(atA) == end && folderTree(atB) == end &&
                       namesOf(end) == activeCloudTree(email, folderId) && twoOfOneName(email, folderId).empty();
            };
            BOOST_TEST(eventually(settled, SETTLE_WAIT),
                       "a:\n" << show(folderTree(atA)) << "b:\n" << show(folderTree(atB)) << "cloud:\n"
                              << show(activeCloudTree(email, folderId)) << "two of one name:\n"
                              << twoOfOneName(email, folderId) << a.log() << b.log());
            emulator().control("DELETE", "/faults");
        }
    }
    // The devices' own renames are no moves of the user's, and no file is taken off the remaining
    // counter by more than was counted on.
    for (const auto* device : {&a, &b}) {
        BOOST_TEST(device->home.logCount("before it reached the cloud") == 0, device->log());
        BOOST_TEST(device->home.logCount("Remaining report counter error") == 0, device->log());
    }

    // A device started from the cloud alone finds the same texts.
    SyncDaemon c("cross-c", email, settings);
    BOOST_REQUIRE_MESSAGE(c.waitUntilSyncing(), c.log());
    for (const auto& row : CROSSINGS)
        BOOST_TEST(eventually([&] { return folderTree(c.folder / row.name) == crossingEnd(row.crossing); }, 2 * SYNC_WAIT),
                   row.name << " on c:\n" << show(folderTree(c.folder / row.name)) << c.log());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
