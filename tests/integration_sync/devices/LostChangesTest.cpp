// Two real daemons on one account, in races that have lost a user's text or brought a deleted one
// back: a save that keeps an older time, a save overwritten before it went up, an edit beside the
// delete of a folder two levels up, a rename or a move after another device's edit landed, a folder
// moved into a folder deleted meanwhile, a folder or a file renamed away and made again within one
// second, a file and a folder of one name, a folder renamed elsewhere while deleted and made again
// here, a file moved into a folder that has just come down, a move beside an item of the moved
// one's old name that is then deleted or renamed elsewhere. Each race runs in a folder of its own;
// both devices end with the folder the sync model gives, which is the cloud's active tree, and
// every text written is on both devices or kept in the cloud.
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_sync/devices/RaceSupport.h"
#include "integration_sync/devices/SyncDaemons.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t RACE_LOG_LINES = 120;
constexpr char SCAN_COMPLETE[] = "Backup job 'Sync Job' scan complete";

const std::map<std::string, std::string> RACE_SETTINGS{
    {"BackupRetryMinute", "1"}, {"FSCutoffInterval", "3"}, {"FSLogEvents", "yes"}};

std::map<std::string, std::string> raceSettings(const std::map<std::string, std::string>& more)
{
    auto settings = RACE_SETTINGS;
    for (const auto& [key, value] : more)
        settings[key] = value;
    return settings;
}

// The state of an object of that name and size in the cloud folder, active, a version or deleted; 0
// when there is none. The texts of a race differ in length, so that a size names one of them.
int keptInCloud(const std::string& email, std::int64_t folder, const std::string& name, std::size_t size)
{
    for (const auto& child : emulator().control("GET", fmt::format("/accounts/{}/children/{}?all=1", email, folder)))
        if (child.at("name") == name && child.at("size").get<std::int64_t>() == std::int64_t(size))
            return child.at("state").get<int>();
    return 0;
}

// Both devices of a new account, each watching its sync folder from its first scan.
struct Devices {
    explicit Devices(const std::string& name, const std::map<std::string, std::string>& settingsOfA = RACE_SETTINGS)
        : email(newAccount("sync-lost-" + name)), a(name + "-a", email, settingsOfA, false),
          b(name + "-b", email, RACE_SETTINGS, false)
    {
        // Not empty at their start, so that their sync jobs watch the folders from the first scan.
        writeFile(a.folder / "from-a.txt", "made on a");
        writeFile(b.folder / "from-b.txt", "made on b");
        a.launch();
        b.launch();
        BOOST_REQUIRE_MESSAGE(a.waitUntilSyncing() && b.waitUntilSyncing(), logs());
        root = syncRootId(email);
    }

    // The race's folder, written on one device, is on the other with the same times (which the
    // download sets last). Answers the folder's cloud id.
    std::int64_t seed(const std::string& race, const Tree& tree, SyncDaemon& from, SyncDaemon& to)
    {
        for (const auto& [path, text] : tree) {
            if (path.back() == '/') {
                fs::create_directories(from.folder / race / path);
                continue;
            }
            fs::create_directories((from.folder / race / path).parent_path());
            writeFile(from.folder / race / path, text);
        }
        const auto copied = [&] {
            const auto there = folderTree(to.folder / race);
            if (there != folderTree(from.folder / race) || there != tree)
                return false;
            for (const auto& [path, text] : tree)
                if (path.back() != '/' &&
                    fs::last_write_time(from.folder / race / path) != fs::last_write_time(to.folder / race / path))
                    return false;
            return true;
        };
        BOOST_REQUIRE_MESSAGE(eventually(copied, SETTLE_WAIT), logs());
        const auto id = syncChildId(email, root, race);
        BOOST_REQUIRE(id != 0);
        return id;
    }
    std::int64_t seed(const std::string& race, const Tree& tree) { return seed(race, tree, a, b); }

    // The id of the object at the path below the race's folder, 0 when there is none.
    std::int64_t idOf(const std::string& race, const std::string& path) const
    {
        const fs::path parts(path);
        auto id = syncChildId(email, root, race);
        for (auto part = parts.begin(); id != 0 && part != parts.end(); ++part)
            id = syncChildId(email, id, part->string());
        return id;
    }

    bool endsAs(const std::string& race, const Tree& end) const
    {
        const auto folder = syncChildId(email, root, race);
        return folderTree(a.folder / race) == end && folderTree(b.folder / race) == end &&
               namesOf(end) == activeCloudTree(email, folder) && twoOfOneName(email, folder).empty();
    }

    // Both devices hold one folder, which is the cloud's active tree, with no two active objects of
    // one name in it.
    bool agree(const std::string& race) const
    {
        const auto folder = syncChildId(email, root, race);
        const auto atA = folderTree(a.folder / race);
        return atA == folderTree(b.folder / race) && namesOf(atA) == activeCloudTree(email, folder) &&
               twoOfOneName(email, folder).empty();
    }

    std::string state(const std::string& race) const
    {
        const auto folder = syncChildId(email, root, race);
        return fmt::format("a:\n{}b:\n{}cloud:\n{}two of one name:\n{}{}", show(folderTree(a.folder / race)),
                           show(folderTree(b.folder / race)), show(activeCloudTree(email, folder)),
                           twoOfOneName(email, folder), logs());
    }

    std::string logs() const
    {
        return fmt::format("--- a ({}):\n{}--- b ({}):\n{}", a.home.logFile().string(), syncLogTail(a.home, RACE_LOG_LINES),
                           b.home.logFile().string(), syncLogTail(b.home, RACE_LOG_LINES));
    }

    // Both devices stop and start again: what each kept comes back from its database and its scan.
    void restart()
    {
        for (auto* device : {&a, &b}) {
            const int scans = device->home.logCount(SCAN_COMPLETE);
            device->stop();
            device->launch();
            BOOST_REQUIRE_MESSAGE(device->home.waitForLog(SCAN_COMPLETE, scans + 1, 120s), logs());
        }
    }

    std::string email;
    SyncDaemon a;
    SyncDaemon b;
    std::int64_t root = 0;
};

} // namespace

// Four suites, each a test part of its own, so that the races run side by side.
BOOST_AUTO_TEST_SUITE(sync_lost_saves)

// A file saved over a synced one keeping an older modification time (`cp -p`, `mv` in from
// outside, unpacking, `rsync -t`) is a change made here, of the same size as the synced copy or
// not: it goes up, and the other device, whose copy is unchanged since, takes it whatever its time.
BOOST_AUTO_TEST_CASE(a_save_that_keeps_an_older_time_goes_up_and_is_kept)
{
    Devices devices("older-save");
    const std::string race = "older";
    devices.seed(race, {{"copied.txt", "first text"}, {"moved.txt", "first text"}});
    const fs::path atA = devices.a.folder / race;
    const auto dayAgo = std::time(nullptr) - 24 * 3600;
    // As long as the synced copy: only the time tells them apart.
    const std::string copied = "older save";
    writeFile(atA / "copied.txt", copied);
    fs::last_write_time(atA / "copied.txt", dayAgo);
    const std::string moved = "saved a day ago outside, then moved in";
    const fs::path outside = devices.a.folder.parent_path() / "outside.txt";
    writeFile(outside, moved);
    fs::last_write_time(outside, dayAgo);
    fs::rename(outside, atA / "moved.txt");
    // Written after both saves, it settles after them: once it is on the other device, they were
    // handled.
    writeFile(atA / "marker.txt", "after the saves");
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return holds(devices.b.folder / race / "marker.txt", "after the saves"); }, 2 * SYNC_WAIT),
        devices.logs());

    const Tree end{{"copied.txt", copied}, {"moved.txt", moved}, {"marker.txt", "after the saves"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SYNC_WAIT), devices.state(race));
    // Each save is the cloud's copy, known by its time.
    for (const auto& [path, text] : Tree{{"copied.txt", copied}, {"moved.txt", moved}})
        BOOST_TEST(cloudCopies(devices.idOf(race, path)).count({std::int64_t(text.size()), isoTime(dayAgo)}) == 1,
                   path << "\n" << devices.state(race));
}

// A save on one device has not gone up yet (its change is still settling) when the other device's
// newer copy comes down: the save is not written over. It goes up, committed last it is the active
// copy on both devices, and the other device's copy stays a version in the cloud.
BOOST_AUTO_TEST_CASE(a_save_not_yet_sent_is_kept_as_a_version_of_a_newer_copy)
{
    // A's changes settle for two minutes: the newer copy comes down to A well within that time.
    Devices devices("unsent-save", raceSettings({{"FSCutoffInterval", "120"}, {"FSSyncCutoffInterval", "120"}}));
    const std::string race = "unsent";
    const auto folder = devices.seed(race, {{"x.txt", "first text"}}, devices.b, devices.a);
    const fs::path atA = devices.a.folder / race;
    const fs::path atB = devices.b.folder / race;
    const std::string saved = "saved on a, not sent yet";
    const auto seen = fmt::format(" path {} time", (atA / "x.txt").string());
    const int before = devices.a.home.logCount(seen);
    writeFile(atA / "x.txt", saved);
    BOOST_REQUIRE_MESSAGE(devices.a.home.waitForLog(seen, before + 1), devices.logs());
    const std::string newer = "saved on b a minute later, the newer copy";
    writeFile(atB / "x.txt", newer);
    fs::last_write_time(atB / "x.txt", std::time(nullptr) + 60);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return editLanded(devices.email, folder, "x.txt"); }, SYNC_WAIT),
                          devices.logs());
    // Written after the newer copy landed, it settles after A's save: once it is in the cloud, the
    // save was handled.
    writeFile(atA / "marker.txt", "after the save");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return holds(atB / "marker.txt", "after the save"); }, 4 * SYNC_WAIT),
                          devices.logs());

    BOOST_TEST(eventually([&] { return keptInCloud(devices.email, folder, "x.txt", newer.size()) != 0; }, SYNC_WAIT),
               "the newer copy is nowhere\n" << devices.state(race));
    const Tree end{{"x.txt", saved}, {"marker.txt", "after the save"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SYNC_WAIT), devices.state(race));
}

// One device deletes a folder; about a second later the other edits a file two levels below it.
// The edit stays on both devices with the folders it lies in; nothing else the delete covered comes
// back.
BOOST_AUTO_TEST_CASE(an_edit_just_after_the_delete_of_a_folder_two_levels_up_stays)
{
    Devices devices("deep-edit");
    const std::string race = "deep";
    devices.seed(race, {{"X/", ""}, {"X/Y/", ""}, {"X/Y/f.txt", "first words"}, {"X/Y/g.txt", "g"},
                        {"X/z.txt", "z"}, {"stays.txt", "stays"}});
    const auto deleted = devices.idOf(race, "X");
    const auto since = emulator().lastSeq();
    fs::remove_all(devices.a.folder / race / "X");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return archiveAnswered(since, deleted); }, SYNC_WAIT), devices.logs());
    const std::string edit = "edited on b a second after the delete";
    writeFile(devices.b.folder / race / "X" / "Y" / "f.txt", edit);

    const Tree end{{"X/", ""}, {"X/Y/", ""}, {"X/Y/f.txt", edit}, {"stays.txt", "stays"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(sync_lost_moves)

// One device renames a folder away while the other writes a file into it. The folder stays renamed
// on both devices, with the new file in it; the old name does not come back.
BOOST_AUTO_TEST_CASE(a_folder_renamed_away_while_a_file_comes_into_it_stays_renamed)
{
    Devices devices("renamed-away");
    const std::string race = "away";
    devices.seed(race, {{"F/", ""}, {"F/f.txt", "f"}, {"F/e.txt", "e"}});
    fs::rename(devices.a.folder / race / "F", devices.a.folder / race / "G");
    writeFile(devices.b.folder / race / "F" / "new.txt", "written on b into the folder");

    const Tree end{{"G/", ""}, {"G/f.txt", "f"}, {"G/e.txt", "e"}, {"G/new.txt", "written on b into the folder"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
    devices.restart();
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
}

// One device renames a file, or moves it to another folder, while the other device's edit of it
// lands first: the edit is a version of the object, which the rename or the move carries to its
// new place on both devices. Nothing is left at the old place.
BOOST_AUTO_TEST_CASE(a_rename_or_move_after_an_edit_landed_carries_the_edit)
{
    Devices devices("edit-then-rename");
    struct Row {
        std::string race;
        std::string from;
        std::string to;
        const char* route;
    };
    const std::vector<Row> rows{{"renamed", "x.txt", "xr.txt", "/files/metadata/name/"},
                                {"moved", "P/m.txt", "Q/m.txt", "/files/metadata/parent/"}};
    for (const auto& row : rows)
        devices.seed(row.race, {{row.from, "first words"}, {"P/", ""}, {"Q/", ""}});
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.race)
        {
            const auto id = devices.idOf(row.race, row.from);
            const auto folder = devices.idOf(row.race, fs::path(row.from).parent_path().string());
            const auto route = row.route + std::to_string(id);
            const auto since = emulator().lastSeq();
            hold(row.race, {{"method", "PUT"}, {"path", route}});
            fs::rename(devices.a.folder / row.race / row.from, devices.a.folder / row.race / row.to);
            BOOST_REQUIRE_MESSAGE(eventually([&] { return !callsOf(since, "PUT", route).empty(); }, HELD_WAIT),
                                  devices.logs());
            const std::string edit = "edited on b while a's " + row.race + " waited";
            writeFile(devices.b.folder / row.race / row.from, edit);
            const bool landed = eventually(
                [&] { return editLanded(devices.email, folder, fs::path(row.from).filename().string()); }, HELD_WAIT);
            release(row.race);
            BOOST_REQUIRE_MESSAGE(landed, devices.logs());

            Tree end{{"P/", ""}, {"Q/", ""}, {row.to, edit}};
            BOOST_TEST(eventually([&] { return devices.endsAs(row.race, end); }, SETTLE_WAIT),
                       devices.state(row.race));
        }
    }
    emulator().control("DELETE", "/faults");
}

// One device renames, moves or deletes a file; while that change still settles there, the other
// device's edit of the file lands and comes down. The newer copy never comes down at the old place
// beside the moved copy: the rename or the move carries it to the new place, the delete loses to it.
BOOST_AUTO_TEST_CASE(a_newer_copy_coming_down_before_a_move_made_here_went_up_follows_the_move)
{
    // A's changes settle for a minute and a half: the newer copy comes down to A well within that
    // time, also on a slow machine.
    Devices devices("unsent-move", raceSettings({{"FSCutoffInterval", "90"}, {"FSSyncCutoffInterval", "90"}}));
    struct Row {
        std::string race;
        std::string from;
        std::string to;
    };
    const std::vector<Row> rows{
        {"unsent-rename", "x.txt", "xr.txt"}, {"unsent-move", "P/m.txt", "Q/m.txt"}, {"unsent-delete", "d.txt", ""}};
    for (const auto& row : rows)
        devices.seed(row.race, {{row.from, "first words"}, {"P/", ""}, {"Q/", ""}}, devices.b, devices.a);
    const auto comingDown = [&](const Row& row) {
        return "Download sync event " + (devices.a.folder / row.race / row.from).string();
    };
    std::map<std::string, int> seen;
    for (const auto& row : rows)
        seen[row.race] = devices.a.home.logCount(comingDown(row));
    for (const auto& row : rows) {
        const fs::path from = devices.a.folder / row.race / row.from;
        if (row.to.empty())
            fs::remove(from);
        else
            fs::rename(from, devices.a.folder / row.race / row.to);
    }
    for (const auto& row : rows)
        writeFile(devices.b.folder / row.race / row.from, "edited on b before a's change went up, " + row.race);
    for (const auto& row : rows)
        BOOST_REQUIRE_MESSAGE(devices.a.home.waitForLog(comingDown(row), seen[row.race] + 1, 80s), devices.logs());

    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.race)
        {
            const Tree end{{"P/", ""},
                           {"Q/", ""},
                           {row.to.empty() ? row.from : row.to, "edited on b before a's change went up, " + row.race}};
            BOOST_TEST(eventually([&] { return devices.endsAs(row.race, end); }, SETTLE_WAIT),
                       devices.state(row.race));
        }
    }
}

// One device moves a folder into another that the other device deletes meanwhile, the move landing
// second: the moved folder stays at its new place with what it holds, on both devices and in the
// cloud, also after both restart; the deleted folder comes back for it, nothing else of it.
BOOST_AUTO_TEST_CASE(a_folder_moved_into_a_folder_deleted_meanwhile_stays_there)
{
    Devices devices("folder-into-deleted");
    const std::string race = "into-deleted";
    devices.seed(race, {{"P/", ""}, {"P/S/", ""}, {"P/S/s.txt", "in the moved folder"}, {"P/S/T/", ""},
                        {"P/S/T/t.txt", "deeper in it"}, {"R/", ""}, {"R/r.txt", "r"}});
    const auto moved = devices.idOf(race, "P/S");
    const auto target = devices.idOf(race, "R");
    const auto route = fmt::format("/files/metadata/parent/{}", moved);
    const auto since = emulator().lastSeq();
    hold(race, {{"method", "PUT"}, {"path", route}});
    fs::rename(devices.a.folder / race / "P" / "S", devices.a.folder / race / "R" / "S");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return !callsOf(since, "PUT", route).empty(); }, HELD_WAIT), devices.logs());
    fs::remove_all(devices.b.folder / race / "R");
    const bool deleted = eventually([&] { return archiveAnswered(since, target); }, HELD_WAIT);
    release(race);
    BOOST_REQUIRE_MESSAGE(deleted, devices.logs());

    const Tree end{{"P/", ""},
                   {"R/", ""},
                   {"R/S/", ""},
                   {"R/S/s.txt", "in the moved folder"},
                   {"R/S/T/", ""},
                   {"R/S/T/t.txt", "deeper in it"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
    // The move was asked again once the folder was back: the folder moved as itself, its files
    // were not sent up as new ones.
    BOOST_TEST(devices.idOf(race, "R/S") == moved, devices.state(race));
    BOOST_TEST(announced(since, "s.txt") == 0, announcements(since, "s.txt"));
    devices.restart();
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
}

// A folder or a file renamed or moved away and made again at once with something written into the
// new one, all within one second (the common way to start afresh): the old item keeps its cloud
// objects at its new place, with all it held, and the new one is an item of its own, on both devices
// and in the cloud, also after both restart. The new item's changes run after the move's.
BOOST_AUTO_TEST_CASE(an_item_started_afresh_within_one_second_keeps_the_old_one_whole)
{
    Devices devices("afresh");
    struct Row {
        std::string race;
        Tree seeded;
        std::string from;
        std::string to;
        // Made at the old place right after the move, in this order.
        std::vector<std::pair<std::string, std::string>> remade;
        Tree end;
        // Old path, new path: one cloud object.
        std::map<std::string, std::string> kept;
    };
    const std::vector<Row> rows{
        {"afresh-renamed",
         {{"D/", ""}, {"D/a.txt", "a"}, {"D/b.txt", "b"}, {"D/E/", ""}, {"D/E/c.txt", "c"}},
         "D",
         "D.old",
         {{"D/", ""}, {"D/new.txt", "the new folder's file"}},
         {{"D.old/", ""}, {"D.old/a.txt", "a"}, {"D.old/b.txt", "b"}, {"D.old/E/", ""}, {"D.old/E/c.txt", "c"},
          {"D/", ""}, {"D/new.txt", "the new folder's file"}},
         {{"D", "D.old"}, {"D/a.txt", "D.old/a.txt"}, {"D/b.txt", "D.old/b.txt"}, {"D/E/c.txt", "D.old/E/c.txt"}}},
        {"afresh-moved",
         {{"D/", ""}, {"D/a.txt", "a"}, {"K/", ""}},
         "D",
         "K/D",
         {{"D/", ""}, {"D/new.txt", "the new folder's file"}},
         {{"K/", ""}, {"K/D/", ""}, {"K/D/a.txt", "a"}, {"D/", ""}, {"D/new.txt", "the new folder's file"}},
         {{"D", "K/D"}, {"D/a.txt", "K/D/a.txt"}}},
        {"afresh-file",
         {{"f.txt", "the first text"}},
         "f.txt",
         "f.old",
         {{"f.txt", "the new file's text"}},
         {{"f.old", "the first text"}, {"f.txt", "the new file's text"}},
         {{"f.txt", "f.old"}}},
    };
    std::map<std::string, std::map<std::string, std::int64_t>> ids;
    for (const auto& row : rows) {
        devices.seed(row.race, row.seeded);
        for (const auto& [from, to] : row.kept)
            ids[row.race][from] = devices.idOf(row.race, from);
    }
    for (const auto& row : rows) {
        const fs::path atA = devices.a.folder / row.race;
        // The steps take microseconds: begun early in a second, they end in it.
        BOOST_REQUIRE(eventually(
            [] { return std::chrono::system_clock::now().time_since_epoch() % 1s < 500ms; }, 2s));
        fs::rename(atA / row.from, atA / row.to);
        for (const auto& [path, text] : row.remade) {
            if (path.back() == '/')
                fs::create_directory(atA / path);
            else
                writeFile(atA / path, text);
        }
    }

    const auto keptWhole = [&](const Row& row) {
        for (const auto& [from, to] : row.kept)
            if (devices.idOf(row.race, to) != ids[row.race][from])
                return false;
        return true;
    };
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.race)
        {
            BOOST_TEST(eventually([&] { return devices.endsAs(row.race, row.end); }, SETTLE_WAIT),
                       devices.state(row.race));
            BOOST_TEST(keptWhole(row), devices.state(row.race));
        }
    }
    devices.restart();
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.race)
        {
            BOOST_TEST(eventually([&] { return devices.endsAs(row.race, row.end); }, SETTLE_WAIT),
                       devices.state(row.race));
            BOOST_TEST(keptWhole(row), devices.state(row.race));
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(sync_lost_names)

// A file made on one device and a folder of the same name on the other, the file landing second:
// the cloud ends with one active object of the name, both devices hold what the cloud holds, and
// neither text is lost.
BOOST_AUTO_TEST_CASE(a_file_and_a_folder_of_one_name_end_as_one_object)
{
    Devices devices("file-and-folder");
    const std::string race = "one-name";
    const auto folder = devices.seed(race, {{"other.txt", "other"}});
    const std::string fileText = "the file made on a";
    const std::string innerText = "in the folder made on b, longer than the file";
    const auto since = emulator().lastSeq();
    hold(race, {{"method", "POST"}, {"path", "/files"}, {"bodyContains", "\"same-name\""}});
    writeFile(devices.a.folder / race / "same-name", fileText);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return arrived(since, "POST", "/files", "\"same-name\""); }, HELD_WAIT),
                          devices.logs());
    fs::create_directory(devices.b.folder / race / "same-name");
    writeFile(devices.b.folder / race / "same-name" / "inner.txt", innerText);
    const bool landed = eventually([&] { return devices.idOf(race, "same-name/inner.txt") != 0; }, HELD_WAIT);
    release(race);
    BOOST_REQUIRE_MESSAGE(landed, devices.logs());

    BOOST_TEST(eventually([&] { return devices.agree(race); }, SETTLE_WAIT), devices.state(race));
    const auto holdsText = [&](const SyncDaemon& device, const std::string& text) {
        for (const auto& [path, content] : folderTree(device.folder / race))
            if (content == text)
                return true;
        return false;
    };
    for (const auto* device : {&devices.a, &devices.b}) {
        BOOST_TEST(holdsText(*device, innerText), devices.state(race));
        BOOST_TEST((holdsText(*device, fileText) || keptInCloud(devices.email, folder, "same-name", fileText.size())),
                   devices.state(race));
    }
}

// One device renames a folder; the other deletes it meanwhile, the delete landing second, and then
// makes a folder of that name again. The delete wins over the rename: the renamed folder is gone
// on both devices, and the new folder is one cloud folder that both devices hold, with what is
// written into it.
BOOST_AUTO_TEST_CASE(a_folder_made_again_after_its_delete_beat_a_rename_is_one_folder)
{
    Devices devices("made-again");
    const std::string race = "again";
    devices.seed(race, {{"F/", ""}, {"F/f.txt", "f"}});
    const auto folder = devices.idOf(race, "F");
    const auto route = fmt::format("/files/metadata/state/{}", folder);
    const auto since = emulator().lastSeq();
    hold(race, {{"method", "PUT"}, {"path", route}});
    fs::remove_all(devices.b.folder / race / "F");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return !callsOf(since, "PUT", route).empty(); }, HELD_WAIT), devices.logs());
    fs::rename(devices.a.folder / race / "F", devices.a.folder / race / "G");
    const bool renamed = eventually([&] { return devices.idOf(race, "G") == folder; }, HELD_WAIT);
    release(race);
    BOOST_REQUIRE_MESSAGE(renamed, devices.logs());
    BOOST_REQUIRE_MESSAGE(eventually([&] { return archiveAnswered(since, folder); }, HELD_WAIT), devices.logs());
    fs::create_directory(devices.b.folder / race / "F");
    writeFile(devices.b.folder / race / "F" / "new.txt", "in the folder made again");

    Tree end{{"F/", ""}, {"F/new.txt", "in the folder made again"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
    writeFile(devices.b.folder / race / "F" / "later.txt", "written there later");
    end["F/later.txt"] = "written there later";
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
}

// A folder made on one device has just come down to the other, which moves a file into it at once
// and edits it there: the file moves in the cloud as itself, and nothing is left at its old place.
BOOST_AUTO_TEST_CASE(a_file_moved_into_a_folder_just_come_down_moves_as_itself)
{
    Devices devices("into-fresh");
    const std::string race = "fresh";
    devices.seed(race, {{"x.txt", "first words"}});
    const fs::path atA = devices.a.folder / race;
    fs::create_directory(devices.b.folder / race / "N");
    writeFile(devices.b.folder / race / "N" / "n.txt", "made on b");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return fs::is_directory(atA / "N"); }, 2 * SYNC_WAIT), devices.logs());
    fs::rename(atA / "x.txt", atA / "N" / "x.txt");
    const std::string edit = "moved into the new folder on a, then edited";
    writeFile(atA / "N" / "x.txt", edit);

    const Tree end{{"N/", ""}, {"N/n.txt", "made on b"}, {"N/x.txt", edit}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(sync_lost_identity)

// One device moves a file or a folder to another folder under a new name while an item of its old
// name stands there; the other device then deletes or renames that item. The move takes the moved
// object alone along: the delete removes the item on both devices and the rename renames it, the
// moved item stays where it was put, and nothing comes back after both devices restart.
BOOST_AUTO_TEST_CASE(a_move_beside_an_item_of_its_old_name_leaves_that_item_to_its_own_changes)
{
    Devices devices("move-beside");
    struct Row {
        std::string race;
        bool folder;
        // What the other device does to the item of the old name: deleted, or renamed to this name.
        std::string renamedTo;
    };
    const std::vector<Row> rows{
        {"file-deleted", false, ""}, {"file-renamed", false, "r.txt"}, {"folder-deleted", true, ""},
        {"folder-renamed", true, "r"}};
    const auto seedOf = [](const Row& row) -> Tree {
        if (row.folder)
            return {{"X/", ""}, {"X/d/", ""}, {"X/d/f.txt", "in the moved folder"}, {"Y/", ""}, {"Y/d/", ""},
                    {"Y/d/g.txt", "in the folder that stays"}};
        return {{"X/", ""}, {"X/n.txt", "the moved text"}, {"Y/", ""}, {"Y/n.txt", "the text that stays"}};
    };
    const auto endOf = [](const Row& row) -> Tree {
        Tree end{{"X/", ""}, {"Y/", ""}};
        if (row.folder) {
            end.insert({{"Y/e/", ""}, {"Y/e/f.txt", "in the moved folder"}});
            if (!row.renamedTo.empty())
                end.insert({{"Y/" + row.renamedTo + "/", ""}, {"Y/" + row.renamedTo + "/g.txt", "in the folder that stays"}});
            return end;
        }
        end["Y/m.txt"] = "the moved text";
        if (!row.renamedTo.empty())
            end["Y/" + row.renamedTo] = "the text that stays";
        return end;
    };
    const auto moved = [](const Row& row) { return std::pair(row.folder ? "X/d" : "X/n.txt", row.folder ? "Y/e" : "Y/m.txt"); };
    const auto stays = [](const Row& row) { return std::string(row.folder ? "Y/d" : "Y/n.txt"); };
    for (const auto& row : rows)
        devices.seed(row.race, seedOf(row));
    std::map<std::string, std::int64_t> movedIds;
    for (const auto& row : rows) {
        movedIds[row.race] = devices.idOf(row.race, moved(row).first);
        fs::rename(devices.b.folder / row.race / moved(row).first, devices.b.folder / row.race / moved(row).second);
    }
    // The moves have reached the cloud and device a; device b's mirror holds one row per place.
    for (const auto& row : rows) {
        BOOST_REQUIRE_MESSAGE(eventually(
                                  [&] {
                                      return devices.idOf(row.race, moved(row).second) == movedIds[row.race] &&
                                             fs::exists(devices.a.folder / row.race / moved(row).second) &&
                                             !fs::exists(devices.a.folder / row.race / moved(row).first);
                                  },
                                  SETTLE_WAIT),
                              row.race << "\n" << devices.state(row.race));
        BOOST_TEST(mirrorPathsHeldTwice(devices.b.home, devices.b.folder / row.race).empty(), row.race);
    }
    for (const auto& row : rows) {
        const auto item = devices.a.folder / row.race / stays(row);
        if (row.renamedTo.empty())
            fs::remove_all(item);
        else
            fs::rename(item, item.parent_path() / row.renamedTo);
    }
    for (const auto& row : rows)
        BOOST_TEST(eventually([&] { return devices.endsAs(row.race, endOf(row)); }, SETTLE_WAIT),
                   row.race << "\n" << devices.state(row.race));
    devices.restart();
    for (const auto& row : rows)
        BOOST_TEST(eventually([&] { return devices.endsAs(row.race, endOf(row)); }, SETTLE_WAIT),
                   row.race << " after the restart\n" << devices.state(row.race));
    for (const auto* device : {&devices.a, &devices.b})
        BOOST_TEST(device->home.logCount("The local copy changed here since, kept") == 0, devices.logs());
}

// Two devices move two folders into each other at once, one move landing while the other waits at
// the service, which then refuses it: the move that landed stands on both devices, each folder
// stays one object with what it holds, and nothing goes up as new.
BOOST_AUTO_TEST_CASE(two_folders_moved_into_each_other_at_once_end_as_the_move_that_landed)
{
    Devices devices("into-each-other");
    const std::string race = "crossed";
    devices.seed(race, {{"P/", ""}, {"P/p.txt", "in p"}, {"Q/", ""}, {"Q/q.txt", "in q"}});
    const auto p = devices.idOf(race, "P");
    const auto q = devices.idOf(race, "Q");
    const auto route = fmt::format("/files/metadata/parent/{}", p);
    const auto since = emulator().lastSeq();
    hold(race, {{"method", "PUT"}, {"path", route}});
    fs::rename(devices.a.folder / race / "P", devices.a.folder / race / "Q" / "P");
    BOOST_REQUIRE_MESSAGE(eventually([&] { return !callsOf(since, "PUT", route).empty(); }, HELD_WAIT), devices.logs());
    fs::rename(devices.b.folder / race / "Q", devices.b.folder / race / "P" / "Q");
    const bool landed = eventually([&] { return devices.idOf(race, "P/Q") == q; }, HELD_WAIT);
    release(race);
    BOOST_REQUIRE_MESSAGE(landed, devices.logs());

    const Tree end{{"P/", ""}, {"P/p.txt", "in p"}, {"P/Q/", ""}, {"P/Q/q.txt", "in q"}};
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
    BOOST_TEST(devices.idOf(race, "P") == p, devices.state(race));
    BOOST_TEST(devices.idOf(race, "P/Q") == q, devices.state(race));
    for (const auto* name : {"p.txt", "q.txt"})
        BOOST_TEST(announced(since, name) == 0, announcements(since, name));
    devices.restart();
    BOOST_TEST(eventually([&] { return devices.endsAs(race, end); }, SETTLE_WAIT), devices.state(race));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
