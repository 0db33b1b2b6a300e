// The Nautilus extension's Qt side and bridge against a fake daemon, with a desktop settings file
// in a temporary home: the 2 s read of the daemon's log of changes and the state requests for
// what may have changed of the browsed folders, the emblem per state through a recording emblem
// sink, the backup command's UI event, names with "%", blanks and "#", the port rules and the
// settings readers.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
// Nautilus declares the module's entry points without C linkage for C++, as the module includes it.
extern "C" {
#include <nautilus-extension.h>
// Nautilus sets it: how the extension library finds the file information of a location.
extern NautilusFileInfo* (*nautilus_file_info_getter)(GFile* location, gboolean create);
}

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

#include "NautilusQT/Bridge.h"
#include "NautilusQT/NetworkHelper.h"
#include "NautilusQT/ShownFolders.h"
#include "common/shellext/FakeDaemon.h"
#include "common/shellext/QtPrinting.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr auto ONE_PERIOD = std::chrono::milliseconds(networkHelper::REFRESH_MS) + 2500ms;

void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << text;
}

struct NautilusWorld {
    fs::path home = fs::temp_directory_path() / fs::unique_path("qv-nautilus-%%%%-%%%%");
    NautilusWorld()
    {
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
    }
    ~NautilusWorld()
    {
        boost::system::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

NautilusWorld* world = nullptr;

struct WorldHolder {
    WorldHolder() { world = new NautilusWorld(); }
    ~WorldHolder()
    {
        delete world;
        world = nullptr;
    }
};

void writeSettings(const std::string& text)
{
    writeText(world->home / ".config" / "Quovane" / "Quovane.ini", "[General]\n" + text);
}

std::string iniPath()
{
    char* path = get_ini_path();
    std::string text(path);
    g_free(path);
    return text;
}

std::string portText()
{
    char* port = get_port(iniPath().c_str());
    std::string text(port);
    g_free(port);
    return text;
}

// The emblems the extension handed on, by URI.
std::map<std::string, std::string> shown;

networkHelper& helper()
{
    auto* it = networkHelper::GetInstance();
    it->setEmblemSink([](const char* uri, const char* emblem) { shown[uri] = emblem; });
    return *it;
}

std::string uriOf(const fs::path& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text(uri);
    g_free(uri);
    return text;
}

// The extension makes the process's Qt application the first time it is used, and a fake daemon's
// server listens through that application's event loop: made first, with the emblems going to
// `shown`, so that a test run on its own (no earlier test having used the extension) works alike.
struct ExtensionFirst {
    ExtensionFirst() { helper(); }
};

struct ExtensionDaemon : ExtensionFirst, FakeDaemon {
};

// One file of the folder shown for the life of the object, as Nautilus reports it to the bridge,
// and every entry of the folder asked about, as Nautilus asks when it opens a folder.
struct ShownFolder {
    std::string folder;
    ShownFolder(const fs::path& path, int port) : folder(path.string())
    {
        get_overlays_forParent(folder.c_str(), std::to_string(port).c_str());
        for (const auto& entry : fs::directory_iterator(path))
            networkHelper::GetInstance()->fileAsked(QString::fromStdString(entry.path().string()),
                                                    fs::is_directory(entry.symlink_status()));
    }
    ShownFolder(const ShownFolder&) = delete;
    ShownFolder& operator=(const ShownFolder&) = delete;
    ~ShownFolder() { release_overlays_forParent(folder.c_str()); }
};

std::set<QString> pathsOf(const QByteArray& body)
{
    std::set<QString> paths;
    for (const auto& value : QJsonDocument::fromJson(body).object().value("localPath").toArray())
        paths.insert(value.toString());
    return paths;
}

} // namespace

BOOST_AUTO_TEST_SUITE(nautilus_extension, *boost::unit_test::fixture<WorldHolder>())

BOOST_AUTO_TEST_CASE(the_settings_file_lies_in_the_home_and_gives_port_and_switches)
{
    BOOST_TEST(iniPath() == (world->home / ".config/Quovane/Quovane.ini").string());
    // No file, no port: no daemon is known to listen anywhere.
    BOOST_TEST(portText() == "");
    BOOST_TEST(isDebug(iniPath().c_str()) == 0);
    writeSettings("qvWebPort=18001\nisDebug=true\nqvOverlays=TRUE\nqvRightClick=true\n");
    BOOST_TEST(portText() == "18001");
    BOOST_TEST(isDebug(iniPath().c_str()) == 1);
    BOOST_TEST(isOverlaysActivated(iniPath().c_str()) == 0);
    BOOST_TEST(isMenuActivated(iniPath().c_str()) == 1);
}

BOOST_AUTO_TEST_CASE(the_extension_makes_the_qt_application_once)
{
    BOOST_TEST(!QCoreApplication::instance());
    auto* first = networkHelper::GetInstance();
    BOOST_TEST(QCoreApplication::instance());
    BOOST_TEST(networkHelper::GetInstance() == first);
}

BOOST_AUTO_TEST_CASE(a_port_text_is_taken_only_when_it_starts_with_a_port)
{
    // Port text → the port in use afterwards, starting from 4000. No text at all (the key erased)
    // leaves no port.
    const std::vector<std::pair<QString, int>> rows = {{"4000", 4000},  {"abc", 4000}, {"0", 4000},
                                                       {"70000", 4000}, {"123abc", 123}, {"4001", 4001},
                                                       {"-5", 4001},    {" 4002", 4001}, {"", 0},
                                                       {"abc", 0},      {"4003", 4003}};
    for (const auto& [text, port] : rows) {
        helper().setPortNumber(text);
        BOOST_TEST(helper().portNumber() == port, text.toStdString());
    }
}

BOOST_AUTO_TEST_CASE(the_entries_asked_about_are_posted_with_their_names_as_they_are)
{
    ExtensionDaemon daemon;
    const fs::path folder = world->home / "browse #1";
    for (const char* name : {"%41", "a b.txt", "plain", ".hidden"})
        writeText(folder / name, "x");
    fs::create_directories(folder / "sub dir");
    fs::create_symlink(folder / "plain", folder / "link");
    std::optional<ShownFolder> shownFirst(std::in_place, folder, daemon.port());

    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return !daemon.requests("/rest/files").empty(); }, 2 * ONE_PERIOD));
    const auto posted = daemon.requests("/rest/files");
    BOOST_TEST(posted[0].contentType == "application/json");
    const QString base = QString::fromStdString(folder.string()) + "/";
    // Nautilus asks about the link too; the listing gives it no state to show.
    const std::set<QString> expected = {base + "%41",     base + "a b.txt",  base + "plain",
                                        base + ".hidden", base + "sub dir/", base + "link"};
    BOOST_TEST(pathsOf(posted[0].body) == expected, boost::test_tools::per_element());

    // Another folder shown as well: its entries go alone, and what changes in either after that.
    const fs::path second = world->home / "second";
    writeText(second / "only.txt", "x");
    const QString only = QString::fromStdString((second / "only.txt").string());
    const ShownFolder shownSecond(second, daemon.port());
    const auto nextBody = [&] {
        const auto before = daemon.requests("/rest/files").size();
        BOOST_REQUIRE(FakeDaemon::waitFor([&] { return daemon.requests("/rest/files").size() > before; },
                                          2 * ONE_PERIOD));
        return pathsOf(daemon.requests("/rest/files").back().body);
    };
    BOOST_TEST(nextBody() == std::set<QString>{only}, boost::test_tools::per_element());
    BOOST_TEST(helper().heldFolders() == QStringList({QString::fromStdString(folder.string()),
                                                      QString::fromStdString(second.string())}));
    daemon.changed({base + "plain", only});
    BOOST_TEST(nextBody() == (std::set<QString>{base + "plain", only}), boost::test_tools::per_element());
    // Nautilus let the first folder's files go: its changes are nobody's business.
    shownFirst.reset();
    daemon.changed({base + "plain", only});
    BOOST_TEST(nextBody() == std::set<QString>{only}, boost::test_tools::per_element());
}

// Whether the extension came to ask about nothing: two reads of the log without a state request.
bool settled(const FakeDaemon& daemon)
{
    return FakeDaemon::waitFor(
        [&] {
            const auto requests = daemon.requests("/rest/files").size();
            const auto reads = daemon.requests("/rest/filechanges").size();
            FakeDaemon::waitFor([&] { return daemon.requests("/rest/filechanges").size() >= reads + 2; },
                                3 * ONE_PERIOD);
            return daemon.requests("/rest/files").size() == requests;
        },
        20 * ONE_PERIOD);
}

// The paths the requests from the `from`th on asked about.
size_t pathsAskedFrom(const FakeDaemon& daemon, size_t from)
{
    size_t count = 0;
    const auto requests = daemon.requests("/rest/files");
    for (size_t i = from; i < requests.size(); ++i)
        count += pathsOf(requests[i].body).size();
    return count;
}

// The log of changes is read every 2 s; with nothing changing nothing more is asked about, however
// large the folder.
BOOST_AUTO_TEST_CASE(the_log_is_read_every_two_seconds_and_nothing_unchanged_is_asked_about_again)
{
    constexpr int FILES = 30000;
    constexpr size_t REFRESHES = 4;
    ExtensionDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    const fs::path folder = world->home / "quiet thirty thousand";
    fs::create_directories(folder);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((folder / ("f" + std::to_string(i))).string()) << "x";
    int handedOn = 0;
    helper().setEmblemSink([&handedOn](const char*, const char*) { ++handedOn; });
    const ShownFolder shownFolder(folder, daemon.port());
    // Bounds that only end a hung case: 10,000 paths a request take a while on a loaded machine.
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return handedOn == FILES; }, 20 * ONE_PERIOD));
    // Another daemon than the last case's: everything shown is asked about once more.
    BOOST_REQUIRE(settled(daemon));

    const auto requests = daemon.requests("/rest/files").size();
    const auto reads = daemon.requests("/rest/filechanges").size();
    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return daemon.requests("/rest/filechanges").size() >= reads + REFRESHES; },
                            REFRESHES * ONE_PERIOD));
    BOOST_TEST(daemon.requests("/rest/files").size() == requests);
    BOOST_TEST(handedOn == FILES);
    const auto logReads = daemon.requests("/rest/filechanges");
    for (size_t i = logReads.size() - REFRESHES + 1; i < logReads.size(); ++i) {
        const auto gap = logReads[i].at - logReads[i - 1].at;
        BOOST_TEST(gap >= 1500ms);
        // A skipped tick would show as 4 s.
        BOOST_TEST(gap < 3900ms);
    }
    for (const auto& request : daemon.requests("/rest/files"))
        BOOST_TEST(pathsOf(request.body).size() <= 10000u);
    helper().setEmblemSink([](const char* uri, const char* emblem) { shown[uri] = emblem; });
}

// The emblems handed on are remembered for every entry of the folders shown, as many as they are:
// the whole folder asked about again (the daemon started anew) hands Nautilus no unchanged emblem.
BOOST_AUTO_TEST_CASE(every_entrys_emblem_is_remembered_past_fifty_thousand)
{
    constexpr int FILES = 60000;
    ExtensionDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    const fs::path folder = world->home / "sixty thousand";
    fs::create_directories(folder);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((folder / ("f" + std::to_string(i))).string()) << "x";
    std::vector<QString> handedOn;
    helper().setEmblemSink([&handedOn](const char* uri, const char*) {
        handedOn.push_back(QUrl(QString::fromUtf8(uri)).toLocalFile());
    });
    const ShownFolder shownFolder(folder, daemon.port());
    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return handedOn.size() >= static_cast<size_t>(FILES); }, 40 * ONE_PERIOD));
    // Nautilus asks about each file it was told to look at again.
    for (const QString& file : handedOn)
        helper().fileAsked(file, false);
    handedOn.clear();

    daemon.changedAll();
    const auto before = daemon.requests("/rest/files").size();
    BOOST_REQUIRE(FakeDaemon::waitFor(
        [&] { return pathsAskedFrom(daemon, before) >= static_cast<size_t>(FILES); }, 40 * ONE_PERIOD));
    // The last answer handled.
    const auto reads = daemon.requests("/rest/filechanges").size();
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return daemon.requests("/rest/filechanges").size() > reads; },
                                      2 * ONE_PERIOD));
    BOOST_TEST(handedOn.size() == 0u);
    helper().setEmblemSink([](const char* uri, const char* emblem) { shown[uri] = emblem; });
}

BOOST_AUTO_TEST_CASE(each_state_gets_its_emblem_on_the_file_nautilus_knows)
{
    ExtensionDaemon daemon;
    const fs::path folder = world->home / "emblems";
    // State → emblem, one file per row; the names need escaping in a URI.
    const std::vector<std::pair<std::string, std::string>> rows = {{"uploaded", "quovane-uptodate"},
                                                                   {"downloaded", "quovane-uptodate"},
                                                                   {"uploadQueue", "quovane-upload"},
                                                                   {"uploading", "quovane-upload"},
                                                                   {"downloadQueue", "quovane-download"},
                                                                   {"downloading", "quovane-download"},
                                                                   {"uploadingError", "quovane-unsyncable"},
                                                                   {"downloadingError", "quovane-unsyncable"},
                                                                   {"deleted", "quovane-syncing"},
                                                                   {"deletedPurged", "quovane-syncing"},
                                                                   {"ignored", "quovane-syncing"},
                                                                   {"uploadPreparation", "quovane-syncing"},
                                                                   {"downloadPreparation", "quovane-syncing"},
                                                                   {"unknown", "quovane-syncing"}};
    QJsonArray records;
    std::map<std::string, std::string> expected;
    for (const auto& [state, emblem] : rows) {
        const fs::path file = folder / ("%41 " + state + "#");
        writeText(file, "x");
        records.append(QJsonObject{{"localPath", QString::fromStdString(file.string())},
                                   {"state", QString::fromStdString(state)}});
        expected[uriOf(file)] = emblem;
    }
    // A folder is reported with its trailing "/" and shown under its URI without it.
    fs::create_directories(folder / "sub dir");
    records.append(QJsonObject{{"localPath", QString::fromStdString((folder / "sub dir").string()) + "/"},
                               {"state", "uploaded"}});
    expected[uriOf(folder / "sub dir")] = "quovane-uptodate";
    // A path outside the browsed folder (a late answer for a folder left since) gets nothing.
    records.append(
        QJsonObject{{"localPath", QString::fromStdString((world->home / "elsewhere.txt").string())},
                    {"state", "uploaded"}});
    daemon.answer("/rest/files",
                  QJsonDocument(QJsonObject{{"localPath", records}}).toJson(QJsonDocument::Compact));

    shown.clear();
    const ShownFolder shownFolder(folder, daemon.port());
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return shown.size() >= expected.size(); }, ONE_PERIOD));
    BOOST_TEST(shown.size() == expected.size());
    for (const auto& [uri, emblem] : expected)
        BOOST_TEST((shown.count(uri) ? shown.at(uri) : "none") == emblem, uri);
    BOOST_TEST(expected.begin()->first.find("%2541%20") != std::string::npos);
}

// A daemon too busy to answer a large state request within the period (a request of thousands of
// paths on a loaded machine) is asked about fewer paths at a time until it answers: every file gets
// its emblem, and no request is left unanswered for good.
BOOST_AUTO_TEST_CASE(a_daemon_too_slow_for_a_large_request_is_asked_about_fewer_files_at_a_time)
{
    constexpr int FILES = 3000;
    constexpr int ANSWERED = 1000;
    ExtensionDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    daemon.hangAbove("/rest/files", ANSWERED);
    const fs::path folder = world->home / "a folder for a slow daemon";
    fs::create_directories(folder);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((folder / ("f" + std::to_string(i))).string()) << "x";

    shown.clear();
    const ShownFolder shownFolder(folder, daemon.port());
    const auto emblems = [&] {
        return std::count_if(shown.begin(), shown.end(),
                             [](const auto& entry) { return entry.second == std::string("quovane-uptodate"); });
    };
    BOOST_TEST(FakeDaemon::waitFor([&] { return emblems() == FILES; }, 30 * ONE_PERIOD),
               emblems() << " of " << FILES << " files with their emblem");
    const auto requests = daemon.requests("/rest/files");
    BOOST_TEST_REQUIRE(!requests.empty());
    BOOST_TEST(pathsOf(requests.front().body).size() > std::size_t(ANSWERED));
    BOOST_TEST(pathsOf(requests.back().body).size() <= std::size_t(ANSWERED));
}

// Nautilus asks again about every file whose information the extension invalidates: a state that
// did not change must not reach Nautilus again, or an open folder keeps it busy for good.
BOOST_AUTO_TEST_CASE(only_a_changed_emblem_reaches_nautilus)
{
    ExtensionDaemon daemon;
    const fs::path folder = world->home / "steady";
    const fs::path first = folder / "first.txt";
    const fs::path second = folder / "second.txt";
    writeText(first, "x");
    writeText(second, "x");
    const auto answerStates = [&](const char* firstState, const char* secondState) {
        const QJsonArray records{
            QJsonObject{{"localPath", QString::fromStdString(first.string())}, {"state", firstState}},
            QJsonObject{{"localPath", QString::fromStdString(second.string())}, {"state", secondState}}};
        daemon.answer("/rest/files", QJsonDocument(QJsonObject{{"localPath", records}}).toJson(QJsonDocument::Compact));
    };
    std::map<std::string, std::vector<std::string>> handed;
    networkHelper::GetInstance()->setEmblemSink(
        [&handed](const char* uri, const char* emblem) { handed[uri].push_back(emblem); });
    answerStates("uploaded", "uploading");
    const ShownFolder shownFolder(folder, daemon.port());
    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return !daemon.requests("/rest/files").empty(); }, 2 * ONE_PERIOD));
    BOOST_REQUIRE(settled(daemon));
    BOOST_TEST(handed[uriOf(first)] == std::vector<std::string>{"quovane-uptodate"}, boost::test_tools::per_element());
    BOOST_TEST(handed[uriOf(second)] == std::vector<std::string>{"quovane-upload"}, boost::test_tools::per_element());
    // Nautilus asks about the files it was told to look at again.
    networkHelper::GetInstance()->fileAsked(QString::fromStdString(first.string()), false);
    networkHelper::GetInstance()->fileAsked(QString::fromStdString(second.string()), false);

    // The second file's upload ends, the log says so, and the state of both is asked about
    // again (Nautilus asked about the first of itself): only the second file's emblem goes again.
    answerStates("uploaded", "uploaded");
    daemon.changed({QString::fromStdString(second.string())});
    networkHelper::GetInstance()->fileAsked(QString::fromStdString(first.string()), false);
    const auto asked = daemon.requests("/rest/files").size();
    std::set<QString> askedSince;
    BOOST_REQUIRE(FakeDaemon::waitFor(
        [&] {
            askedSince.clear();
            const auto requests = daemon.requests("/rest/files");
            for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(asked);
                 request != requests.end(); ++request)
                for (const QString& path : pathsOf(request->body))
                    askedSince.insert(path);
            return askedSince.size() >= 2;
        },
        3 * ONE_PERIOD));
    BOOST_TEST(askedSince == (std::set<QString>{QString::fromStdString(first.string()),
                                                QString::fromStdString(second.string())}),
               boost::test_tools::per_element());
    BOOST_REQUIRE(settled(daemon));
    BOOST_TEST(handed[uriOf(first)].size() == 1u);
    BOOST_TEST(handed[uriOf(second)] == (std::vector<std::string>{"quovane-upload", "quovane-uptodate"}),
               boost::test_tools::per_element());
    const char* known = networkHelper::GetInstance()->knownEmblem(QString::fromStdString(second.string()));
    BOOST_TEST(std::string(known ? known : "none") == "quovane-uptodate");
    BOOST_TEST(!networkHelper::GetInstance()->knownEmblem(QString::fromStdString((folder / "other").string())));
    // The recorder ends with this case.
    networkHelper::GetInstance()->setEmblemSink([](const char*, const char*) {});
}

// Nautilus reads the port for every file it shows: the port goes to the log when it changes or
// while the debug switch is on, not at every read.
BOOST_AUTO_TEST_CASE(the_port_is_logged_when_it_changes_or_in_debug)
{
    static QStringList logged;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
    const auto portLines = [] { return logged.filter("Port number is:").size(); };
    // Each row: the settings file's text, the reads, the port lines they add.
    struct Row {
        std::string settings;
        int reads;
        int lines;
        std::string port;
    };
    // A changed file differs in size from the one before: Qt's settings reader sees a change by
    // size and time, and two writes within one tick of the file clock keep the time.
    const std::vector<Row> rows = {{"qvWebPort=18101\n", 5, 1, "18101"},
                                   {"qvWebPort=18101\n", 3, 0, "18101"},
                                   {"qvWebPort=8102\n", 4, 1, "8102"},
                                   {"qvWebPort=8102\nisDebug=true\n", 3, 3, "8102"},
                                   {"qvWebPort=8102\nisDebug=false\n", 3, 0, "8102"}};
    for (const auto& row : rows) {
        // The desktop application replaces the file as a whole.
        const fs::path ini = iniPath();
        writeText(ini.string() + ".new", "[General]\n" + row.settings);
        fs::rename(ini.string() + ".new", ini);
        const int before = portLines();
        for (int i = 0; i < row.reads; ++i) {
            const std::string port = portText();
            BOOST_TEST(port == row.port, row.settings << " read " << port);
        }
        BOOST_TEST(portLines() - before == row.lines, row.settings);
    }
    qInstallMessageHandler(previous);
}

BOOST_AUTO_TEST_CASE(the_backup_commands_post_their_ui_events_with_the_names_kept)
{
    ExtensionDaemon daemon;
    helper().setPortNumber(QString::number(daemon.port()));
    const std::vector<std::string> paths = {(world->home / "%41").string(),
                                            (world->home / "with blank").string()};
    GList* list = nullptr;
    for (const auto& path : paths)
        list = g_list_append(list, const_cast<char*>(path.c_str()));
    for (const char* type : {"createBackup", "addToBackup"}) {
        const auto before = daemon.requests("/rest/event").size();
        run_menu_command(list, "1", type);
        BOOST_REQUIRE(
            FakeDaemon::waitFor([&] { return daemon.requests("/rest/event").size() > before; }, 5s));
        const auto posted = daemon.requests("/rest/event").back();
        BOOST_TEST(posted.contentType == "application/json");
        const QJsonObject event{
            {"type", type},
            {"localPaths", QJsonArray{QString::fromStdString(paths[0]), QString::fromStdString(paths[1])}}};
        BOOST_TEST(posted.body == QJsonDocument(event).toJson(QJsonDocument::Compact));
    }
    g_list_free(list);
}

// The refresh asks about 10,000 entries at most: a folder larger than that, held beside the small
// folder in view, must not take the small folder's place, whatever their names.
BOOST_AUTO_TEST_CASE(the_small_folder_fits_beside_a_folder_larger_than_the_bound)
{
    constexpr int BIG = 12000;
    const fs::path big = world->home / "a big folder";
    fs::create_directories(big);
    for (int i = 0; i < BIG; ++i)
        std::ofstream((big / ("f" + std::to_string(i))).string()) << "x";
    const fs::path small = world->home / "b small folder";
    for (const char* name : {"one", "two", "three"})
        writeText(small / name, "x");
    const ShownFolder shownBig(big, 1);
    const ShownFolder shownSmall(small, 1);

    // Nautilus asked about every file of both: the small folder's all go with the first request.
    const std::set<QString> posted = pathsOf(helper().prepareJson());
    BOOST_TEST(posted.size() == 10000u);
    for (const char* name : {"one", "two", "three"})
        BOOST_TEST(posted.count(QString::fromStdString((small / name).string())) == 1u, name);
}

// Two large folders in two windows: each request holds a share of each, so that what changes in
// either shows within a few refreshes.
BOOST_AUTO_TEST_CASE(two_large_folders_share_each_request)
{
    constexpr int FILES = 12000;
    std::vector<fs::path> folders = {world->home / "first window", world->home / "second window"};
    for (const fs::path& folder : folders) {
        fs::create_directories(folder);
        for (int i = 0; i < FILES; ++i)
            std::ofstream((folder / ("f" + std::to_string(i))).string()) << "x";
    }
    const qint64 listed = helper().entriesListed();
    const ShownFolder first(folders[0], 1);
    const ShownFolder second(folders[1], 1);
    const auto countsOf = [&](const std::set<QString>& posted) {
        std::vector<size_t> counts;
        for (const fs::path& folder : folders)
            counts.push_back(std::count_if(posted.begin(), posted.end(), [&](const QString& path) {
                return path.startsWith(QString::fromStdString(folder.string()) + "/");
            }));
        return counts;
    };
    // Every file asked about.
    const auto asked = countsOf(pathsOf(helper().prepareJson()));
    BOOST_TEST(asked[0] >= 4000u);
    BOOST_TEST(asked[1] >= 4000u);
    while (!helper().prepareJson().isEmpty()) {
    }
    // Both gone over again (another daemon), once they are listed.
    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return helper().entriesListed() >= listed + 2 * FILES; }, 5 * ONE_PERIOD));
    helper().setPortNumber("2");
    helper().setPortNumber("1");
    const auto again = countsOf(pathsOf(helper().prepareJson()));
    BOOST_TEST(again[0] >= 4000u);
    BOOST_TEST(again[1] >= 4000u);
    helper().setPortNumber("");
}

// The desktop application erases the port when it exits or signs out: from then on any local user
// may listen on the port a default would name, so the names of the browsed files go nowhere.
BOOST_AUTO_TEST_CASE(nothing_is_sent_once_the_settings_name_no_port)
{
    ExtensionDaemon daemon;
    writeSettings("qvWebPort=" + std::to_string(daemon.port()) + "\n");
    const fs::path folder = world->home / "private";
    writeText(folder / "secret name.txt", "x");
    helper().setPortSource([] { return QString::fromStdString(portText()); });
    const ShownFolder shownFolder(folder, daemon.port());
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return !daemon.requests("/rest/files").empty(); }, 2 * ONE_PERIOD));

    const fs::path ini = iniPath();
    writeText(ini.string() + ".new", "[General]\nisDebug=false\n");
    fs::rename(ini.string() + ".new", ini);
    BOOST_TEST(FakeDaemon::waitFor([] { return helper().portNumber() == 0; }, 2 * ONE_PERIOD),
               "port in use: " << helper().portNumber());
    const auto asked = daemon.requests("/rest/files").size();
    const auto read = daemon.requests("/rest/filechanges").size();
    FakeDaemon::waitFor([] { return false; }, ONE_PERIOD);
    BOOST_TEST(daemon.requests("/rest/files").size() == asked);
    BOOST_TEST(daemon.requests("/rest/filechanges").size() == read);
    helper().setPortSource({});
}

BOOST_AUTO_TEST_CASE(an_empty_folder_is_not_posted)
{
    ExtensionDaemon daemon;
    fs::create_directories(world->home / "empty");
    const ShownFolder shownFolder(world->home / "empty", daemon.port());
    FakeDaemon::waitFor([] { return false; }, ONE_PERIOD);
    BOOST_TEST(daemon.requests("/rest/files").empty());
}

// An open folder of 30,000 entries with nothing changing is listed once, not at every refresh, and
// once more after it changed; every request stays within the bound.
BOOST_AUTO_TEST_CASE(a_large_folder_is_listed_again_only_when_it_changes)
{
    constexpr int FILES = 30000;
    constexpr size_t IDLE_REFRESHES = 5;
    // The Qt application first: a server made before it never hears of a connection.
    helper();
    FakeDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    const fs::path folder = world->home / "thirty thousand";
    fs::create_directories(folder);
    for (int i = 0; i < FILES; ++i)
        std::ofstream((folder / ("f" + std::to_string(i))).string()) << "x";
    const qint64 before = helper().entriesListed();
    const ShownFolder shownFolder(folder, daemon.port());
    // Bounds that only end a hung case: 10,000 paths a request take a while on a loaded machine.
    const auto refreshes = [&](size_t count) {
        const auto until = daemon.requests("/rest/filechanges").size() + count;
        return FakeDaemon::waitFor([&] { return daemon.requests("/rest/filechanges").size() >= until; },
                                   static_cast<int>(count) * 5 * ONE_PERIOD);
    };
    BOOST_REQUIRE(refreshes(1));
    BOOST_TEST(helper().entriesListed() - before == FILES);
    BOOST_REQUIRE(refreshes(IDLE_REFRESHES));
    BOOST_TEST(helper().entriesListed() - before == FILES, "listed again with nothing changed");

    // A file comes, and Nautilus asks about it.
    const QString added = QString::fromStdString((folder / "added").string());
    writeText(folder / "added", "x");
    helper().fileAsked(added, false);
    BOOST_TEST(FakeDaemon::waitFor(
        [&] {
            const auto requests = daemon.requests("/rest/files");
            return pathsOf(requests.back().body).count(added) > 0;
        },
        (FILES / 10000 + 2) * 5 * ONE_PERIOD));
    BOOST_REQUIRE(refreshes(IDLE_REFRESHES));
    BOOST_TEST(helper().entriesListed() - before == 2 * FILES + 1);
    for (const auto& request : daemon.requests("/rest/files")) {
        BOOST_TEST(pathsOf(request.body).size() <= 10000u);
        BOOST_TEST(!request.refused);
    }
}

namespace {

// A stand-in for Nautilus's information on one file: its location, and the emblems and requests to
// look again that the module gave it.
struct StandInFile {
    GObject parent;
    GFile* location;
    std::vector<std::string>* emblems;
    int invalidations;
    // A view shows the file: Nautilus asks about it again, later, when told to look at it again.
    bool shown;
    // And asks about it at once, before the call that told it returns.
    bool asksAtOnce;
};

struct StandInFileClass {
    GObjectClass parent;
};

// The stand-ins alive, for Nautilus's lookup by location.
std::vector<StandInFile*> liveFiles;

StandInFile* standIn(NautilusFileInfo* file)
{
    return reinterpret_cast<StandInFile*>(file);
}

void standInFinalize(GObject* object)
{
    auto* file = reinterpret_cast<StandInFile*>(object);
    liveFiles.erase(std::remove(liveFiles.begin(), liveFiles.end(), file), liveFiles.end());
    g_clear_object(&file->location);
    delete file->emblems;
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void askAbout(NautilusFileInfo* file);

// The asks that Nautilus still owes.
int owedAsks = 0;

gboolean askAgain(gpointer file)
{
    askAbout(NAUTILUS_FILE_INFO(file));
    --owedAsks;
    return G_SOURCE_REMOVE;
}

void standInFileInfoInit(gpointer iface, gpointer)
{
    auto* info = static_cast<NautilusFileInfoInterface*>(iface);
    info->get_location = [](NautilusFileInfo* file) { return G_FILE(g_object_ref(standIn(file)->location)); };
    info->get_parent_location = [](NautilusFileInfo* file) { return g_file_get_parent(standIn(file)->location); };
    info->get_uri = [](NautilusFileInfo* file) { return g_file_get_uri(standIn(file)->location); };
    info->is_directory = [](NautilusFileInfo* file) -> gboolean {
        return g_file_query_file_type(standIn(file)->location, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr) ==
               G_FILE_TYPE_DIRECTORY;
    };
    info->add_emblem = [](NautilusFileInfo* file, const char* emblem) { standIn(file)->emblems->push_back(emblem); };
    info->invalidate_extension_info = [](NautilusFileInfo* file) {
        ++standIn(file)->invalidations;
        if (!standIn(file)->shown)
            return;
        if (standIn(file)->asksAtOnce) {
            askAbout(file);
            return;
        }
        ++owedAsks;
        g_idle_add_full(G_PRIORITY_DEFAULT, askAgain, g_object_ref(file), g_object_unref);
    };
}

GType standInFileType()
{
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(StandInFileClass);
        info.class_init = [](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = standInFinalize; };
        info.instance_size = sizeof(StandInFile);
        const GType registered = g_type_register_static(G_TYPE_OBJECT, "QvStandInFile", &info, GTypeFlags(0));
        const GInterfaceInfo fileInfo{standInFileInfoInit, nullptr, nullptr};
        g_type_add_interface_static(registered, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
        nautilus_file_info_getter = [](GFile* location, gboolean) -> NautilusFileInfo* {
            for (StandInFile* file : liveFiles)
                if (g_file_equal(file->location, location))
                    return NAUTILUS_FILE_INFO(g_object_ref(file));
            return nullptr;
        };
        return registered;
    }();
    return type;
}

// A file as Nautilus holds it while it shows it; released when the last reference goes.
NautilusFileInfo* newStandIn(const fs::path& path, bool shown = false, bool asksAtOnce = false)
{
    auto* file = static_cast<StandInFile*>(g_object_new(standInFileType(), nullptr));
    file->shown = shown;
    file->asksAtOnce = asksAtOnce;
    file->location = g_file_new_for_path(path.c_str());
    file->emblems = new std::vector<std::string>();
    liveFiles.push_back(file);
    return NAUTILUS_FILE_INFO(file);
}

struct StandInModule {
    GTypeModule parent;
};

struct StandInModuleClass {
    GTypeModuleClass parent;
};

// The module loaded as Nautilus loads it, and its info provider.
NautilusInfoProvider* provider()
{
    static NautilusInfoProvider* const it = [] {
        GTypeInfo info{};
        info.class_size = sizeof(StandInModuleClass);
        info.class_init = [](gpointer klass, gpointer) {
            G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule*) -> gboolean { return TRUE; };
            G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
        };
        info.instance_size = sizeof(StandInModule);
        const GType moduleType =
            g_type_register_static(G_TYPE_TYPE_MODULE, "QvStandInModule", &info, GTypeFlags(0));
        auto* module = G_TYPE_MODULE(g_object_new(moduleType, nullptr));
        g_type_module_use(module);
        nautilus_module_initialize(module);
        const GType* types = nullptr;
        int count = 0;
        nautilus_module_list_types(&types, &count);
        BOOST_REQUIRE_EQUAL(count, 1);
        return NAUTILUS_INFO_PROVIDER(g_object_new(types[0], nullptr));
    }();
    return it;
}

void askAbout(NautilusFileInfo* file)
{
    // The module completes at once and never calls back.
    GClosure* completion = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
    g_closure_ref(completion);
    g_closure_sink(completion);
    NautilusOperationHandle* handle = nullptr;
    BOOST_TEST(nautilus_info_provider_update_file_info(provider(), file, completion, &handle) ==
               NAUTILUS_OPERATION_COMPLETE);
    g_closure_unref(completion);
}

// The helper, and with it the Qt application the stand-in daemons need, exists before a case; the
// module's hooks into it end with the case: the next case sets its own.
struct ModuleCase {
    ModuleCase() { networkHelper::GetInstance(); }
    ~ModuleCase()
    {
        networkHelper::GetInstance()->setEmblemSink([](const char*, const char*) {});
        networkHelper::GetInstance()->setPortSource({});
        networkHelper::GetInstance()->setProbe({});
    }
};

} // namespace

// Inside the suite above: its home is the one the module reads, since GLib keeps the first $HOME.
BOOST_FIXTURE_TEST_SUITE(nautilus_module, ModuleCase)

// Nautilus shows the emblems a file's information carries: the module has Nautilus look at a file
// again when its state arrives, and then puts the emblem on it.
BOOST_AUTO_TEST_CASE(the_module_puts_each_files_emblem_on_it_when_nautilus_asks_again)
{
    ExtensionDaemon daemon;
    const fs::path folder = world->home / "module emblems";
    const std::vector<std::pair<std::string, std::string>> rows = {{"uploaded", "quovane-uptodate"},
                                                                   {"uploading", "quovane-upload"},
                                                                   {"downloadingError", "quovane-unsyncable"}};
    QJsonArray records;
    std::vector<NautilusFileInfo*> files;
    for (const auto& [state, emblem] : rows) {
        const fs::path file = folder / ("%41 " + state);
        writeText(file, "x");
        records.append(QJsonObject{{"localPath", QString::fromStdString(file.string())},
                                   {"state", QString::fromStdString(state)}});
        files.push_back(newStandIn(file));
    }
    daemon.answer("/rest/files", QJsonDocument(QJsonObject{{"localPath", records}}).toJson(QJsonDocument::Compact));
    writeSettings("qvWebPort=" + std::to_string(daemon.port()) + "\n");

    for (NautilusFileInfo* file : files)
        askAbout(file);
    BOOST_REQUIRE(FakeDaemon::waitFor(
        [&] {
            return std::all_of(files.begin(), files.end(), [](auto* file) { return standIn(file)->invalidations > 0; });
        },
        2 * ONE_PERIOD));
    for (NautilusFileInfo* file : files)
        askAbout(file);
    for (size_t i = 0; i < rows.size(); ++i)
        BOOST_TEST(*standIn(files[i])->emblems == std::vector<std::string>{rows[i].second},
                   boost::test_tools::per_element());

    for (NautilusFileInfo* file : files)
        g_object_unref(file);
    BOOST_TEST(!networkHelper::GetInstance()->heldFolders().contains(QString::fromStdString(folder.string())));
}

// Nautilus keeps the files of a folder shown before (the way back, another window) and does not
// ask about them again: what changes in the folder is asked about until Nautilus lets its files go.
BOOST_AUTO_TEST_CASE(a_folder_is_refreshed_while_nautilus_holds_its_files)
{
    ExtensionDaemon daemon;
    writeSettings("qvWebPort=" + std::to_string(daemon.port()) + "\n");
    const fs::path first = world->home / "held" / "first.txt";
    const fs::path second = world->home / "held" / "sub" / "second.txt";
    writeText(first, "x");
    writeText(second, "x");
    NautilusFileInfo* firstFile = newStandIn(first);
    NautilusFileInfo* secondFile = newStandIn(second);
    askAbout(firstFile);
    askAbout(secondFile);
    const auto asked = [&](const fs::path& file, const RecordedRequest& request) {
        return pathsOf(request.body).count(QString::fromStdString(file.string())) > 0;
    };
    const auto nextRequest = [&] {
        const auto before = daemon.requests("/rest/files").size();
        BOOST_REQUIRE(FakeDaemon::waitFor([&] { return daemon.requests("/rest/files").size() > before; },
                                          2 * ONE_PERIOD));
        return daemon.requests("/rest/files").back();
    };
    const auto both = nextRequest();
    BOOST_TEST(asked(first, both));
    BOOST_TEST(asked(second, both));
    daemon.changed({QString::fromStdString(first.string()), QString::fromStdString(second.string())});
    const auto changed = nextRequest();
    BOOST_TEST(asked(first, changed));
    BOOST_TEST(asked(second, changed));

    g_object_unref(firstFile);
    daemon.changed({QString::fromStdString(first.string()), QString::fromStdString(second.string())});
    const auto one = nextRequest();
    BOOST_TEST(!asked(first, one));
    BOOST_TEST(asked(second, one));
    g_object_unref(secondFile);
    BOOST_TEST(networkHelper::GetInstance()->heldFolders().empty());
}

// Nautilus 43 keeps the file objects of a folder that no window shows any more, and asks about a
// file only while a view shows it: the folder left leaves the refresh within a bounded number of
// refreshes, while the folder in view stays for good though nothing in it changes.
BOOST_AUTO_TEST_CASE(a_folder_no_view_shows_leaves_the_refresh_though_nautilus_keeps_its_files)
{
    writeSettings("qvWebPort=1\n");
    const fs::path left = world->home / "left" / "file.txt";
    const fs::path inView = world->home / "in view" / "file.txt";
    writeText(left, "x");
    writeText(inView, "x");
    NautilusFileInfo* leftFile = newStandIn(left);
    NautilusFileInfo* shownFile = newStandIn(inView, true);
    askAbout(leftFile);
    askAbout(shownFile);
    const QString leftFolder = QString::fromStdString(left.parent_path().string());
    const QString shownFolder = QString::fromStdString(inView.parent_path().string());
    BOOST_TEST(networkHelper::GetInstance()->heldFolders() == QStringList({shownFolder, leftFolder}));

    // Each refresh, and then what Nautilus owes: it asks about the files of the folder in view.
    const auto refresh = [] {
        networkHelper::GetInstance()->slotTimerAlarm();
        BOOST_REQUIRE(FakeDaemon::waitFor([] { return owedAsks == 0; }, 5s));
    };
    int refreshes = 0;
    while (refreshes < 50 && networkHelper::GetInstance()->heldFolders().contains(leftFolder)) {
        refresh();
        ++refreshes;
    }
    BOOST_TEST(refreshes <= 10);
    for (int i = 0; i < 30; ++i)
        refresh();
    BOOST_TEST(networkHelper::GetInstance()->heldFolders() == QStringList{shownFolder});

    // Shown again: Nautilus asks about the file it was told to look at again.
    askAbout(leftFile);
    BOOST_TEST(networkHelper::GetInstance()->heldFolders().contains(leftFolder));
    g_object_unref(leftFile);
    g_object_unref(shownFile);
}

// Nautilus may ask about a file it is told to look at again before the call returns: neither the
// emblem handed on nor the probe of the quiet folder in view makes a state request.
BOOST_AUTO_TEST_CASE(asks_that_nautilus_owes_at_once_ask_the_daemon_about_nothing)
{
    ExtensionDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    writeSettings("qvWebPort=" + std::to_string(daemon.port()) + "\n");
    const fs::path path = world->home / "at once" / "file.txt";
    writeText(path, "x");
    NautilusFileInfo* file = newStandIn(path, true, true);
    askAbout(file);
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return standIn(file)->emblems->size() == 1; }, 3 * ONE_PERIOD));
    BOOST_REQUIRE(settled(daemon));
    const auto requests = daemon.requests("/rest/files").size();
    const int invalidations = standIn(file)->invalidations;
    // A probe comes after five quiet refreshes.
    const auto reads = daemon.requests("/rest/filechanges").size();
    BOOST_REQUIRE(FakeDaemon::waitFor(
        [&] {
            return daemon.requests("/rest/filechanges").size() >= reads + qv::shellext::ShownFolders::QUIET_REFRESHES + 2;
        },
        (qv::shellext::ShownFolders::QUIET_REFRESHES + 4) * ONE_PERIOD));
    BOOST_TEST(standIn(file)->invalidations > invalidations);
    BOOST_TEST(daemon.requests("/rest/files").size() == requests);
    BOOST_TEST(standIn(file)->emblems->back() == "quovane-uptodate");
    g_object_unref(file);
}

// The daemon started again on another port: the folder left open follows it at the next refreshes,
// with no file asked about again.
BOOST_AUTO_TEST_CASE(the_refresh_follows_the_port_of_the_settings_file)
{
    FakeDaemon before;
    FakeDaemon after;
    writeSettings("qvWebPort=" + std::to_string(before.port()) + "\n");
    const fs::path file = world->home / "open" / "file.txt";
    writeText(file, "x");
    NautilusFileInfo* shownFile = newStandIn(file);
    askAbout(shownFile);
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return !before.requests("/rest/files").empty(); }, 2 * ONE_PERIOD));

    // The desktop application replaces the file as a whole.
    const fs::path ini = iniPath();
    writeText(ini.string() + ".new", "[General]\nqvWebPort=" + std::to_string(after.port()) + "\n");
    fs::rename(ini.string() + ".new", ini);
    BOOST_TEST(FakeDaemon::waitFor([&] { return !after.requests("/rest/files").empty(); }, 2 * ONE_PERIOD));
    const auto askedBefore = before.requests("/rest/files").size();
    FakeDaemon::waitFor([&] { return after.requests("/rest/files").size() >= 2; }, 2 * ONE_PERIOD);
    BOOST_TEST(before.requests("/rest/files").size() == askedBefore);
    g_object_unref(shownFile);
}

// A folder past a request's bound, by its number of entries or by the size of their names: the
// rows on screen, all of one size, go with the first request and get their emblems, every other
// entry comes in turn, and no request passes the bound of what the daemon reads.
BOOST_AUTO_TEST_CASE(the_rows_on_screen_of_a_folder_past_the_bound_get_their_emblems)
{
    struct Row {
        std::string name;
        int files;
        // Characters added to each name.
        int padding;
        // The view shows the last rows by name, not the first.
        bool scrolledToTheEnd;
    };
    const std::vector<Row> rows = {{"12,000 files", 12000, 0, false},
                                   {"7,000 long names", 7000, 150, false},
                                   {"12,000 files, the last rows in view", 12000, 0, true}};
    constexpr int ON_SCREEN = 30;
    for (const Row& row : rows) {
        FakeDaemon daemon;
        daemon.answerEach("/rest/files", "uploaded");
        writeSettings("qvWebPort=" + std::to_string(daemon.port()) + "\n");
        const fs::path folder = world->home / ("past the bound, " + row.name);
        fs::create_directories(folder);
        std::vector<fs::path> files;
        for (int i = 1; i <= row.files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "file-%05d", i);
            files.push_back(folder / (name + std::string(static_cast<size_t>(row.padding), 'x')));
            std::ofstream(files.back().string()) << "x";
        }
        // Nautilus asks about the files of the view; these are its first rows.
        std::vector<NautilusFileInfo*> onScreen;
        const int firstOnScreen = row.scrolledToTheEnd ? row.files - ON_SCREEN : 0;
        for (int i = firstOnScreen; i < firstOnScreen + ON_SCREEN; ++i)
            onScreen.push_back(newStandIn(files[static_cast<size_t>(i)], true));
        for (NautilusFileInfo* file : onScreen)
            askAbout(file);

        // Each row's state came, Nautilus asked about it again and it got its emblem.
        const bool emblemed = FakeDaemon::waitFor(
            [&] {
                return std::all_of(onScreen.begin(), onScreen.end(),
                                   [](auto* file) { return !standIn(file)->emblems->empty(); });
            },
            10 * ONE_PERIOD);
        BOOST_TEST(emblemed, row.name);
        BOOST_REQUIRE(!daemon.requests("/rest/files").empty());
        const auto first = pathsOf(daemon.requests("/rest/files").front().body);
        for (int i = firstOnScreen; i < firstOnScreen + ON_SCREEN; ++i)
            BOOST_TEST(first.count(QString::fromStdString(files[static_cast<size_t>(i)].string())) == 1u, row.name);
        for (NautilusFileInfo* file : onScreen) {
            const auto& emblems = *standIn(file)->emblems;
            BOOST_TEST((emblems.empty() ? std::string("none") : emblems.back()) == "quovane-uptodate", row.name);
        }

        // And every entry comes in turn when the daemon says all may have changed.
        daemon.changedAll();
        std::set<QString> asked;
        size_t seen = 0;
        const bool everyEntry = FakeDaemon::waitFor(
            [&] {
                const auto requests = daemon.requests("/rest/files");
                for (; seen < requests.size(); ++seen)
                    for (const QString& path : pathsOf(requests[seen].body))
                        asked.insert(path);
                return asked.size() >= files.size();
            },
            20 * ONE_PERIOD);
        BOOST_TEST(everyEntry, row.name << ": " << asked.size() << " of " << files.size());
        for (const auto& request : daemon.requests("/rest/files")) {
            BOOST_TEST(!request.refused, row.name);
            BOOST_TEST(request.body.size() <= FakeDaemon::MAX_BODY_BYTES, row.name);
            BOOST_TEST(pathsOf(request.body).size() <= 10000u, row.name);
        }
        for (NautilusFileInfo* file : onScreen)
            g_object_unref(file);
    }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
