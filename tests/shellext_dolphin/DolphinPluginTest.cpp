// The Dolphin plugin against a fake daemon, with a desktop settings file and a plugin identity file
// in a temporary home: item versions from the daemon's states, the submenu in the daemon's order,
// the UI events of the commands, a daemon that never answers, the switches, the identity's names,
// the home marker, and Dolphin's worker thread asking while replies arrive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <KFileItem>
#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>

#include "common/shellext/FakeDaemon.h"
#include "common/shellext/QtPrinting.h"
#include "dolphin/FileViewQvPlugin.h"
#include "dolphin/PluginIdentity.h"

namespace qv::test {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// One period of the plugin and a margin for a loaded machine.
constexpr auto ONE_PERIOD = std::chrono::milliseconds(FileViewQvPlugin::REFRESH_MS) + 2500ms;

void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << text;
}

// The temporary home with its identity and desktop settings files, and the Qt application that
// Dolphin would have made.
struct DolphinWorld {
    fs::path home = fs::temp_directory_path() / fs::unique_path("qv-dolphin-%%%%-%%%%");
    fs::path identity = home / "identity.json";
    fs::path settings = home / ".config" / "Quovane" / "Quovane.ini";
    int argc = 1;
    char name[8] = "dolphin";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;

    DolphinWorld()
    {
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("QV_PLUGIN_IDENTITY_FILE", identity.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "minimal", 1);
        writeText(identity, R"({"manufacturer": "Quovane", "name": "Quovane"})");
        app = std::make_unique<QApplication>(argc, argv);
    }
    ~DolphinWorld()
    {
        app.reset();
        boost::system::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

DolphinWorld* world = nullptr;

struct WorldHolder {
    WorldHolder() { world = new DolphinWorld(); }
    ~WorldHolder()
    {
        delete world;
        world = nullptr;
    }
};

void writeSettings(int port, const std::map<std::string, std::string>& extra = {})
{
    std::string text = "[General]\nqvWebPort=" + std::to_string(port) + "\n";
    for (const auto& [key, value] : extra)
        text += key + "=" + value + "\n";
    writeText(world->settings, text);
}

// A folder of the home with these files, as Dolphin's items.
KFileItemList itemsIn(const std::string& folder, const std::vector<std::string>& names)
{
    KFileItemList items;
    for (const auto& name : names) {
        const fs::path file = world->home / folder / name;
        writeText(file, "x");
        items << KFileItem(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    }
    return items;
}

QByteArray filesReply(const std::map<QString, QString>& states)
{
    QJsonArray records;
    for (const auto& [path, state] : states)
        records.append(
            QJsonObject{{"localPath", path}, {"state", state}, {"job", "<none>"}, {"icon", "none"}});
    return QJsonDocument(QJsonObject{{"localPath", records}}).toJson(QJsonDocument::Compact);
}

// The lines `work` writes to the process's standard output.
size_t standardOutputLines(const std::function<void()>& work)
{
    const fs::path file = world->home / fs::unique_path("stdout-%%%%");
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    struct Restore {
        int saved;
        ~Restore()
        {
            std::fflush(stdout);
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
    };
    {
        const Restore restore{saved};
        work();
    }
    std::ifstream in(file.string(), std::ios::binary);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

QJsonValue parsed(const QByteArray& body)
{
    const auto document = QJsonDocument::fromJson(body);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

QStringList texts(const QList<QAction*>& actions)
{
    QStringList result;
    for (const auto* action : actions)
        result << action->text();
    return result;
}

} // namespace

BOOST_AUTO_TEST_SUITE(dolphin_plugin, *boost::unit_test::fixture<WorldHolder>())

BOOST_AUTO_TEST_CASE(item_versions_follow_the_daemon_states_after_one_period)
{
    FakeDaemon daemon;
    writeSettings(daemon.port());
    // State → the item version Dolphin is given; "None" is a path the daemon does not know.
    const std::vector<std::pair<QString, KVersionControlPlugin::ItemVersion>> rows = {
        {"uploaded", KVersionControlPlugin::NormalVersion},
        {"downloaded", KVersionControlPlugin::NormalVersion},
        {"uploadQueue", KVersionControlPlugin::UpdateRequiredVersion},
        {"uploading", KVersionControlPlugin::UpdateRequiredVersion},
        {"uploadingError", KVersionControlPlugin::UpdateRequiredVersion},
        {"downloadingError", KVersionControlPlugin::UpdateRequiredVersion},
        {"deleted", KVersionControlPlugin::UpdateRequiredVersion},
        {"ignored", KVersionControlPlugin::UpdateRequiredVersion},
        {"unknown", KVersionControlPlugin::UpdateRequiredVersion},
        {"None", KVersionControlPlugin::UnversionedVersion}};
    std::vector<std::string> names;
    for (const auto& [state, version] : rows)
        names.push_back("state-" + state.toStdString());
    const KFileItemList items = itemsIn("states", names);
    std::map<QString, QString> answered;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        answered[items[int(i)].localPath()] = rows[i].first;
    daemon.answer("/rest/files", filesReply(answered));

    FileViewQvPlugin plugin(nullptr, {});
    int changes = 0;
    QObject::connect(&plugin, &KVersionControlPlugin::itemVersionsChanged, [&] { ++changes; });
    BOOST_TEST(plugin.beginRetrieval(QString::fromStdString((world->home / "states").string()) + "/"));
    for (const auto& item : items)
        BOOST_TEST(plugin.itemVersion(item) == KVersionControlPlugin::UnversionedVersion);
    plugin.endRetrieval();

    // Bounds that only end a hung case: 30,000 items take a while on a loaded machine.
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return changes > 0; }, 10 * ONE_PERIOD));
    const auto posted = daemon.requests("/rest/files");
    BOOST_REQUIRE_EQUAL(posted.size(), 1u);
    BOOST_TEST(posted[0].method == "POST");
    BOOST_TEST(posted[0].contentType == "application/json");
    // The paths go out in the order of the map, by path.
    QStringList sorted;
    for (const auto& item : items)
        sorted << item.localPath();
    sorted.sort();
    const QJsonArray asked = QJsonArray::fromStringList(sorted);
    BOOST_TEST(parsed(posted[0].body) == QJsonValue(QJsonObject{{"localPath", asked}}));
    for (int i = 0; i < items.size(); ++i)
        BOOST_TEST(plugin.itemVersion(items[i]) == rows[std::size_t(i)].second,
                   rows[std::size_t(i)].first.toStdString());
}

BOOST_AUTO_TEST_CASE(another_folder_empties_the_map_and_an_empty_map_is_not_posted)
{
    FakeDaemon daemon;
    writeSettings(daemon.port());
    const KFileItemList first = itemsIn("first", {"a.txt"});
    const KFileItemList second = itemsIn("second", {"b.txt"});
    daemon.answer("/rest/files", filesReply({{first[0].localPath(), "uploaded"}}));

    FileViewQvPlugin idle(nullptr, {});
    FileViewQvPlugin plugin(nullptr, {});
    int changes = 0;
    QObject::connect(&plugin, &KVersionControlPlugin::itemVersionsChanged, [&] { ++changes; });
    plugin.itemVersion(first[0]);
    // Bounds that only end a hung case: 30,000 items take a while on a loaded machine.
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return changes > 0; }, 10 * ONE_PERIOD));
    BOOST_TEST(plugin.itemVersion(first[0]) == KVersionControlPlugin::NormalVersion);
    BOOST_TEST(plugin.itemVersion(second[0]) == KVersionControlPlugin::UnversionedVersion);
    BOOST_TEST(plugin.itemVersion(first[0]) == KVersionControlPlugin::UnversionedVersion);
    // Two plugins ran one period; only the one that was asked about items posted.
    BOOST_TEST(daemon.requests("/rest/files").size() == 1u);
}

BOOST_AUTO_TEST_CASE(the_submenu_follows_the_daemons_order)
{
    FakeDaemon daemon;
    writeSettings(daemon.port());
    const KFileItemList items = itemsIn("menu", {"one.txt", "two.txt"});
    daemon.answer("/rest/menuitems",
                  R"(["Backup","BackupThisFolder","CreateBackupJob","GetSharedLink","NoSuchItem",)"
                  R"("RestoreFromBackup","ShowOnSite","SyncShareDirectory"])");
    FileViewQvPlugin plugin(nullptr, {});
    const QList<QAction*> top = plugin.versionControlActions(items);
    BOOST_REQUIRE_EQUAL(top.size(), 1);
    BOOST_TEST(top[0]->text() == "quovane");
    BOOST_REQUIRE(top[0]->menu());
    BOOST_TEST(texts(top[0]->menu()->actions()) ==
                   QStringList({"Backup this", "Backup job", "Get shared link", "Restore", "Show on site"}),
               boost::test_tools::per_element());
    const auto asked = daemon.requests("/rest/menuitems");
    BOOST_REQUIRE_EQUAL(asked.size(), 1u);
    BOOST_TEST(parsed(asked[0].body) == QJsonValue(QJsonArray{items[0].localPath(), items[1].localPath()}));
    BOOST_TEST(plugin.outOfVersionControlActions(items).isEmpty());
}

BOOST_AUTO_TEST_CASE(each_command_posts_its_ui_event)
{
    FakeDaemon daemon;
    writeSettings(daemon.port());
    const KFileItemList items = itemsIn("commands", {"first.txt", "second.txt"});
    const QString first = items[0].localPath();
    const QJsonArray all{first, items[1].localPath()};
    daemon.answer("/rest/menuitems", R"(["Backup","CreateBackupJob","GetSharedLink","RestoreFromBackup",)"
                                     R"("ShowArchives","ShowOnSite","ShowVersions"])");
    FileViewQvPlugin plugin(nullptr, {});
    const QList<QAction*> submenu = plugin.versionControlActions(items)[0]->menu()->actions();
    std::map<QString, QAction*> byText;
    for (auto* action : submenu)
        byText[action->text()] = action;
    // Action text → the event posted; an empty object: nothing is posted.
    const std::vector<std::pair<QString, QJsonObject>> rows = {
        {"Backup this", {{"type", "backup"}, {"localPaths", all}}},
        {"Backup job", {{"type", "backupJob"}, {"localPaths", all}}},
        {"Get shared link", {{"type", "share"}, {"localPaths", all}}},
        {"Restore", {{"type", "restore"}, {"localPaths", all}}},
        {"Show on site", {{"type", "show"}, {"localPath", first}, {"showArchived", false}}},
        {"Show versions", {{"type", "showVersions"}, {"localPath", first}}},
        {"Show archives", {}}};
    for (const auto& [text, event] : rows) {
        BOOST_REQUIRE(byText.count(text));
        const auto before = daemon.requests("/rest/event").size();
        byText[text]->trigger();
        if (event.isEmpty()) {
            FakeDaemon::waitFor([] { return false; }, 300ms);
            BOOST_TEST(daemon.requests("/rest/event").size() == before, text.toStdString());
            continue;
        }
        BOOST_REQUIRE(
            FakeDaemon::waitFor([&] { return daemon.requests("/rest/event").size() > before; }, 5s));
        const auto posted = daemon.requests("/rest/event").back();
        BOOST_TEST(posted.contentType == "application/json");
        BOOST_TEST(posted.body == QJsonDocument(event).toJson(QJsonDocument::Compact), text.toStdString());
    }
}

BOOST_AUTO_TEST_CASE(a_daemon_that_never_answers_leaves_the_menu_empty_after_two_seconds)
{
    FakeDaemon daemon;
    writeSettings(daemon.port());
    daemon.hang("/rest/menuitems");
    const KFileItemList items = itemsIn("silent", {"a.txt"});
    FileViewQvPlugin plugin(nullptr, {});
    const auto start = std::chrono::steady_clock::now();
    const QList<QAction*> top = plugin.versionControlActions(items);
    const auto waited = std::chrono::steady_clock::now() - start;
    BOOST_TEST(daemon.requests("/rest/menuitems").size() == 1u);
    BOOST_TEST(waited >= 1900ms);
    BOOST_TEST(waited < 4s);
    BOOST_REQUIRE_EQUAL(top.size(), 1);
    BOOST_TEST(top[0]->menu()->actions().isEmpty());
}

BOOST_AUTO_TEST_CASE(the_switches_stop_state_and_command_requests)
{
    FakeDaemon daemon;
    writeSettings(daemon.port(), {{"qvFinderExtension", "false"}, {"qvShellExtension", "false"}});
    daemon.answer("/rest/menuitems", R"(["Backup"])");
    const KFileItemList items = itemsIn("switched", {"a.txt"});
    FileViewQvPlugin plugin(nullptr, {});
    plugin.itemVersion(items[0]);
    const QList<QAction*> top = plugin.versionControlActions(items);
    BOOST_REQUIRE_EQUAL(top[0]->menu()->actions().size(), 1);
    top[0]->menu()->actions()[0]->trigger();
    FakeDaemon::waitFor([] { return false; }, ONE_PERIOD);
    BOOST_TEST(daemon.requests("/rest/files").empty());
    BOOST_TEST(daemon.requests("/rest/event").empty());
    // Any other text than exactly "false" is on.
    writeSettings(daemon.port(), {{"qvFinderExtension", "False"}});
    BOOST_TEST(FakeDaemon::waitFor([&] { return !daemon.requests("/rest/files").empty(); }, ONE_PERIOD));
}

BOOST_AUTO_TEST_CASE(identity_names_that_leave_the_settings_folder_are_refused)
{
    const fs::path file = world->home / "identity-cases.json";
    // Identity file text → the settings path it gives below the home, empty when refused.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"manufacturer": "Quovane", "name": "Quovane"})", "/.config/Quovane/Quovane.ini"},
        {R"({"manufacturer": "Acme Co", "name": "Backup"})", "/.config/Acme Co/Backup.ini"},
        {R"({"manufacturer": "..", "name": "Quovane"})", ""},
        {R"({"manufacturer": "Quovane", "name": "../../etc/x"})", ""},
        {R"({"manufacturer": "a/b", "name": "Quovane"})", ""},
        {"{\"manufacturer\": \"Quovane\", \"name\": \"Quo\\u0000vane\"}", ""},
        {R"({"manufacturer": "Quovane"})", ""},
        {R"(["Quovane", "Quovane"])", ""},
        {"not json", ""}};
    for (const auto& [text, expected] : rows) {
        writeText(file, text);
        const auto identity = shellext::readIdentity(QString::fromStdString(file.string()));
        const QString path = shellext::desktopSettingsPath("/h", identity);
        BOOST_TEST(path.toStdString() == (expected.empty() ? "" : "/h" + expected), text);
    }
    BOOST_TEST(shellext::readIdentity("/nonexistent/identity").name.isEmpty());
}

BOOST_AUTO_TEST_CASE(the_home_marker_is_made_but_never_through_a_link)
{
    const fs::path marker = world->home / ".pluginfile";
    fs::remove(marker);
    {
        FileViewQvPlugin plugin(nullptr, {});
        BOOST_TEST(fs::is_regular_file(fs::symlink_status(marker)));
        BOOST_TEST(fs::file_size(marker) == 0u);
        BOOST_TEST(plugin.fileName() == ".pluginfile");
        // The marker covers every folder below the home.
        const QString deep = QString::fromStdString((world->home / "x" / "y").string());
        BOOST_TEST(plugin.localRepositoryRoot(deep) == QString::fromStdString(world->home.string()));
    }
    fs::remove(marker);
    const fs::path target = world->home / "elsewhere";
    fs::create_symlink(target, marker);
    {
        FileViewQvPlugin plugin(nullptr, {});
    }
    BOOST_TEST(!fs::exists(target));
    fs::remove(marker);
}

// Dolphin asks for every shown item's version after each refresh: in a desktop session standard
// output is the journal, so those calls write nothing unless the debug switch is on.
BOOST_AUTO_TEST_CASE(item_versions_write_lines_only_under_the_debug_switch)
{
    constexpr int ITEMS = 300;
    constexpr int PASSES = 3;
    std::vector<std::string> names;
    for (int i = 0; i < ITEMS; ++i)
        names.push_back("item " + std::to_string(i));
    const KFileItemList items = itemsIn("quiet", names);
    FakeDaemon daemon;
    std::map<QString, QString> answered;
    for (const auto& item : items)
        answered[item.localPath()] = "uploaded";
    daemon.answer("/rest/files", filesReply(answered));
    // Debug switch → bounds of the lines written over the passes and two refreshes.
    const std::vector<std::tuple<std::string, size_t, size_t>> rows = {{"false", 0, 5},
                                                                       {"true", ITEMS, SIZE_MAX}};
    for (const auto& [debug, least, most] : rows) {
        writeSettings(daemon.port(), {{"isDebug", debug}});
        const size_t lines = standardOutputLines([&, debug = debug] {
            FileViewQvPlugin plugin(nullptr, {});
            int changes = 0;
            QObject::connect(&plugin, &KVersionControlPlugin::itemVersionsChanged, [&] { ++changes; });
            for (int pass = 0; pass < PASSES; ++pass) {
                for (const auto& item : items)
                    plugin.itemVersion(item);
                FakeDaemon::waitFor([&] { return changes > pass; }, ONE_PERIOD);
            }
        });
        BOOST_TEST(lines >= least, "isDebug=" << debug << ": " << lines << " lines");
        BOOST_TEST(lines <= most, "isDebug=" << debug << ": " << lines << " lines");
    }
}

BOOST_AUTO_TEST_CASE(a_worker_thread_asks_while_replies_arrive)
{
    FakeDaemon daemon;
    writeSettings(daemon.port());
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("f" + std::to_string(i));
    const KFileItemList items = itemsIn("busy", names);
    const KFileItemList other = itemsIn("busy-other", {"g"});
    std::map<QString, QString> answered;
    for (const auto& item : items)
        answered[item.localPath()] = "uploaded";
    daemon.answer("/rest/files", filesReply(answered));

    FileViewQvPlugin plugin(nullptr, {});
    int changes = 0;
    // Each answer after the first changes the states again, as a running backup does.
    QObject::connect(&plugin, &KVersionControlPlugin::itemVersionsChanged, [&] {
        ++changes;
        for (auto& [path, state] : answered)
            state = changes % 2 ? "uploading" : "uploaded";
        daemon.answer("/rest/files", filesReply(answered));
        daemon.changedAll();
    });
    std::atomic<bool> stop{false};
    std::atomic<long> asked{0};
    std::atomic<long> normal{0};
    // Like Dolphin's retrieval thread: whole passes over the folder, now and then one of another.
    std::thread worker([&] {
        for (long pass = 0; !stop; ++pass) {
            for (const auto& item : items)
                normal += plugin.itemVersion(item) == KVersionControlPlugin::NormalVersion;
            if (pass % 50 == 49)
                plugin.itemVersion(other[0]);
            asked += items.size();
        }
    });
    FakeDaemon::waitFor([&] { return changes >= 2; }, 4 * ONE_PERIOD);
    stop = true;
    worker.join();
    BOOST_TEST(changes >= 2);
    BOOST_TEST(asked > 1000);
    BOOST_TEST(normal > 0);
}

// A folder of 30,000 items: their paths pass what the daemon reads of one request, which it would
// refuse whole. The plugin asks about them in turn, the first by path first: the top rows have their
// versions after the first answer, and every item within a few.
BOOST_AUTO_TEST_CASE(the_items_of_a_folder_past_the_daemons_bound_are_asked_about_in_turn)
{
    constexpr int FILES = 30000;
    constexpr int TOP_ROWS = 30;
    FakeDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    writeSettings(daemon.port());
    std::vector<std::string> names;
    for (int i = 0; i < FILES; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "item %05d with a longer name.txt", i);
        names.push_back(name);
    }
    const KFileItemList items = itemsIn("thirty thousand", names);
    FileViewQvPlugin plugin(nullptr, {});
    int changes = 0;
    QObject::connect(&plugin, &KVersionControlPlugin::itemVersionsChanged, [&] { ++changes; });
    for (const auto& item : items)
        plugin.itemVersion(item);
    const auto normal = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (plugin.itemVersion(items[i]) != KVersionControlPlugin::NormalVersion)
                return false;
        return true;
    };

    // Bounds that only end a hung case: 30,000 items take a while on a loaded machine.
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return changes > 0; }, 10 * ONE_PERIOD));
    BOOST_TEST(normal(0, TOP_ROWS));
    int seen = changes;
    const bool all = FakeDaemon::waitFor(
        [&] {
            if (changes == seen)
                return false;
            seen = changes;
            return normal(0, FILES);
        },
        30 * ONE_PERIOD);
    BOOST_TEST(all);
    for (const auto& request : daemon.requests("/rest/files")) {
        BOOST_TEST(!request.refused);
        BOOST_TEST(request.body.size() <= FakeDaemon::MAX_BODY_BYTES);
    }
}

// A folder whose items' states do not change: once they have their versions, the plugin reads the
// daemon's log each period and asks about nothing, and Dolphin, which asks about
// every item again after each signal, hears nothing. What the log names, and an item Dolphin shows
// modified, are asked about alone, and Dolphin hears of a changed state only.
BOOST_AUTO_TEST_CASE(an_unchanged_folder_costs_a_read_of_the_log_each_period)
{
    constexpr int FILES = 12000;
    constexpr size_t REFRESHES = 3;
    FakeDaemon daemon;
    daemon.answerEach("/rest/files", "uploaded");
    writeSettings(daemon.port());
    std::vector<std::string> names;
    for (int i = 0; i < FILES; ++i)
        names.push_back("quiet item " + std::to_string(i));
    const KFileItemList items = itemsIn("quiet twelve thousand", names);
    FileViewQvPlugin plugin(nullptr, {});
    int changes = 0;
    QObject::connect(&plugin, &KVersionControlPlugin::itemVersionsChanged, [&] { ++changes; });
    const auto allNormal = [&] {
        return std::all_of(items.begin(), items.end(), [&](const KFileItem& item) {
            return plugin.itemVersion(item) == KVersionControlPlugin::NormalVersion;
        });
    };
    for (const auto& item : items)
        plugin.itemVersion(item);
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return changes > 0 && allNormal(); }, 20 * ONE_PERIOD));
    const auto reads = [&] { return daemon.requests("/rest/filechanges").size(); };
    // The answer of the last request handled.
    const auto readsBefore = reads();
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return reads() > readsBefore; }, 2 * ONE_PERIOD));

    const int changesBefore = changes;
    const auto requestsBefore = daemon.requests("/rest/files").size();
    const auto idleFrom = reads();
    BOOST_REQUIRE(
        FakeDaemon::waitFor([&] { return reads() >= idleFrom + REFRESHES; }, (REFRESHES + 1) * ONE_PERIOD));
    BOOST_TEST(changes == changesBefore);
    BOOST_TEST(daemon.requests("/rest/files").size() == requestsBefore);

    const auto nextRequest = [&] {
        const auto before = daemon.requests("/rest/files").size();
        BOOST_REQUIRE(FakeDaemon::waitFor([&] { return daemon.requests("/rest/files").size() > before; },
                                          2 * ONE_PERIOD));
        return QJsonDocument::fromJson(daemon.requests("/rest/files").back().body)
            .object()
            .value("localPath")
            .toArray();
    };
    // The daemon's log names an item whose state stays: it is asked about, and Dolphin hears nothing.
    daemon.changed({items[4].localPath()});
    BOOST_TEST(nextRequest() == QJsonArray{items[4].localPath()});
    // The daemon's log names one item whose state changed; the plugin handles one answer at a time,
    // so the answer before was handled when this one comes.
    daemon.answerEach("/rest/files", "uploadingError");
    daemon.changed({items[5].localPath()});
    BOOST_TEST(nextRequest() == QJsonArray{items[5].localPath()});
    BOOST_REQUIRE(FakeDaemon::waitFor([&] { return changes > changesBefore; }, 2 * ONE_PERIOD));
    BOOST_TEST(changes == changesBefore + 1);
    BOOST_TEST(plugin.itemVersion(items[5]) == KVersionControlPlugin::UpdateRequiredVersion);
    BOOST_TEST(plugin.itemVersion(items[6]) == KVersionControlPlugin::NormalVersion);

    // Dolphin shows an item modified since.
    const fs::path modified = fs::path(items[7].localPath().toStdString());
    fs::last_write_time(modified, fs::last_write_time(modified) + 60);
    plugin.itemVersion(KFileItem(items[7].url()));
    BOOST_TEST(nextRequest() == QJsonArray{items[7].localPath()});
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
