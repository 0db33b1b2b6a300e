// Which folders the Nautilus extension refreshes, refresh by refresh, as Nautilus asks about their
// files or stays silent when told to look at one again; and which entries one request carries.
#include <set>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>

#include "NautilusQT/ShownFolders.h"
#include "common/shellext/QtPrinting.h"

namespace qv::test {

namespace {

using qv::shellext::FolderEntries;
using qv::shellext::ShownFolders;

const QString FOLDER = QStringLiteral("/home/u/folder");
const QString FILE = FOLDER + QStringLiteral("/file.txt");

// The folder's state after a refresh: 'S' shown, 'P' probed by this refresh, 'W' awaiting the
// answer to an earlier probe, '-' out of the refresh.
char stateOf(const ShownFolders& folders, const std::vector<ShownFolders::Probe>& probes)
{
    if (!folders.shown(FOLDER))
        return '-';
    if (!probes.empty())
        return 'P';
    return folders.awaitingAnswer(FOLDER) ? 'W' : 'S';
}

} // namespace

BOOST_AUTO_TEST_SUITE(shown_folders)

BOOST_AUTO_TEST_CASE(a_folder_stays_while_nautilus_asks_and_leaves_when_a_probe_goes_unanswered)
{
    struct Row {
        std::string name;
        // Whether Nautilus asks about the probed file before the next refresh (a view shows it).
        bool answersProbes;
        // The refreshes (counted from 1) before which Nautilus asks about a file of its own.
        std::set<int> asksBefore;
        std::string states;
    };
    const std::vector<Row> rows = {
        {"no view shows it from the start", false, {}, "SSSSPW------"},
        {"in view, nothing changes", true, {}, "SSSSPSSSSPSSSSP"},
        {"asked about again before its probe", false, {4}, "SSSSSSSPW---"},
        {"shown again after it left", false, {9}, "SSSSPW--SSSSPW-"},
        {"asked about while its probe awaits the answer", false, {6}, "SSSSPSSSSPW-"},
    };
    for (const Row& row : rows) {
        ShownFolders folders;
        folders.hold(FOLDER);
        std::string states;
        bool probed = false;
        bool everAsked = false;
        for (int refresh = 1; refresh <= static_cast<int>(row.states.size()); ++refresh) {
            if (row.asksBefore.count(refresh) || (probed && row.answersProbes)) {
                folders.asked(FILE);
                everAsked = true;
            }
            const auto probes = folders.nextRefresh();
            probed = !probes.empty();
            for (const auto& probe : probes) {
                BOOST_TEST(probe.folder == FOLDER, row.name);
                BOOST_TEST(probe.file == (everAsked ? FILE : QString()), row.name);
            }
            states += stateOf(folders, probes);
        }
        BOOST_TEST(states == row.states, row.name);
    }
}

BOOST_AUTO_TEST_CASE(a_folder_goes_with_its_last_file_or_when_nautilus_holds_none_to_probe)
{
    ShownFolders folders;
    const QString other = QStringLiteral("/home/u/other");
    // Only a folder new in the refresh is one to list.
    BOOST_TEST(folders.hold(FOLDER));
    BOOST_TEST(!folders.hold(FOLDER));
    BOOST_TEST(folders.hold(other));
    BOOST_TEST(folders.folders() == QStringList({FOLDER, other}));
    folders.release(FOLDER);
    BOOST_TEST(folders.shown(FOLDER));
    folders.release(FOLDER);
    BOOST_TEST(folders.folders() == QStringList{other});
    // A file of a folder no longer held is no sign of it.
    folders.asked(FILE);
    BOOST_TEST(!folders.shown(FOLDER));

    folders.notShown(other);
    BOOST_TEST(folders.folders().empty());
    // Out of the refresh, it is probed no more.
    for (int refresh = 0; refresh < 3 * ShownFolders::QUIET_REFRESHES; ++refresh)
        BOOST_TEST(folders.nextRefresh().empty());
    folders.asked(other + QStringLiteral("/a"));
    BOOST_TEST(folders.folders() == QStringList{other});
    folders.notShown(other);
    BOOST_TEST(folders.hold(other));
}

// A request taking `bound` entries at most.
QStringList requestOf(std::vector<FolderEntries>& folders, int bound)
{
    QStringList request;
    qv::shellext::entriesWithin(folders, [&request, bound](const QString& entry) {
        if (request.size() >= bound)
            return false;
        request << entry;
        return true;
    });
    return request;
}

QStringList numbered(const QString& folder, int count)
{
    QStringList entries;
    for (int i = 0; i < count; ++i)
        entries << folder + QStringLiteral("/") + QString::number(i);
    return entries;
}

BOOST_AUTO_TEST_CASE(the_folders_surely_shown_and_the_smaller_come_first_within_the_bound)
{
    struct Folder {
        QString name;
        bool awaitingAnswer;
        int entries;
        // Of its entries, those Nautilus asked about and has no state of, by number.
        std::vector<int> waiting = {};
    };
    struct Row {
        std::string name;
        std::vector<Folder> folders;
        int bound;
        // How many entries of each folder the request holds, in its order.
        std::string sent;
    };
    const std::vector<Row> rows = {
        {"all fit, the smaller first", {{"/b", false, 5}, {"/a", false, 7}}, 100, "/b:5 /a:7 "},
        {"a large folder named first is cut after the small one",
         {{"/a large", false, 12000}, {"/b small", false, 3}},
         10000,
         "/b small:3 /a large:9997 "},
        {"a folder whose probe went unanswered comes after the one in view",
         {{"/left", true, 2}, {"/in view", false, 9000}},
         10000,
         "/in view:9000 /left:2 "},
        {"past the bound nothing more",
         {{"/a", false, 6}, {"/b", false, 6}, {"/c", true, 1}},
         10,
         "/a:6 /b:4 "},
        {"same size, by name", {{"/b", false, 2}, {"/a", false, 2}}, 3, "/a:2 /b:1 "},
        {"nothing held", {}, 10, ""},
        {"the entries asked about of every folder first, each entry once",
         {{"/big", false, 12000, {11998, 11999}}, {"/small", false, 3, {1}}},
         10,
         "/small:1 /big:2 /small:2 /big:5 "},
        {"only what was asked about fits",
         {{"/big", false, 12000, {7, 8, 9}}, {"/small", false, 3}},
         2,
         "/big:2 "},
    };
    for (const Row& row : rows) {
        std::vector<FolderEntries> folders;
        for (const Folder& folder : row.folders) {
            const QStringList entries = numbered(folder.name, folder.entries);
            QStringList waiting;
            for (const int number : folder.waiting)
                waiting << entries[number];
            folders.push_back({folder.name, folder.awaitingAnswer, entries, waiting, 0, {}});
        }
        const QStringList request = requestOf(folders, row.bound);
        std::vector<std::pair<QString, int>> counts;
        for (const QString& entry : request) {
            const QString folder = entry.left(entry.lastIndexOf(QLatin1Char('/')));
            if (counts.empty() || counts.back().first != folder)
                counts.emplace_back(folder, 0);
            ++counts.back().second;
        }
        std::string sent;
        for (const auto& [folder, count] : counts)
            sent += folder.toStdString() + ":" + std::to_string(count) + " ";
        BOOST_TEST(sent == row.sent, row.name);
        BOOST_TEST(QStringList(request).removeDuplicates() == 0, row.name);
    }
}

// A folder larger than the bound is sent in turn: each request goes on where the one before
// stopped, round to its first entry, so that every entry comes within a few refreshes.
BOOST_AUTO_TEST_CASE(a_folder_past_the_bound_goes_on_where_the_request_before_stopped)
{
    struct Row {
        std::string name;
        int entries;
        int resumeAt;
        std::vector<int> waiting;
        int bound;
        // The entries sent, by number, and where the next request goes on.
        std::vector<int> sent;
        int nextAt;
    };
    const std::vector<Row> rows = {
        {"from the start", 10, 0, {}, 4, {0, 1, 2, 3}, 4},
        {"round the end", 10, 8, {}, 4, {8, 9, 0, 1}, 2},
        {"all of it, from where it was", 5, 3, {}, 10, {3, 4, 0, 1, 2}, 3},
        {"what was asked about, then in turn without it", 10, 2, {3}, 4, {3, 2, 4, 5}, 6},
        {"a listing shorter than where it was starts again", 4, 9, {}, 2, {0, 1}, 2},
        {"asked about in another order: sent in the listing's", 10, 0, {7, 2, 5}, 3, {2, 5, 7}, 0},
        {"nothing listed yet: only what was asked about, sorted", 0, 5, {5, 3}, 4, {3, 5}, 0},
    };
    for (const Row& row : rows) {
        const QStringList entries = numbered(QStringLiteral("/f"), std::max(row.entries, 10));
        QStringList waiting;
        for (const int number : row.waiting)
            waiting << entries[number];
        std::vector<FolderEntries> folders = {
            {QStringLiteral("/f"), false, entries.mid(0, row.entries), waiting, row.resumeAt, {}}};
        const QStringList request = requestOf(folders, row.bound);
        QStringList expected;
        for (const int number : row.sent)
            expected << entries[number];
        BOOST_TEST(request == expected, row.name);
        BOOST_TEST(folders[0].resumeAt == row.nextAt, row.name);
        BOOST_TEST(folders[0].waitingTaken.size() == static_cast<int>(row.waiting.size()), row.name);
    }
}

// The entries Nautilus asks about and has no state of wait at the front until a request took them;
// those whose state is known, and the same entry asked about twice, add nothing.
BOOST_AUTO_TEST_CASE(an_entry_asked_about_waits_until_a_request_took_it)
{
    ShownFolders folders;
    folders.hold(FOLDER);
    const QStringList listing = numbered(FOLDER, 20);
    const auto entriesOf = [&listing](const QString&) { return listing; };
    const auto request = [&](int bound) {
        QStringList taken;
        folders.nextRequest(entriesOf, [&taken, bound](const QString& entry) {
            if (taken.size() >= bound)
                return false;
            taken << entry;
            return true;
        });
        return taken;
    };
    folders.asked(listing[15], false, false);
    folders.asked(FOLDER + QStringLiteral("/sub"), true, false);
    folders.asked(listing[15], false, false);
    folders.asked(listing[3], false, true);
    BOOST_TEST(request(1) == QStringList{listing[15]});
    BOOST_TEST(request(3) == QStringList({FOLDER + QStringLiteral("/sub/"), listing[0], listing[1]}));
    // Taken, they wait no more; the folder goes on in turn.
    BOOST_TEST(request(2) == QStringList({listing[2], listing[3]}));
    // Out of the refresh and back: nothing waits from before.
    folders.asked(listing[9], false, false);
    folders.notShown(FOLDER);
    folders.asked(listing[4], false, true);
    BOOST_TEST(request(1) == QStringList{listing[4]});
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
