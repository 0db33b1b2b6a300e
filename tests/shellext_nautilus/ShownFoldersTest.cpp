// Which folders the Nautilus extension refreshes, refresh by refresh, as Nautilus asks about their
// files or stays silent when told to look at one again; and which entries one request carries.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>

#include <QSet>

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
            // A whole pass over each folder.
            folders.push_back({folder.name, folder.awaitingAnswer, entries, waiting, {}, 0, -1, {}, {}});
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

// A pass over a folder larger than the bound is sent in turn: each request goes on where the one
// before stopped, round to its first entry, until the pass has gone over every entry once.
BOOST_AUTO_TEST_CASE(a_folder_past_the_bound_goes_on_where_the_request_before_stopped)
{
    struct Row {
        std::string name;
        int entries;
        int resumeAt;
        int passLeft;
        std::vector<int> waiting;
        int bound;
        // The entries sent, by number, where the next request goes on and what is left of the pass.
        std::vector<int> sent;
        int nextAt;
        int passLeftAfter;
    };
    const std::vector<Row> rows = {
        {"from the start", 10, 0, -1, {}, 4, {0, 1, 2, 3}, 4, 6},
        {"round the end", 10, 8, -1, {}, 4, {8, 9, 0, 1}, 2, 6},
        {"all of it, from where it was", 5, 3, -1, {}, 10, {3, 4, 0, 1, 2}, 3, 0},
        {"what was asked about, then in turn without it", 10, 2, -1, {3}, 4, {3, 2, 4, 5}, 6, 6},
        {"a listing shorter than where it was starts again", 4, 9, -1, {}, 2, {0, 1}, 2, 2},
        {"asked about in another order: sent in the listing's", 10, 0, -1, {7, 2, 5}, 3, {2, 5, 7}, 0, 10},
        {"nothing listed yet: only what was asked about, sorted", 0, 5, -1, {5, 3}, 4, {3, 5}, 0, -1},
        {"what is left of a pass, and no more", 10, 6, 3, {}, 10, {6, 7, 8}, 9, 0},
        {"no pass: only what was asked about", 10, 6, 0, {1}, 10, {1}, 6, 0},
        {"a pass past what a listing grown shorter holds", 4, 1, 9, {}, 10, {1, 2, 3, 0}, 1, 0},
    };
    for (const Row& row : rows) {
        const QStringList entries = numbered(QStringLiteral("/f"), std::max(row.entries, 10));
        QStringList waiting;
        for (const int number : row.waiting)
            waiting << entries[number];
        std::vector<FolderEntries> folders = {{QStringLiteral("/f"),
                                               false,
                                               entries.mid(0, row.entries),
                                               waiting,
                                               {},
                                               row.resumeAt,
                                               row.passLeft,
                                               {},
                                               {}}};
        const QStringList request = requestOf(folders, row.bound);
        QStringList expected;
        for (const int number : row.sent)
            expected << entries[number];
        BOOST_TEST(request == expected, row.name);
        BOOST_TEST(folders[0].resumeAt == row.nextAt, row.name);
        BOOST_TEST(folders[0].passLeft == row.passLeftAfter, row.name);
        BOOST_TEST(folders[0].waitingTaken.size() == static_cast<int>(row.waiting.size()), row.name);
    }
}

QStringList without(const QStringList& entries, const QStringList& taken)
{
    const QSet<QString> gone(taken.begin(), taken.end());
    QStringList left;
    for (const QString& entry : entries)
        if (!gone.contains(entry))
            left << entry;
    return left;
}

// Two or three large folders shown at once: none fills the requests alone, whatever it is asked
// about for; over the requests every entry of each comes.
BOOST_AUTO_TEST_CASE(every_shown_folder_gets_its_share_of_each_request)
{
    constexpr int BOUND = 10000;
    struct Row {
        std::string name;
        int folders;
        int entries;
        // What each folder is asked about for: 'w' every entry asked about, 'd' every entry's
        // state may have changed, 'p' a whole pass.
        char reason;
    };
    const std::vector<Row> rows = {{"two windows of 12,000, every file asked about", 2, 12000, 'w'},
                                   {"two windows of 30,000, every state changed", 2, 30000, 'd'},
                                   {"three windows of 12,000 shown again", 3, 12000, 'p'}};
    for (const Row& row : rows) {
        std::vector<FolderEntries> folders;
        for (int f = 0; f < row.folders; ++f) {
            const QString name = QStringLiteral("/w") + QString::number(f);
            const QStringList entries = numbered(name, row.entries);
            folders.push_back({name,
                               false,
                               entries,
                               row.reason == 'w' ? entries : QStringList(),
                               row.reason == 'd' ? entries : QStringList(),
                               0,
                               row.reason == 'p' ? -1 : 0,
                               {},
                               {}});
        }
        std::vector<std::set<QString>> asked(folders.size());
        for (int request = 0; request < row.folders * row.entries / BOUND + 1; ++request) {
            std::vector<int> counts(folders.size(), 0);
            for (const QString& entry : requestOf(folders, BOUND)) {
                const auto f = static_cast<std::size_t>(entry.mid(2, 1).toInt());
                ++counts[f];
                asked[f].insert(entry);
            }
            // What a request has room for, shared; the last one takes what is left.
            for (std::size_t f = 0; f < folders.size(); ++f)
                BOOST_TEST(counts[f] >= std::min(BOUND / row.folders - ShownFolders::SHARE,
                                                 row.entries - static_cast<int>(asked[f].size()) + counts[f]),
                           row.name << ", request " << request << ", folder " << f << ": " << counts[f]);
            // The next request from where this one stopped, as ShownFolders keeps it.
            for (FolderEntries& folder : folders) {
                folder.waiting = without(folder.waiting, folder.waitingTaken);
                folder.due = without(folder.due, folder.dueTaken);
                folder.waitingTaken.clear();
                folder.dueTaken.clear();
            }
        }
        for (std::size_t f = 0; f < folders.size(); ++f)
            BOOST_TEST(asked[f].size() == static_cast<std::size_t>(row.entries),
                       row.name << ", folder " << f);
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
    // Taken, they wait no more, and nothing else may have changed.
    BOOST_TEST(request(3) == QStringList{FOLDER + QStringLiteral("/sub/")});
    BOOST_TEST(request(3).isEmpty());
    // Out of the refresh and back: nothing waits from before, and the whole folder goes in turn
    // (Nautilus asks about none of the files it kept).
    folders.asked(listing[9], false, false);
    folders.notShown(FOLDER);
    folders.asked(listing[4], false, true);
    BOOST_TEST(request(15) == listing.mid(0, 15));
    BOOST_TEST(request(15) == listing.mid(15));
    BOOST_TEST(request(15).isEmpty());
}

// What the daemon's log says may have changed goes with the next request, in the order of the
// listings, each entry once: the entry, the folders above it that shown folders list (their states
// roll up), everything below a folder, everything; nothing of a folder no view shows.
BOOST_AUTO_TEST_CASE(what_may_have_changed_goes_with_the_next_request_and_nothing_else)
{
    ShownFolders folders;
    const QString sub = FOLDER + QStringLiteral("/sub");
    const QString other = QStringLiteral("/home/u/other");
    const std::map<QString, QStringList> listings = {
        {FOLDER, numbered(FOLDER, 5) << sub + QStringLiteral("/")},
        {sub, numbered(sub, 3)},
        {other, numbered(other, 3)}};
    for (const auto& [folder, listing] : listings)
        folders.hold(folder);
    const auto request = [&] {
        std::set<QString> taken;
        folders.nextRequest([&listings](const QString& folder) { return listings.at(folder); },
                            [&taken](const QString& entry) { return taken.insert(entry).second; });
        return taken;
    };
    using Set = std::set<QString>;
    const auto all = [&](std::initializer_list<QString> folderNames) {
        Set entries;
        for (const QString& folder : folderNames)
            entries.insert(listings.at(folder).begin(), listings.at(folder).end());
        return entries;
    };
    BOOST_TEST(request().empty());

    folders.changed(sub + QStringLiteral("/1"));
    BOOST_TEST(request() == (Set{sub + QStringLiteral("/1"), sub + QStringLiteral("/")}));
    BOOST_TEST(request().empty());
    folders.changedBelow(sub);
    BOOST_TEST(request() == (Set{sub + QStringLiteral("/"), sub + QStringLiteral("/0"),
                                 sub + QStringLiteral("/1"), sub + QStringLiteral("/2")}));
    // No shown folder lists it, or no more: nothing, and it is forgotten.
    folders.changed(QStringLiteral("/elsewhere/x"));
    folders.changed(FOLDER + QStringLiteral("/gone"));
    BOOST_TEST(request().empty());
    BOOST_TEST(request().empty());
    folders.changedAll();
    BOOST_TEST(request() == all({FOLDER, sub, other}));
    BOOST_TEST(request().empty());
    // A request that failed: its entries again, a folder with or without its "/".
    folders.askAgain({FOLDER + QStringLiteral("/2"), sub + QStringLiteral("/")});
    BOOST_TEST(request() == (Set{FOLDER + QStringLiteral("/2"), sub + QStringLiteral("/")}));

    // No view shows it: nothing of it; shown again, all of it.
    folders.notShown(other);
    folders.changed(other + QStringLiteral("/0"));
    folders.changedAll();
    BOOST_TEST(request() == all({FOLDER, sub}));
    folders.asked(other + QStringLiteral("/1"));
    BOOST_TEST(request() == all({other}));
    BOOST_TEST(request().empty());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
