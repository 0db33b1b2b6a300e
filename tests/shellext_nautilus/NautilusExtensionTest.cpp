// The Nautilus extension's Qt side and bridge against a fake daemon, with a desktop settings file
// in a temporary home: the 2 s state request for the browsed folder's entries, the emblem per
// state through a recording emblem sink, the backup command's UI event, names with "%", blanks and
// "#", the port rules and the settings readers.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <glib.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "NautilusQT/Bridge.h"
#include "NautilusQT/NetworkHelper.h"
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
    BOOST_TEST(portText() == "17017");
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
    // Port text → the port in use afterwards, starting from 4000.
    const std::vector<std::pair<QString, int>> rows = {{"4000", 4000},  {"abc", 4000}, {"0", 4000},
                                                       {"70000", 4000}, {"", 4000},    {"123abc", 123},
                                                       {"4001", 4001},  {"-5", 4001},  {" 4002", 4001}};
    for (const auto& [text, port] : rows) {
        helper().setPortNumberAndParentPath(text, "/nowhere");
        BOOST_TEST(helper().portNumber() == port, text.toStdString());
    }
}

BOOST_AUTO_TEST_CASE(the_browsed_folder_is_posted_every_two_seconds_with_its_names_as_they_are)
{
    FakeDaemon daemon;
    const fs::path folder = world->home / "browse #1";
    for (const char* name : {"%41", "a b.txt", "plain", ".hidden"})
        writeText(folder / name, "x");
    fs::create_directories(folder / "sub dir");
    fs::create_symlink(folder / "plain", folder / "link");
    get_overlays_forParent(folder.c_str(), std::to_string(daemon.port()).c_str());

    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return daemon.requests("/rest/files").size() >= 2; }, 2 * ONE_PERIOD));
    const auto posted = daemon.requests("/rest/files");
    BOOST_TEST(posted[0].contentType == "application/json");
    const QString base = QString::fromStdString(folder.string()) + "/";
    const std::set<QString> expected = {base + "%41", base + "a b.txt", base + "plain", base + ".hidden",
                                        base + "sub dir/"};
    BOOST_TEST(pathsOf(posted[0].body) == expected, boost::test_tools::per_element());
    const auto gap = posted[1].at - posted[0].at;
    BOOST_TEST(gap >= 1500ms);
    // A skipped tick (a request still in flight) would show as 4 s.
    BOOST_TEST(gap < 3900ms);

    // Another folder takes every later refresh; the first gets no more.
    const fs::path second = world->home / "second";
    writeText(second / "only.txt", "x");
    get_overlays_forParent(second.c_str(), std::to_string(daemon.port()).c_str());
    const auto before = daemon.requests("/rest/files").size();
    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return daemon.requests("/rest/files").size() > before; }, ONE_PERIOD));
    BOOST_TEST(pathsOf(daemon.requests("/rest/files").back().body) ==
               std::set<QString>{QString::fromStdString((second / "only.txt").string())});
}

BOOST_AUTO_TEST_CASE(each_state_gets_its_emblem_on_the_file_nautilus_knows)
{
    FakeDaemon daemon;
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
    helper().setPortNumberAndParentPath(QString::number(daemon.port()),
                                        QString::fromStdString(folder.string()));
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return shown.size() >= expected.size(); }, ONE_PERIOD));
    BOOST_TEST(shown.size() == expected.size());
    for (const auto& [uri, emblem] : expected)
        BOOST_TEST((shown.count(uri) ? shown.at(uri) : "none") == emblem, uri);
    BOOST_TEST(expected.begin()->first.find("%2541%20") != std::string::npos);
}

// Nautilus asks again about every file whose information the extension invalidates: a state that
// did not change must not reach Nautilus again, or an open folder keeps it busy for good.
BOOST_AUTO_TEST_CASE(only_a_changed_emblem_reaches_nautilus)
{
    FakeDaemon daemon;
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
    networkHelper::GetInstance()->setPortNumberAndParentPath(QString::number(daemon.port()),
                                                             QString::fromStdString(folder.string()));
    const auto answered = [&](size_t count) {
        return FakeDaemon::waitFor([&] { return daemon.requests("/rest/files").size() >= count; }, 2 * ONE_PERIOD);
    };
    BOOST_REQUIRE(answered(3));
    // Let the third answer be handled before looking.
    FakeDaemon::waitFor([] { return false; }, 300ms);
    BOOST_TEST(handed[uriOf(first)] == std::vector<std::string>{"quovane-uptodate"}, boost::test_tools::per_element());
    BOOST_TEST(handed[uriOf(second)] == std::vector<std::string>{"quovane-upload"}, boost::test_tools::per_element());

    // The second file's upload ends: only its emblem goes again.
    answerStates("uploaded", "uploaded");
    const auto asked = daemon.requests("/rest/files").size();
    BOOST_REQUIRE(answered(asked + 2));
    FakeDaemon::waitFor([] { return false; }, 300ms);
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
    FakeDaemon daemon;
    helper().setPortNumberAndParentPath(QString::number(daemon.port()),
                                        QString::fromStdString(world->home.string()));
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

BOOST_AUTO_TEST_CASE(an_empty_folder_is_not_posted)
{
    FakeDaemon daemon;
    fs::create_directories(world->home / "empty");
    helper().setPortNumberAndParentPath(QString::number(daemon.port()),
                                        QString::fromStdString((world->home / "empty").string()));
    FakeDaemon::waitFor([] { return false; }, ONE_PERIOD);
    BOOST_TEST(daemon.requests("/rest/files").empty());
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
