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
    folders.hold(FOLDER);
    folders.hold(FOLDER);
    folders.hold(other);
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
}

BOOST_AUTO_TEST_CASE(the_folders_surely_shown_and_the_smaller_come_first_within_the_bound)
{
    struct Folder {
        QString name;
        bool awaitingAnswer;
        int entries;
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
    };
    for (const Row& row : rows) {
        std::vector<FolderEntries> folders;
        for (const Folder& folder : row.folders) {
            QStringList entries;
            for (int i = 0; i < folder.entries; ++i)
                entries << folder.name + QStringLiteral("/") + QString::number(i);
            folders.push_back({folder.name, folder.awaitingAnswer, entries});
        }
        const QStringList request = qv::shellext::entriesWithin(folders, row.bound);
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
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
